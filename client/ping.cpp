// SPDX-License-Identifier: MIT
// Driving the exchanges: one, or a timed and paced series in ping mode.
#include "client/client.h"

#include <sys/select.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/util.h"

namespace {

// A duration as seconds and three-digit milliseconds, with its sign in front,
// so a clock set back shows as "-0.500" rather than a garbled remainder.
struct duration_text {
    char text[32];
};

duration_text duration(long long ms)
{
    duration_text d;
    unsigned long long magnitude = ms < 0 ? 0ULL - static_cast<unsigned long long>(ms) : ms;
    snprintf(d.text, sizeof d.text, "%s%llu.%03llu", ms < 0 ? "-" : "", magnitude / 1000, magnitude % 1000);
    return d;
}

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

// Waits out the pause, or less: an interrupt at any moment since the stop
// test cuts it short. SIGINT is held back while the flag is looked at and let
// in only during the wait itself, so none can slip in between the two.
void pause_unless_interrupted(const struct timeval& pause)
{
    sigset_t interrupt, before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &before);
    if (!stop_requested) {
        struct timespec wait = {pause.tv_sec, pause.tv_usec * 1000L};
        pselect(0, nullptr, nullptr, nullptr, &wait, &before);  // cut short by a signal: not resumed
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Timing line, statistics and pause for one counted iteration of ping mode.
void report_iteration(const client_settings& s, ping_statistics* stats, long long limit,
                      struct timeval start_time, long long response_bytes)
{
    struct timeval end_time;
    current_time(&end_time);
    int elapsed_ms = msec_between(start_time, end_time);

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
                       throughput_of(response_bytes, elapsed_ms));
    fputs(line, stderr);

    add_to_statistics(stats, elapsed_ms);
    bool another_follows = limit == 0 || stats->counted + 1 < limit;
    struct timeval pause;
    if (pause_before_next(elapsed_ms, s.ping_interval_ms, another_follows, &pause))
        pause_unless_interrupted(pause);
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
             iteration, duration(elapsed_ms).text, throughput);
}

void format_summary(char* line, std::size_t size, long long count, int min_ms, long long total_ms, int max_ms)
{
    long long average_ms = count ? total_ms / count : 0;
    snprintf(line, size, "%lld requests, round-trip (secs) min/avg/max = %s/%s/%s\n", count, duration(min_ms).text,
             duration(average_ms).text, duration(max_ms).text);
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
    ping_statistics stats;
    bool any_failed = false;
    while (limit == 0 || stats.counted < limit) {
        struct timeval start_time = {};
        exchange_result result = run_exchange(s, request, s.ping_mode ? &start_time : nullptr);
        any_failed = any_failed || result.upload_failed || result.read_failed;
        if (stop_requested)
            break;  // this exchange is neither reported nor counted
        if (s.ping_mode)
            report_iteration(s, &stats, limit, start_time, result.response_bytes);
        stats.counted++;
    }
    if (s.ping_mode && stats.counted != 0) {
        char line[message_size];
        format_summary(line, sizeof line, stats.counted, stats.min_ms, stats.total_ms, stats.max_ms);
        fputs(line, stderr);
    }
    check_standard_output();
    // A failure that an exchange survived was reported when it happened; the
    // status says so as well, so that a cut answer never passes for a whole one.
    exit(any_failed ? 1 : 0);
}
