// SPDX-License-Identifier: MIT
// Driving the exchanges: one, or a timed and paced series in ping mode.
#include "client/client.h"

#include <sys/select.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "client/exchange_report.h"
#include "util/util.h"

namespace {

struct ping_statistics {
    long long counted = 0;
    int min_ms = 0;
    int max_ms = 0;
    long long total_ms = 0;  // 64 bits: a long series cannot overflow it
};

void add_to_statistics(ping_statistics* stats, int elapsed_ms)
{
    if (stats->counted == 0 || elapsed_ms < stats->min_ms)
        stats->min_ms = elapsed_ms;
    if (stats->counted == 0 || elapsed_ms > stats->max_ms)
        stats->max_ms = elapsed_ms;
    stats->total_ms += elapsed_ms;
}

// The end stamp, then the timing line (ping mode, or --details), the
// statistics (ping mode) and the record of the extensions, for the exchange
// just closed. Returns its elapsed_ms.
int report_iteration(const client_settings& s, ping_statistics* stats, run_report* report,
                     struct timeval start_time, const exchange_result& result, bool failed_status)
{
    struct timeval end_time;
    current_time(&end_time);
    int elapsed_ms = msec_between(start_time, end_time);
    exchange_details details = describe_exchange(result, stats->counted + 1, start_time, end_time, failed_status);

    if (s.ping_mode || s.show_details) {
        time_t end_seconds = end_time.tv_sec;
        struct tm end_local = {};
        if (!localtime_r(&end_seconds, &end_local)) {
            // Shown as zeros rather than leaving the line out.
            end_local = {};
            end_local.tm_year = -1900;
            end_local.tm_mon = -1;
        }
        char line[message_size];
        format_timing_line(line, sizeof line, end_local, stats->counted + 1, elapsed_ms,
                           throughput_of(result.response_bytes, elapsed_ms));
        if (s.show_details)
            append_timing_details(line, sizeof line, details);
        // A single answer is all out before the line that reports on it.
        if (!s.ping_mode)
            check_standard_output();
        fputs(line, stderr);
    }
    add_to_statistics(stats, elapsed_ms);
    record_exchange(s, report, details);
    return elapsed_ms;
}

}  // namespace

double throughput_of(long long response_bytes, int elapsed_ms)
{
    if (elapsed_ms == 0)
        return -1.0;
    return static_cast<double>(response_bytes) / static_cast<double>(elapsed_ms);
}

void format_timing_line(char* line, std::size_t size, const struct tm& end_local, long long iteration,
                        int elapsed_ms, double throughput)
{
    snprintf(line, size, "%d-%02d-%02d %02d:%02d:%02d [%lld]: %s secs, %f KB/s\n", end_local.tm_year + 1900,
             end_local.tm_mon + 1, end_local.tm_mday, end_local.tm_hour, end_local.tm_min, end_local.tm_sec,
             iteration, thousandths_text(elapsed_ms).text, throughput);
}

void format_summary(char* line, std::size_t size, long long count, int min_ms, long long total_ms, int max_ms)
{
    long long average_ms = count ? total_ms / count : 0;
    snprintf(line, size, "%lld requests, round-trip (secs) min/avg/max = %s/%s/%s\n", count,
             thousandths_text(min_ms).text, thousandths_text(average_ms).text, thousandths_text(max_ms).text);
}

bool pause_before_next(int elapsed_ms, int interval_ms, bool another_follows, struct timeval* pause)
{
    if (!another_follows || elapsed_ms >= interval_ms)
        return false;
    // A negative elapsed time (the clock was set back) never stretches the pace.
    long long wait_ms = elapsed_ms < 0 ? interval_ms : static_cast<long long>(interval_ms) - elapsed_ms;
    pause->tv_sec = wait_ms / 1000;
    pause->tv_usec = (wait_ms % 1000) * 1000;
    return true;
}

void run_iterations(const client_settings& s, const char* request)
{
    if (s.ping_mode)
        install_interrupt_handler();
    long long limit = s.ping_mode ? s.ping_count : 1;
    // Without ping mode only the reports on an exchange need its time.
    bool timed = s.ping_mode || s.show_details || s.json_lines;
    ping_statistics stats;
    run_report report;
    bool any_failed = false;
    bool ended_by_failure = false;
    while (limit == 0 || stats.counted < limit) {
        struct timeval start_time = {};
        exchange_result result = run_exchange(s, request, timed ? &start_time : nullptr);
        any_failed = any_failed || result.upload_failed || result.read_failed;
        if (stop_requested)
            break;  // this exchange is neither reported nor counted
        bool failed_status = failed_by_status(s, result);
        if (failed_status) {
            report_status_failure(result.status);
            any_failed = true;
        }
        int elapsed_ms = 0;
        if (timed)
            elapsed_ms = report_iteration(s, &stats, &report, start_time, result, failed_status);
        // Like a failed connect, it ends the series, without a summary.
        if (failed_status) {
            ended_by_failure = true;
            break;
        }
        struct timeval pause;
        bool another_follows = limit == 0 || stats.counted + 1 < limit;
        if (s.ping_mode && pause_before_next(elapsed_ms, s.ping_interval_ms, another_follows, &pause))
            select(0, nullptr, nullptr, nullptr, &pause);  // cut short by a signal: not resumed
        stats.counted++;
    }
    bool summary_printed = false;
    if (s.ping_mode && stats.counted != 0 && !ended_by_failure) {
        char line[message_size];
        format_summary(line, sizeof line, stats.counted, stats.min_ms, stats.total_ms, stats.max_ms);
        fputs(line, stderr);
        summary_printed = true;
    }
    finish_report(s, &report, summary_printed);
    check_standard_output();
    // A failure that an exchange survived was reported when it happened; the
    // status says so as well, so that a cut answer never passes for a whole one.
    exit(any_failed ? 1 : 0);
}
