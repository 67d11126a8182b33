// SPDX-License-Identifier: MIT
// Reading --metrics, --metrics-label, --warning and --critical.
#include "client/monitoring_options.h"

#include <cstring>

#include "client/check_plugin.h"

namespace {

// A bound far above any round trip or percentage, so that no arithmetic on a
// bound in thousandths can overflow.
constexpr long long largest_whole = 1000000000000LL;

// A decimal number with a sign, at most three decimals, into thousandths.
// Returns nullptr or what is wrong.
const char* read_thousandths(const char* begin, const char* end, long long* value)
{
    const char* p = begin;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    long long whole = 0;
    bool digits = false;
    for (; p < end && *p >= '0' && *p <= '9'; p++, digits = true) {
        whole = whole * 10 + (*p - '0');
        if (whole > largest_whole)
            return "too large";
    }
    long long fraction = 0;
    int decimals = 0;
    if (p < end && *p == '.') {
        for (p++; p < end && *p >= '0' && *p <= '9'; p++, digits = true) {
            if (++decimals > 3)
                return "more than three decimals";
            fraction = fraction * 10 + (*p - '0');
        }
    }
    if (!digits || p != end)
        return "not a number";
    for (; decimals < 3; decimals++)
        fraction *= 10;
    long long magnitude = whole * 1000 + fraction;
    *value = negative ? -magnitude : magnitude;
    return nullptr;
}

// The names of the labels the tool writes itself, and Prometheus's own.
bool reserved_label(const char* name, std::size_t length)
{
    static const char* const names[] = {"proxy", "url", "phase", "quantile", "verdict", "evidence", "le"};
    for (const char* reserved : names)
        if (strlen(reserved) == length && strncmp(reserved, name, length) == 0)
            return true;
    return length >= 2 && name[0] == '_' && name[1] == '_';
}

bool label_name_character(char c, bool first)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

}  // namespace

const char* read_threshold_range(const char* text, threshold_range* range)
{
    threshold_range r;
    r.set = true;
    const char* p = text;
    if (*p == '@') {
        r.inside = true;
        p++;
    }
    if (*p == '\0')
        return "empty";
    const char* end = p + strlen(p);
    const char* colon = strchr(p, ':');
    const char* why = nullptr;
    if (!colon) {
        why = read_thousandths(p, end, &r.end);  // "10" is 0 .. 10
    } else {
        if (colon - p == 1 && *p == '~')
            r.no_start = true;
        else if (colon > p)
            why = read_thousandths(p, colon, &r.start);
        if (!why && colon + 1 == end)
            r.no_end = true;
        else if (!why)
            why = read_thousandths(colon + 1, end, &r.end);
    }
    if (why)
        return why;
    if (!r.no_start && !r.no_end && r.start > r.end)
        return "its start is above its end";
    *range = r;
    return nullptr;
}

bool threshold_alerts(const threshold_range& range, long long value)
{
    bool within = (range.no_start || value >= range.start) && (range.no_end || value <= range.end);
    return range.inside ? within : !within;
}

void read_threshold_option(const char* option, const char* text, check_threshold* threshold)
{
    if (*text == '\0')
        exit_with_error("--%s: '' is not a threshold.", option);
    for (const char* item = text; item;) {
        const char* comma = strchr(item, ',');
        std::size_t length = comma ? static_cast<std::size_t>(comma - item) : strlen(item);
        char copy[128];
        if (length >= sizeof copy)
            exit_with_error("--%s: '%.*s...' is not a threshold (too long).", option, 32, item);
        memcpy(copy, item, length);
        copy[length] = '\0';
        const char* range_text = copy;
        threshold_range* range = &threshold->rtt;
        if (strncmp(copy, "loss:", 5) == 0) {
            range_text = copy + 5;
            range = &threshold->loss;
        } else if (strncmp(copy, "rtt:", 4) == 0) {
            range_text = copy + 4;
        }
        const char* why = read_threshold_range(range_text, range);
        if (why)
            exit_with_error("--%s: '%s' is not a threshold (%s).", option, copy, why);
        item = comma ? comma + 1 : nullptr;
    }
}

void add_metrics_label(monitoring_settings* settings, const char* text)
{
    const char* equals = strchr(text, '=');
    std::size_t length = equals ? static_cast<std::size_t>(equals - text) : 0;
    bool name_ok = length > 0;
    for (std::size_t i = 0; name_ok && i < length; i++)
        name_ok = label_name_character(text[i], i == 0);
    if (!name_ok)
        exit_with_error("--metrics-label: '%s' is not NAME=VALUE with a label name "
                        "of letters, digits and '_'.",
                        text);
    if (reserved_label(text, length))
        exit_with_error("--metrics-label: the label name '%.*s' is the tool's own or reserved.",
                        static_cast<int>(length), text);
    for (int i = 0; i < settings->label_count; i++) {
        const metrics_label& given = settings->labels[i];
        if (given.name_length == length && strncmp(given.text, text, length) == 0)
            exit_with_error("--metrics-label: '%.*s' is given twice.", static_cast<int>(length), text);
    }
    if (settings->label_count == max_metrics_labels)
        exit_with_error("--metrics-label: more than %d labels.", max_metrics_labels);
    settings->labels[settings->label_count++] = {text, length};
}

void set_metrics_path(monitoring_settings* settings, const char* path)
{
    if (*path == '\0')
        exit_with_error("--metrics needs a file name, or - for standard output.");
    settings->metrics_path = path;
}

void check_monitoring_options(const monitoring_settings& m, bool print_body, bool json_lines)
{
    // The word was the argument of another option: every status is as designed.
    if (!m.check_plugin)
        drop_check_plugin();
    bool metrics_out = m.metrics_path && strcmp(m.metrics_path, "-") == 0;
    // The answer would be mixed into what the collector or the monitoring reads.
    if (metrics_out && print_body)
        exit_with_error("--metrics=- needs standard output to itself: use it with -g or -s.");
    if (m.check_plugin && print_body)
        exit_with_error("--warning and --critical need standard output to themselves: use them with -g "
                        "or -s.");
    if (metrics_out + m.check_plugin + json_lines > 1)
        exit_with_error("--json, --metrics=- and the status line of --warning and --critical cannot share "
                        "standard output: choose one.");
}
