// SPDX-License-Identifier: MIT
// What --metrics and --warning/--critical report at the end of a run: the
// record kept across the run, and the two texts written from it, the
// Prometheus text exposition and the check-plugin status line.
#pragma once

#include <cstddef>
#include <cstdio>

#include "client/client.h"
#include "client/details.h"
#include "client/statistics.h"

// A phase of an exchange as its record holds it: microseconds from the start
// stamp to the phase's end, not_measured where there was no such moment. The
// name is the JSON field's without "_us", and the label value of the metrics.
// A phase that only some runs have (optional) is left out of the metrics of
// a run that never measured it, rather than shown as a summary of nothing.
struct phase_field {
    const char* name;
    long long exchange_details::*us;
    bool optional;
};
// The phases in the order of an exchange: the indexes of phase_fields and of
// a record's phases.
enum phase_index { phase_connect, phase_tunnel, phase_tls, phase_first_byte, phase_total };
constexpr int phase_count = phase_total + 1;
extern const phase_field phase_fields[phase_count];

constexpr int verdict_count = 4;  // the values of cache_verdict

// Kept across one run; starts empty ({}).
struct monitor_record {
    long long attempts = 0;
    long long failures = 0;
    long long verdicts[verdict_count] = {};  // exchanges by the nearest cache's verdict
    // Per phase, the values of the exchanges the round-trip statistics cover,
    // where measured.
    round_trip_list phases[phase_count];
    bool has_last = false;
    exchange_details last;        // the last exchange; its error text is in last_failure
    char last_failure[256] = "";  // the last failed exchange's text, cut to fit
};

// Adds exchange details to record; in_statistics says whether its times enter
// the round-trip statistics. A list that cannot grow ends the process with
// status 1 (xrealloc).
void note_exchange(monitor_record* record, const exchange_details& details, bool in_statistics);

// Releases what record holds and leaves it empty.
void free_monitor_record(monitor_record* record);

// The end of a run for --metrics and --warning/--critical: writes the metrics
// (a failure is reported, and makes a status of 0 into 1), then, as a check
// plugin, the status line on standard output. Returns the exit status: status
// (the run's own, 0 or 1), or the check plugin's 0 to 3.
int finish_monitoring(const client_settings& s, const monitor_record& record, int status);

// Failed over attempted exchanges in thousandths of a percent, rounded half
// up as every loss figure of the tool is (percent_of); attempts above 0.
long long loss_thousandths(long long failures, long long attempts);

// value / 10^places (places 0 to 9) in decimal: all places ("0.000910"), or
// with trim without trailing zeros ("0.5", "1", "-2.25").
struct fixed_point_text_result {
    char text[48];
};
fixed_point_text_result fixed_point_text(long long value, int places, bool trim);

// metrics.cpp: the run in the Prometheus text exposition format (version
// 0.0.4, which node_exporter's textfile collector reads), labelled with the
// proxy, the URL and the --metrics-label pairs. Write errors are out's.
void print_metrics(FILE* out, const client_settings& s, const monitor_record& record);

// metrics_file.cpp: the metrics into --metrics's file, through a temporary
// file in the same directory (not synced) that then swaps places with the
// old file, which is removed, or is renamed to the name where there is no
// regular file yet, so a reader sees the old file or the new one, never a
// part; mode 0644 less the umask. "-" writes to standard output instead.
// Returns false after a message on standard error, with no temporary file
// left behind.
bool write_metrics(const char* path, const client_settings& s, const monitor_record& record);
