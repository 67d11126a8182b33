// SPDX-License-Identifier: MIT
// The run's end as a check plugin: the state, the status line with its
// performance data, and the UNKNOWN line for a run that never got there.
#include "client/check_plugin.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/output.h"
#include "util/util.h"

namespace {

bool guard_armed = false;
char unknown_reason[512] = "";

// Every end of the process runs this (glibc's on_exit hands it the status).
// Once a check plugin is asked for, the monitoring reads only standard output
// and the convention's statuses: a failure that ends the process anywhere
// before the status line becomes the UNKNOWN line and status 3. _exit, since
// exit must not be called again from here; standard output is flushed first.
void report_unknown_exit(int status, void*)
{
    if (!guard_armed || status == 0)
        return;
    guard_armed = false;
    printf("CLIENT UNKNOWN - %s\n",
           unknown_reason[0] ? unknown_reason : "the run could not start or report; see standard error");
    fflush(stdout);
    _exit(check_unknown);
}

// The range as the convention writes it, its bounds (thousandths of the unit
// the option gave) divided by 10^places: "0.5", "10:", "~:0.01", "@10:20".
// With explicit_start a range from 0 shows its start ("0:500").
void format_range(char* text, std::size_t size, const threshold_range& r, int places, bool explicit_start)
{
    char start[64] = "";
    if (r.no_start)
        snprintf(start, sizeof start, "~:");
    else if (r.start != 0 || r.no_end || explicit_start)
        snprintf(start, sizeof start, "%s:", fixed_point_text(r.start, places, true).text);
    snprintf(text, size, "%s%s%s", r.inside ? "@" : "", start,
             r.no_end ? "" : fixed_point_text(r.end, places, true).text);
}

// Appends the formatted text to line (size bytes), cut to fit.
__attribute__((format(printf, 3, 4))) void append(char* line, std::size_t size, const char* format, ...)
{
    std::size_t used = strlen(line);
    if (used + 1 >= size)
        return;
    va_list values;
    va_start(values, format);
    vsnprintf(line + used, size - used, format, values);
    va_end(values);
}

long long median_of(const round_trip_list& list)
{
    return statistics_of(list.values, list.count).median_us;
}

// Judges one measured value against the two ranges of a kind; raises *state
// and adds the reason when one alerts. The value and the ranges are in
// thousandths of the unit; what and unit name them ("rtt median", " ms"), and
// trim writes the value as the summary does.
void judge(const threshold_range& warning, const threshold_range& critical, long long value, const char* what,
           const char* unit, bool trim, check_state* state, char* reason, std::size_t size)
{
    const threshold_range* range = nullptr;
    check_state level = check_ok;
    if (critical.set && threshold_alerts(critical, value)) {
        range = &critical;
        level = check_critical;
    } else if (warning.set && threshold_alerts(warning, value)) {
        range = &warning;
        level = check_warning;
    }
    if (!range)
        return;
    if (level > *state)
        *state = level;
    char text[160];
    format_range(text, sizeof text, *range, 3, true);
    append(reason, size, "%s%s %s%s is %s the %s range %s", reason[0] ? "; " : "", what,
           fixed_point_text(value, 3, trim).text, unit, range->inside ? "inside" : "outside",
           level == check_critical ? "critical" : "warning", text);
}

// The performance data: the median round trip and the loss with their
// ranges, the median connect and first byte, the requests.
void format_perfdata(char* text, std::size_t size, const monitoring_settings& m, const monitor_record& r)
{
    text[0] = '\0';
    char warning[160], critical[160];
    const round_trip_list& total = r.phases[phase_total];
    if (total.count > 0) {
        format_range(warning, sizeof warning, m.warning.rtt, 6, false);
        format_range(critical, sizeof critical, m.critical.rtt, 6, false);
        append(text, size, "'rtt'=%ss;%s;%s;0 ", fixed_point_text(median_of(total), 6, false).text,
               m.warning.rtt.set ? warning : "", m.critical.rtt.set ? critical : "");
    }
    if (r.attempts > 0) {
        format_range(warning, sizeof warning, m.warning.loss, 3, false);
        format_range(critical, sizeof critical, m.critical.loss, 3, false);
        append(text, size, "'loss'=%s%%;%s;%s;0;100 ",
               fixed_point_text(loss_thousandths(r.failures, r.attempts), 3, true).text,
               m.warning.loss.set ? warning : "", m.critical.loss.set ? critical : "");
    }
    // Each phase before the total, which 'rtt' is.
    for (int i = 0; i < phase_total; i++) {
        const round_trip_list& list = r.phases[i];
        if (list.count > 0)
            append(text, size, "'%s'=%ss;;;0 ", phase_fields[i].name, fixed_point_text(median_of(list), 6, false).text);
    }
    append(text, size, "'requests'=%lld;;;0", r.attempts);
}

}  // namespace

const char* check_state_text(check_state state)
{
    switch (state) {
    case check_ok: return "OK";
    case check_warning: return "WARNING";
    case check_critical: return "CRITICAL";
    case check_unknown: break;
    }
    return "UNKNOWN";
}

void prepare_check_plugin(int argc, char* argv[])
{
    if (!asks_for_check_plugin(argc, argv))
        return;
    guard_armed = true;
    on_exit(report_unknown_exit, nullptr);
}

void drop_check_plugin()
{
    guard_armed = false;
}

void note_unknown_reason(const char* reason)
{
    bounded_copy(unknown_reason, reason, sizeof unknown_reason);
    unknown_reason[strcspn(unknown_reason, "\r\n")] = '\0';
}

void exit_with_error(const char* format, ...)
{
    va_list values, again;
    va_start(values, format);
    va_copy(again, values);
    // Straight to standard error, so that a long path is never cut there.
    fputs("client: ERROR: ", stderr);
    vfprintf(stderr, format, values);
    fputc('\n', stderr);
    char reason[sizeof unknown_reason];
    vsnprintf(reason, sizeof reason, format, again);
    va_end(again);
    va_end(values);
    note_unknown_reason(reason);
    exit(1);
}

check_state judge_run(const monitoring_settings& m, const monitor_record& r, int status, bool metrics_failed,
                      char* reason, std::size_t size)
{
    reason[0] = '\0';
    check_state state = check_ok;
    if (r.attempts == 0) {
        state = check_unknown;
        append(reason, size, "no exchange was made");
    } else if (status != 0) {
        // The run failed as the tool counts it: a failed exchange without
        // --keep-going, --fail's error status, a cut answer or upload, or a
        // series of which not one exchange succeeded.
        state = check_critical;
        append(reason, size, "%s", r.last_failure[0] ? r.last_failure : "the run failed");
    } else {
        const round_trip_list& total = r.phases[phase_total];
        if (total.count > 0)
            judge(m.warning.rtt, m.critical.rtt, median_of(total), "rtt median", " ms", false, &state, reason, size);
        judge(m.warning.loss, m.critical.loss, loss_thousandths(r.failures, r.attempts), "loss", "%", true, &state,
              reason, size);
    }
    if (metrics_failed && state != check_critical) {
        state = check_unknown;
        append(reason, size, "%sthe metrics file could not be written", reason[0] ? "; " : "");
    }
    return state;
}

void format_check_line(char* line, std::size_t size, const monitoring_settings& m, const monitor_record& r,
                       check_state state, const char* reason)
{
    char perfdata[1024];
    format_perfdata(perfdata, sizeof perfdata, m, r);
    char summary[1024] = "";
    append(summary, sizeof summary, "%lld request%s", r.attempts, r.attempts == 1 ? "" : "s");
    if (r.attempts > 0)
        append(summary, sizeof summary, ", %s%% loss",
               fixed_point_text(loss_thousandths(r.failures, r.attempts), 3, true).text);
    const round_trip_list& total = r.phases[phase_total];
    if (total.count > 0)
        append(summary, sizeof summary, ", rtt median %s ms", thousandths_text(median_of(total)).text);
    else
        append(summary, sizeof summary, ", no round trip");
    if (r.has_last && r.last.verdict != cache_verdict::unknown)
        append(summary, sizeof summary, ", cache %s (%s)", cache_verdict_text(r.last.verdict), r.last.evidence);
    else
        append(summary, sizeof summary, ", cache unknown");
    if (reason && reason[0])
        append(summary, sizeof summary, "; %s", reason);
    // A '|' would begin the performance data early, a line end would end the output.
    for (char* p = summary; *p; p++)
        if (*p == '|' || *p == '\n' || *p == '\r')
            *p = '/';
    // The summary gives way to the performance data, which monitoring reads.
    std::size_t frame =
        strlen("CLIENT ") + strlen(check_state_text(state)) + strlen(" - ") + strlen(" | ") + strlen(perfdata) + 2;
    int room = size > frame ? static_cast<int>(size - frame) : 0;
    snprintf(line, size, "CLIENT %s - %.*s | %s\n", check_state_text(state), room, summary, perfdata);
}

int finish_check_plugin(const monitoring_settings& m, const monitor_record& r, int status, bool metrics_failed)
{
    char reason[1024];
    check_state state = judge_run(m, r, status, metrics_failed, reason, sizeof reason);
    char line[2048];
    format_check_line(line, sizeof line, m, r, state, reason);
    fputs(line, stdout);
    // A line that does not reach standard output leaves it to the guard.
    check_standard_output();
    drop_check_plugin();
    return state;
}
