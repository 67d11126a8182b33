// SPDX-License-Identifier: MIT
// Driving the exchanges: one, or a timed and paced series in ping mode.
#include "client/client.h"

#include <poll.h>
#include <sys/select.h>
#include <sys/timerfd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/exchange_report.h"
#include "client/output.h"
#include "client/statistics.h"
#include "util/util.h"

namespace {

struct ping_statistics {
    long long attempts = 0;  // exchanges reported (or, without ping mode, made)
    long long counted = 0;   // of them, those in min/avg/max: all but the failed ones with --keep-going
    long long failed = 0;    // with --keep-going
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
    stats->counted++;
}

// When one attempt ran: the wall clock's stamps for its lines, and with
// --interval its start on the monotonic clock for the schedule.
struct attempt_times {
    struct timeval start = {};
    struct timeval end = {};
    long long start_monotonic_us = 0;
};

// The wall clock's stamp of now into *wall, and what the monotonic clock read
// at the same instant: the middle of two readings around the stamp, taken
// again (a few times at most) where something came between them, so that a
// loaded machine does not set the two clocks apart.
long long stamp_on_both_clocks(struct timeval* wall)
{
    long long best_gap = -1, middle = 0;
    for (int i = 0; i < 4 && (best_gap < 0 || best_gap > 5); i++) {
        long long before = monotonic_us();
        struct timeval now;
        current_time(&now);
        long long after = monotonic_us();
        if (best_gap < 0 || after - before < best_gap) {
            best_gap = after - before;
            middle = before + best_gap / 2;
            *wall = now;
        }
    }
    return middle;
}

// The times of the attempt that just ended, the end taken now. Its start is
// the exchange's stamp, right before connecting; an attempt that failed
// before that has none, and took no time. The exchange stamps the wall
// clock only, so on the monotonic clock its start is the end's less the time
// measured, kept within the span since before_us, when the driver began it:
// a wall clock set back or forward meanwhile moves the schedule no further.
attempt_times end_of_attempt(struct timeval start, long long before_us, bool on_schedule)
{
    attempt_times t;
    long long end_us = 0;
    if (on_schedule)
        end_us = stamp_on_both_clocks(&t.end);
    else
        current_time(&t.end);
    t.start = start.tv_sec == 0 && start.tv_usec == 0 ? t.end : start;
    if (on_schedule) {
        long long took = elapsed_usec(t.start, t.end);
        long long most = end_us - before_us;
        t.start_monotonic_us = end_us - (took < 0 ? 0 : took > most ? most : took);
    }
    return t;
}

struct tm local_time_of(struct timeval t)
{
    time_t seconds = t.tv_sec;
    struct tm local = {};
    if (!localtime_r(&seconds, &local)) {
        // Shown as zeros rather than leaving the line out.
        local = {};
        local.tm_year = -1900;
        local.tm_mon = -1;
    }
    return local;
}

// The line for one attempt (its timing line, or with --keep-going the line of
// its failure; without ping mode only for --details), with --details what the
// answer's head said and the split times behind it; then the statistics and
// the record of the extensions. Returns the attempt's whole milliseconds.
int report_attempt(const client_settings& s, ping_statistics* stats, run_report* report, const attempt_times& t,
                   const exchange_result& result)
{
    int elapsed_ms = msec_between(t.start, t.end);
    long long number = stats->attempts + 1;
    exchange_details details = describe_exchange(result, number, t.start, t.end);
    // A failed attempt of --keep-going has a failure line and no time in any
    // statistics; every other exchange has its timing line and is in all of them.
    bool failure_line = s.keep_going && result.failure;

    if (s.ping_mode || s.show_details) {
        struct tm end_local = local_time_of(t.end);
        char line[message_size];
        if (failure_line) {
            char fields[timing_details_size] = "";
            if (s.show_details)
                format_timing_details(fields, sizeof fields, details);
            format_failure_line(line, sizeof line, end_local, number, result.failure, fields);
            stats->failed++;
        } else {
            format_timing_line(line, sizeof line, end_local, number, elapsed_ms,
                               throughput_of(result.response_bytes, elapsed_ms));
            if (s.show_details)
                append_timing_details(line, sizeof line, details);
            add_to_statistics(stats, elapsed_ms);
        }
        // A single answer is all out before the line that reports on it.
        if (!s.ping_mode)
            check_standard_output();
        fputs(line, stderr);
    }
    record_exchange(s, report, details, !failure_line);
    return elapsed_ms;
}

// Waits out a pause (-I), or with pause null until the monotonic clock reads
// deadline_us (--interval); or less: an interrupt at any moment since the
// stop test cuts it short. SIGINT is held back while the flag is looked at
// and let in only during the wait itself, so none can slip in between the
// two. The deadline is an absolute timer's, so that whatever holds up the
// start of the wait (a loaded machine) does not move it; where the timer
// cannot be had, the wait is the time left.
void wait_unless_interrupted(const struct timeval* pause, long long deadline_us)
{
    static int timer = -2;  // made at the first deadline, kept for the process
    if (!pause && timer == -2)
        timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    sigset_t interrupt, before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &before);
    struct timeval left = {};
    if (!pause && !stop_requested) {
        struct itimerspec due = {};
        due.it_value.tv_sec = deadline_us / 1000000;
        due.it_value.tv_nsec = deadline_us % 1000000 * 1000 + (deadline_us == 0 ? 1 : 0);  // all 0 disarms it
        if (timer >= 0 && timerfd_settime(timer, TFD_TIMER_ABSTIME, &due, nullptr) == 0) {
            struct pollfd expiry = {timer, POLLIN, 0};
            ppoll(&expiry, 1, nullptr, &before);  // cut short by a signal: not resumed
        } else {
            long long left_us = deadline_us - monotonic_us();
            left = {static_cast<time_t>(left_us / 1000000), static_cast<suseconds_t>(left_us % 1000000)};
            if (left_us > 0)
                pause = &left;
        }
    }
    if (pause && !stop_requested) {
        struct timespec wait = {pause->tv_sec, pause->tv_usec * 1000L};
        pselect(0, nullptr, nullptr, nullptr, &wait, &before);  // cut short by a signal: not resumed
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// The pause before the next attempt, when one follows. -I paces as it always
// did: the interval less the exchange's own whole milliseconds. --interval
// keeps to its schedule, to the microsecond.
void pause_for_pace(const client_settings& s, pace_schedule* schedule, const attempt_times& t, int elapsed_ms)
{
    if (s.ping_interval_us < 0) {
        struct timeval pause;
        if (pause_before_next(elapsed_ms * 1000LL, s.ping_interval_ms * 1000LL, true, &pause))
            wait_unless_interrupted(&pause, 0);
        return;
    }
    long long deadline_us;
    if (next_start(schedule, t.start_monotonic_us, monotonic_us(), s.ping_interval_us, &deadline_us))
        wait_unless_interrupted(nullptr, deadline_us);
}

// Appends up to length bytes of text to line (used bytes of size filled),
// leaving room for keep more bytes and the terminator; the part that does not
// fit is cut at the start of a UTF-8 character and marked with "...".
// Returns the bytes used.
std::size_t put_cut(char* line, std::size_t used, std::size_t size, const char* text, std::size_t length,
                    std::size_t keep)
{
    std::size_t room = size - 1 - used;
    room = room > keep ? room - keep : 0;
    if (length <= room) {
        memcpy(line + used, text, length);
        return used + length;
    }
    static const char mark[] = "...";
    std::size_t mark_length = room < sizeof mark - 1 ? room : sizeof mark - 1;
    std::size_t kept = room - mark_length;
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80)
        kept--;
    memcpy(line + used, text, kept);
    memcpy(line + used + kept, mark, mark_length);
    return used + kept + mark_length;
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

void format_failure_line(char* line, std::size_t size, const struct tm& end_local, long long attempt,
                         const char* failure, const char* tail)
{
    if (size == 0)
        return;
    char head[128];
    int head_length = snprintf(
        head, sizeof head, "%d-%02d-%02d %02d:%02d:%02d [%lld]: failed: ", end_local.tm_year + 1900,
        end_local.tm_mon + 1, end_local.tm_mday, end_local.tm_hour, end_local.tm_min, end_local.tm_sec, attempt);
    // The line feed is kept first, then the tail, then the head; the
    // failure's text gets the room that is left.
    std::size_t tail_length = strlen(tail);
    std::size_t used = put_cut(line, 0, size, head, head_length > 0 ? head_length : 0, tail_length + 1);
    used = put_cut(line, used, size, failure, strlen(failure), tail_length + 1);
    used = put_cut(line, used, size, tail, tail_length, 1);
    used = put_cut(line, used, size, "\n", 1, 0);
    line[used] = '\0';
}

void format_loss_line(char* line, std::size_t size, long long attempts, long long failed)
{
    long long tenths = attempts ? percent_of(failed, attempts, 10) : 0;
    snprintf(line, size, "%lld attempts, %lld failed, %lld.%lld%% loss\n", attempts, failed, tenths / 10, tenths % 10);
}

bool pause_before_next(long long elapsed_us, long long interval_us, bool another_follows, struct timeval* pause)
{
    if (!another_follows || elapsed_us >= interval_us)
        return false;
    // A negative elapsed time (the clock was set back) never stretches the pace.
    long long wait_us = elapsed_us < 0 ? interval_us : interval_us - elapsed_us;
    pause->tv_sec = wait_us / 1000000;
    pause->tv_usec = wait_us % 1000000;
    return true;
}

bool next_start(pace_schedule* schedule, long long start_us, long long now_us, long long interval_us,
                long long* deadline_us)
{
    if (!schedule->set)
        schedule->next_us = start_us + interval_us;
    if (now_us >= schedule->next_us) {
        schedule->set = false;
        return false;
    }
    *deadline_us = schedule->next_us;
    schedule->next_us += interval_us;
    schedule->set = true;
    return true;
}

void run_iterations(const client_settings& s, const char* request)
{
    if (s.ping_mode)
        install_interrupt_handler();
    long long limit = s.ping_mode ? s.ping_count : 1;
    // Without ping mode only the reports on an exchange need its time.
    bool timed = s.ping_mode || s.show_details || s.json_lines || reports_at_end(s);
    bool on_schedule = s.ping_mode && s.ping_interval_us >= 0;
    ping_statistics stats;
    run_report report;
    pace_schedule schedule;
    bool any_failed = false;
    bool ended_by_failure = false;
    bool abandoned = false;
    while (limit == 0 || stats.attempts < limit) {
        struct timeval start_time = {};
        long long before_us = on_schedule ? monotonic_us() : 0;
        exchange_result result = run_exchange(s, request, timed ? &start_time : nullptr);
        any_failed = any_failed || result.upload_failed || result.read_failed || result.status_failed;
        // Only with a report at the end: the failure that would have ended the
        // process in the exchange ends the run here, with nothing more on the
        // outputs than before, and the report follows.
        if (result.abandoned && !s.keep_going) {
            attempt_times times = end_of_attempt(start_time, before_us, false);
            record_abandoned_exchange(s, &report, result, stats.attempts + 1, times.start, times.end);
            stats.attempts++;
            abandoned = ended_by_failure = true;
            break;
        }
        if (stop_requested)
            break;  // this exchange is neither reported nor counted
        attempt_times times;
        int elapsed_ms = 0;
        if (timed) {
            times = end_of_attempt(start_time, before_us, on_schedule);
            elapsed_ms = report_attempt(s, &stats, &report, times, result);
        }
        stats.attempts++;
        // --fail's failure ends the series as a failed connect does, but
        // after the line of the exchange, which was made in full.
        if (result.status_failed && !s.keep_going) {
            ended_by_failure = true;
            break;
        }
        if (s.ping_mode && (limit == 0 || stats.attempts < limit))
            pause_for_pace(s, &schedule, times, elapsed_ms);
    }
    bool summary_printed = false;
    if (s.ping_mode && stats.counted != 0 && !ended_by_failure) {
        char line[message_size];
        format_summary(line, sizeof line, stats.counted, stats.min_ms, stats.total_ms, stats.max_ms);
        fputs(line, stderr);
        summary_printed = true;
    }
    int status = any_failed ? 1 : 0;
    if (s.keep_going) {
        char line[message_size];
        format_loss_line(line, sizeof line, stats.attempts, stats.failed);
        fputs(line, stderr);
        // One answer shows the proxy is there; a series that made attempts and
        // got none says it is not.
        status = stats.attempts > 0 && stats.counted == 0 ? 1 : 0;
    }
    if (abandoned)
        status = 1;
    else
        finish_report(s, &report, summary_printed);
    check_standard_output();
    if (reports_at_end(s))
        status = finish_monitoring(s, report.monitor, status);
    free_monitor_record(&report.monitor);
    // A failure that an exchange survived was reported when it happened; the
    // status says so as well, so that a cut answer never passes for a whole one.
    exit(status);
}
