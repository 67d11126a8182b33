// SPDX-License-Identifier: MIT
// The settings of --metrics, --metrics-label, --warning and --critical, the
// records client_settings holds for them, and their readers.
#pragma once

#include <cstddef>

// A range of the check-plugin convention, in thousandths of its unit
// (microseconds for a round trip given in milliseconds, thousandths of a
// percent for loss), so that it compares with the measured integers exactly:
//   "10"     alert outside 0 .. 10      "10:"    alert outside 10 .. infinity
//   "~:10"   alert outside -inf .. 10   "10:20"  alert outside 10 .. 20
//   "@10:20" alert inside 10 .. 20, both ends included.
struct threshold_range {
    bool set = false;
    bool inside = false;    // '@'
    bool no_start = false;  // '~'
    bool no_end = false;    // nothing after the colon
    long long start = 0;
    long long end = 0;
};

// What one of --warning and --critical sets; either part may be left unset.
struct check_threshold {
    threshold_range rtt;   // the median round trip
    threshold_range loss;  // the percentage of attempts that failed
};

// Enough for every label a collector tells probes apart by; a longer list is
// refused with a message.
constexpr int max_metrics_labels = 16;

// NAME=VALUE as given: the text is the argument itself, never copied.
struct metrics_label {
    const char* text = nullptr;
    std::size_t name_length = 0;  // the value starts behind the '=' there
};

struct monitoring_settings {
    const char* metrics_path = nullptr;  // --metrics; "-" is standard output
    metrics_label labels[max_metrics_labels];
    int label_count = 0;
    bool check_plugin = false;  // --warning or --critical: the run ends as a check plugin
    check_threshold warning;
    check_threshold critical;
};

// The range in text (one item of a threshold, after any "loss:"), read into
// *range with three decimals at most. Returns nullptr, or what is wrong with
// the text (a constant text) and *range untouched.
const char* read_threshold_range(const char* text, threshold_range* range);

// True when value sets the range off: outside it, or inside an '@' range.
bool threshold_alerts(const threshold_range& range, long long value);

// The items of --warning or --critical (option is the name without dashes),
// separated by commas: a range on the round trip in milliseconds, or
// "loss:" and a range in percent; a later item of a kind replaces an earlier
// one. A bad item ends the process with a message that names the option, and
// status 1 (3 once the run is a check plugin).
void read_threshold_option(const char* option, const char* text, check_threshold* threshold);

// --metrics-label NAME=VALUE appended to settings. A NAME that is not a
// Prometheus label name, is one of the tool's own labels or was given before,
// and a list past max_metrics_labels, end the process as above.
void add_metrics_label(monitoring_settings* settings, const char* text);

// --metrics=FILE; an empty name ends the process as above.
void set_metrics_path(monitoring_settings* settings, const char* path);

// The checks across options, once every option is read: standard output must
// be free for whatever of --metrics=-, the check-plugin line and --json is
// written there. print_body and json_lines are those of client_settings.
void check_monitoring_options(const monitoring_settings& settings, bool print_body, bool json_lines);
