// SPDX-License-Identifier: MIT
// Ping mode through the fake proxy: the timing lines and the summary, the
// pacing between iterations, interrupts at each kind of moment.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "traced_waits.h"

namespace e2e {
namespace {

const std::string ping_answer = "HTTP/1.0 200 OK\r\n\r\n" + std::string(3000 - 19, 'p');
const std::string get_x = "GET /x HTTP/1.0\r\nAccept: */*\r\n\r\n";

// Shorter than the fake's own limit on holding an answer (default_wait).
constexpr std::chrono::milliseconds interrupt_wait = std::chrono::seconds(10);

// An answer held back a few milliseconds, so that the elapsed time is not 0
// and the line shows a real throughput.
connection_script slow_answer(std::size_t ms)
{
    return {read_request(), delay(ms), send(ping_answer), close_connection()};
}

// The wall clock in whole seconds, read as the client reads it. time(2) may
// not do: it can lag a tick behind, and so a second behind at a boundary.
std::time_t wall_seconds()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

// The wall-clock span of a run, to check the dates in the timing lines;
// `shift` seconds later when the client's clocks run ahead of ours.
struct run_span {
    std::time_t first = wall_seconds();
    std::time_t last = 0;
    void end() { last = wall_seconds(); }
    void shift(std::time_t seconds)
    {
        first += seconds;
        last += seconds;
    }
};

// "YYYY-MM-DD hh:mm:ss" of the instant `t` in the client's zone.
std::string client_local_time(std::time_t t)
{
    std::time_t shifted = t + client_zone_offset_seconds;
    std::tm broken{};
    gmtime_r(&shifted, &broken);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &broken);
    return text;
}

// The end stamp falls within the run, so the line's local time is that of
// one of the run's seconds.
void expect_dated_within(const std::string& line, const run_span& span)
{
    bool dated_within = false;
    for (std::time_t t = span.first; t <= span.last && t - span.first < 3600 && !dated_within; ++t)
        dated_within = line.compare(0, 19, client_local_time(t)) == 0;
    EXPECT_TRUE(dated_within) << "not a local time (TZ=" << client_time_zone << ") from "
                              << client_local_time(span.first) << " to " << client_local_time(span.last);
}

// Checks one timing line of iteration `iteration` for an answer of `bytes`
// bytes, dated within the run; returns its elapsed milliseconds (-1 if unreadable).
long check_timing_line(const std::string& line, int iteration, std::size_t bytes, const run_span& span)
{
    SCOPED_TRACE("timing line: " + line);
    // Read the fields, then write them back in the line's format: the two
    // texts agree only when every field has its exact form.
    std::tm when{};
    int iteration_read = 0, used = 0;
    long seconds = 0, millis = 0;
    double kbs = 0;
    char kbs_text[64] = "";
    int fields = std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d [%d]: %ld.%ld secs, %63s KB/s%n", &when.tm_year,
                             &when.tm_mon, &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec, &iteration_read,
                             &seconds, &millis, kbs_text, &used);
    if (fields != 10 || used != static_cast<int>(line.size()) || std::sscanf(kbs_text, "%lf", &kbs) != 1) {
        ADD_FAILURE() << "not a timing line";
        return -1;
    }
    char rewritten[256];
    std::snprintf(rewritten, sizeof rewritten, "%d-%02d-%02d %02d:%02d:%02d [%d]: %ld.%03ld secs, %f KB/s", when.tm_year,
                  when.tm_mon, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec, iteration_read, seconds, millis,
                  kbs);
    EXPECT_EQ(line, rewritten) << "a field is not in its form";
    expect_dated_within(line, span);
    EXPECT_EQ(iteration, iteration_read);
    EXPECT_LT(millis, 1000);
    long ms = seconds * 1000 + millis;
    // Bytes per millisecond, printed to six decimals; -1 for no time at all.
    if (ms == 0) {
        EXPECT_STREQ("-1.000000", kbs_text);
    } else {
        EXPECT_NEAR(static_cast<double>(bytes) / static_cast<double>(ms), kbs, 5.01e-7);
    }
    return ms;
}

// Checks the summary against the elapsed times of the lines before it.
void check_summary(const std::string& line, const std::vector<long>& elapsed)
{
    SCOPED_TRACE("summary: " + line);
    ASSERT_FALSE(elapsed.empty());
    long min = elapsed[0], max = elapsed[0], total = 0;
    for (long ms : elapsed) {
        min = ms < min ? ms : min;
        max = ms > max ? ms : max;
        total += ms;
    }
    long avg = total / static_cast<long>(elapsed.size());
    char expected[200];
    std::snprintf(expected, sizeof expected, "%zu requests, round-trip (secs) min/avg/max = %ld.%03ld/%ld.%03ld/%ld.%03ld",
                  elapsed.size(), min / 1000, min % 1000, avg / 1000, avg % 1000, max / 1000, max % 1000);
    EXPECT_EQ(expected, line);
}

// A complete series: `count` timing lines, then the summary. Returns the
// elapsed milliseconds of the lines.
std::vector<long> check_series(const std::string& err, int count, std::size_t bytes, const run_span& span)
{
    std::vector<std::string> lines = lines_of(err);
    std::vector<long> elapsed;
    if (lines.size() != static_cast<std::size_t>(count) + 1) {
        ADD_FAILURE() << "expected " << count << " timing lines and a summary:\n" << err;
        return elapsed;
    }
    for (int i = 0; i < count; ++i)
        elapsed.push_back(check_timing_line(lines[i], i + 1, bytes, span));
    check_summary(lines[count], elapsed);
    return elapsed;
}

std::vector<std::string> ping_args(const fake_proxy& proxy, std::vector<std::string> args)
{
    return via(proxy) + args;
}

// ---------------------------------------------------------------------------
// Series that run to their count.

// Two timing lines, "Interrupted.", and the summary of those two; status 0
// and nothing on standard output.
void expect_two_counted_then_interrupted(const run_result& r, const run_span& span)
{
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(4u, lines.size()) << r.err;
    std::vector<long> elapsed = {check_timing_line(lines[0], 1, ping_answer.size(), span),
                                 check_timing_line(lines[1], 2, ping_answer.size(), span)};
    EXPECT_EQ("Interrupted.", lines[2]);
    check_summary(lines[3], elapsed);
}

TEST(ping, one_request_gives_one_line_and_its_summary)
{
    fake_proxy proxy({slow_answer(3)});
    run_span span;
    run_result r = run_client(ping_args(proxy, {"-g", "1", "/x"}));
    span.end();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out) << "ping mode prints no answer";
    std::vector<long> elapsed = check_series(r.err, 1, ping_answer.size(), span);
    // The answer was held 3 ms: the time covers the whole exchange.
    if (!elapsed.empty()) {
        EXPECT_GE(elapsed[0], 3);
    }
    EXPECT_EQ(1, proxy.accepted_count());
    EXPECT_EQ(get_x, proxy.received(1));
}

TEST(ping, a_series_over_ipv6)
{
    fake_proxy proxy({slow_answer(3)}, 0, default_wait, loopback::ipv6);
    if (!proxy.listening_ok())
        GTEST_SKIP() << "::1 is not available on this machine's loopback";
    run_span span;
    run_result r = run_client(ping_args(proxy, {"-g", "2", "-I", "1", "/x"}));
    span.end();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    check_series(r.err, 2, ping_answer.size(), span);
    ASSERT_EQ(2, proxy.accepted_count());
    for (int n : {1, 2}) {
        EXPECT_EQ(get_x, proxy.received(n));
        EXPECT_EQ("::1", proxy.connection(n).peer_address);
    }
}

TEST(ping, a_negative_count_runs_nothing)
{
    fake_proxy proxy({answer(ping_answer)});
    run_result r = run_client(ping_args(proxy, {"-g", "-1", "/x"}));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, proxy.accepted_count());
}

TEST(ping, iterations_are_paced_but_the_last_is_not_followed_by_a_pause)
{
    fake_proxy proxy({slow_answer(3), slow_answer(8), answer(ping_answer)});
    run_span span;
    child_process child = start_client(ping_args(proxy, {"-g", "3", "-I", "1", "/x"}));
    for (int k = 1; k <= 2; ++k) {
        ASSERT_TRUE(proxy.wait_client_closed(k));
        // The pause lasts most of a second: it is seen between the k-th close
        // and the next connection.
        bool paused = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!paused && proxy.accepted_count() == k && !has_ended(child) &&
               std::chrono::steady_clock::now() < deadline) {
            paused = is_blocked(child, blocked_in::pausing);
            if (!paused)
                pump(child, 1);
        }
        EXPECT_TRUE(paused) << "no pause after iteration " << k;
    }
    ASSERT_TRUE(proxy.wait_client_closed(3));
    bool paused_after_last = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!has_ended(child) && std::chrono::steady_clock::now() < deadline) {
        if (is_blocked(child, blocked_in::pausing)) {
            paused_after_last = true;
            break;
        }
        pump(child, 1);
    }
    EXPECT_FALSE(paused_after_last) << "the last iteration is followed by a pause";
    run_result r = finish(child);
    span.end();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    std::vector<long> elapsed = check_series(r.err, 3, ping_answer.size(), span);
    if (elapsed.size() == 3) {
        EXPECT_GE(elapsed[0], 3);
        EXPECT_GE(elapsed[1], 8);  // the answers were held 3 and 8 ms
    }
    EXPECT_EQ(3, proxy.accepted_count());
}

TEST(ping, every_request_sends_the_upload_file_as_long_as_it_was_declared)
{
    // The file changes while the first answer is held. The Content-length
    // measured at the start holds for every request: a grown file is sent
    // that far and no further, a shrunk one is a failed upload (the series
    // runs on, and the run ends with status 1).
    const std::string body = generated_bytes(7000);
    const std::string header = "GET /up HTTP/1.0\r\nContent-length: 7000\r\nAccept: */*\r\n\r\n";
    struct change_case {
        const char* name;
        std::string new_contents;
        std::string second_body;  // what the second request carries
        int status;
        std::string message;
    };
    const change_case cases[] = {
        {"grown", body + "and 20 bytes more...", body, 0, ""},
        {"shrunk", body.substr(0, 3000), body.substr(0, 3000), 1, "client: ERROR: Cannot send file.\n"},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string f = dir.file("body", body);
        fake_proxy proxy({{read_request(), await_release(), send(ping_answer), close_connection()},
                          {read_request(header.size() + c.second_body.size()), send(ping_answer), close_connection()}});
        run_span span;
        child_process child = start_client(ping_args(proxy, {"-g", "2", "-I", "1", "-P", f, "/up"}));
        ASSERT_TRUE(proxy.wait_request(1));
        // Waiting for the answer, the client is past its last read of the file.
        ASSERT_TRUE(wait_until_blocked(child, blocked_in::reading));
        dir.file("body", c.new_contents);
        proxy.release();
        run_result r = finish(child);
        span.end();
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ("", r.out);
        std::string err = r.err;
        std::size_t at = c.message.empty() ? std::string::npos : err.find(c.message);
        if (!c.message.empty()) {
            ASSERT_NE(std::string::npos, at) << err;
            err.erase(at, c.message.size());
        }
        check_series(err, 2, ping_answer.size(), span);
        ASSERT_EQ(2, proxy.accepted_count());
        // The fake reads on until the client closes: bytes beyond these show.
        EXPECT_TRUE(header + body == proxy.received(1)) << "the first request differs";
        EXPECT_TRUE(header + c.second_body == proxy.received(2)) << "the second request differs";
    }
}

TEST(ping, the_proxy_name_is_looked_up_once_before_the_first_stamp)
{
    // A name of the test's own. Each lookup of it takes 1000 seconds by the
    // client's clocks (they jump, nothing waits), far more than the runner lets
    // a whole run take: a stamp taken before the lookup shows in the time.
    // Its address is 127.0.0.1, which the client checks with a lookup of both
    // families (the C library makes 127.0.0.1 of a hosts file's ::1): both
    // calls are the one lookup of the run.
    temp_dir dir;
    const std::string log = dir.name("lookups");
    const long lookup_seconds = 1000;
    fake_proxy proxy({answer(ping_answer)});
    run_options options;
    options.environment = with_preload_shim({"E2E_SHIM_NAME=proxy.test", "E2E_SHIM_ADDRESS=127.0.0.1",
                                             "E2E_SHIM_LOG=" + log,
                                             "E2E_SHIM_LOOKUP_SECONDS=" + std::to_string(lookup_seconds)});
    run_span span;
    run_result r = run_client({"-h", "proxy.test", "-p", proxy.port_text(), "-g", "3", "-I", "1", "/x"}, options);
    span.end();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("gethostbyname proxy.test\ngetaddrinfo proxy.test\n", file_bytes(log))
        << "the name is looked up once per run";
    // Every line is dated by the client's clock, which the lookup's two calls moved on.
    span.shift(2 * lookup_seconds);
    for (long ms : check_series(r.err, 3, ping_answer.size(), span))
        EXPECT_LT(ms, lookup_seconds * 1000) << "the lookup is part of a measured time";
    EXPECT_EQ(3, proxy.accepted_count());
}

TEST(ping, a_proxy_that_goes_away_ends_the_series_with_status_1)
{
    fake_proxy proxy({{read_request(), stop_listening(), send(ping_answer), close_connection()}});
    run_span span;
    run_result r = run_client(ping_args(proxy, {"-g", "3", "-I", "1", "/x"}));
    span.end();
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(2u, lines.size()) << r.err;
    check_timing_line(lines[0], 1, ping_answer.size(), span);
    EXPECT_EQ("client: ERROR: Cannot connect to 127.0.0.1:" + proxy.port_text() + ": Connection refused", lines[1]);
    EXPECT_EQ(1, proxy.accepted_count());
}

// ---------------------------------------------------------------------------
// Interrupts.

TEST(ping, an_interrupt_during_the_first_exchange_prints_no_summary)
{
    for (const char* count : {"0", "5", "x"}) {
        SCOPED_TRACE(std::string("-g ") + count);
        fake_proxy proxy({answer_after_release(ping_answer)});
        child_process child = start_client(ping_args(proxy, {"-g", count, "/x"}));
        ASSERT_TRUE(proxy.wait_request(1));
        ASSERT_TRUE(wait_until_blocked(child, blocked_in::reading));
        signal_child(child, SIGINT);
        // The fake holds the answer for longer than this: only the interrupt
        // can have ended the exchange.
        EXPECT_TRUE(proxy.wait_client_closed(1, interrupt_wait)) << "the interrupt did not end the exchange";
        run_result r = finish(child);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(0, r.signal);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("Interrupted.\n", r.err);
        EXPECT_EQ(1, proxy.accepted_count());
    }
}

TEST(ping, an_interrupt_while_the_third_exchange_waits_ends_an_endless_series)
{
    fake_proxy proxy({answer(ping_answer), answer(ping_answer), answer_after_release(ping_answer)});
    run_span span;
    child_process child = start_client(ping_args(proxy, {"-g", "0", "-I", "1", "/x"}));
    ASSERT_TRUE(proxy.wait_request(3));
    ASSERT_TRUE(wait_until_blocked(child, blocked_in::reading));
    signal_child(child, SIGINT);
    EXPECT_TRUE(proxy.wait_client_closed(3, interrupt_wait)) << "the interrupt did not end the exchange";
    run_result r = finish(child);
    span.end();
    expect_two_counted_then_interrupted(r, span);
    EXPECT_EQ(3, proxy.accepted_count());
}

TEST(ping, an_interrupt_during_a_pause_lets_the_next_exchange_run_in_full)
{
    // The third answer is held until "Interrupted." has appeared: the message
    // comes at once, and the exchange after it still reads the whole answer.
    fake_proxy proxy({answer(ping_answer), answer(ping_answer),
                      {read_request(), await_release(), send_generated(256 * 1024), close_connection()}});
    run_span span;
    child_process child = start_client(ping_args(proxy, {"-g", "0", "-I", "1", "/x"}));
    ASSERT_TRUE(wait_for_stderr(child, "[2]: "));
    ASSERT_TRUE(wait_until_blocked(child, blocked_in::pausing));
    ASSERT_EQ(2, proxy.accepted_count());
    signal_child(child, SIGINT);
    ASSERT_TRUE(wait_for_stderr(child, "Interrupted.\n"));
    ASSERT_TRUE(proxy.wait_request(3));
    proxy.release();
    run_result r = finish(child);
    span.end();
    expect_two_counted_then_interrupted(r, span);
    ASSERT_TRUE(proxy.wait_finished(3));
    connection_record third = proxy.connection(3);
    EXPECT_EQ(get_x, third.received);
    EXPECT_FALSE(third.step_failed) << third.failure;
    EXPECT_TRUE(third.closed_by_client);
    EXPECT_FALSE(third.client_reset) << "the client left part of the third answer unread";
    EXPECT_EQ(3, proxy.accepted_count());
}

TEST(ping, every_interrupt_is_reported)
{
    // A pause of a thousand seconds: only the interrupt can end it.
    fake_proxy proxy({answer(ping_answer), answer_after_release(ping_answer)});
    run_span span;
    child_process child = start_client(ping_args(proxy, {"-g", "x", "-I", "1000", "/x"}));
    ASSERT_TRUE(wait_for_stderr(child, "[1]: "));
    ASSERT_TRUE(wait_until_blocked(child, blocked_in::pausing));
    signal_child(child, SIGINT);
    ASSERT_TRUE(proxy.wait_request(2));
    ASSERT_TRUE(wait_until_blocked(child, blocked_in::reading));
    signal_child(child, SIGINT);
    EXPECT_TRUE(proxy.wait_client_closed(2, interrupt_wait)) << "the second interrupt did not end the exchange";
    run_result r = finish(child);
    span.end();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(4u, lines.size()) << r.err;
    long elapsed = check_timing_line(lines[0], 1, ping_answer.size(), span);
    EXPECT_EQ("Interrupted.", lines[1]);
    EXPECT_EQ("Interrupted.", lines[2]);
    check_summary(lines[3], {elapsed});
    EXPECT_EQ(2, proxy.accepted_count());
}

TEST(ping, an_interrupt_while_a_line_is_written_keeps_the_line_and_cuts_the_pause_short)
{
    // Standard error is a pipe kept full, so the client blocks writing its
    // first timing line: past the stop test, before a pause of a thousand
    // seconds. The interrupt comes there, and its handler blocks writing its
    // message in turn, having cut the line's write short. The message goes
    // out first; the line is written whole after it, and the summary counts
    // the iteration.
    const std::size_t message_length = std::string("Interrupted.\n").size();
    full_pipe err;
    fake_proxy proxy({answer(ping_answer)});
    run_options options;
    options.stderr_fd = err.write_end;
    run_span span;
    child_process child = start_client(ping_args(proxy, {"-g", "2", "-I", "1000", "/x"}), options);
    err.client_started();
    ASSERT_TRUE(wait_until_blocked(child, blocked_in::writing_stderr));
    signal_child(child, SIGINT);
    ASSERT_TRUE(wait_until_writing(child, 2, message_length)) << "the handler's message is not on its way";
    read_stderr_from(child, err.take_read_end());
    ASSERT_TRUE(wait_for_stderr(child, "Interrupted.\n"));
    // The next exchange runs in full, as after an interrupt during the pause.
    if (!proxy.wait_request(2, interrupt_wait)) {
        ADD_FAILURE() << "the interrupt did not cut the pause short";
        signal_child(child, SIGKILL);
    }
    run_result r = finish(child);
    span.end();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    ASSERT_EQ(std::string(err.filled, '.'), r.err.substr(0, err.filled));
    std::vector<std::string> lines = lines_of(r.err.substr(err.filled));
    ASSERT_EQ(3u, lines.size()) << r.err.substr(err.filled);
    EXPECT_EQ("Interrupted.", lines[0]);
    long elapsed = check_timing_line(lines[1], 1, ping_answer.size(), span);
    check_summary(lines[2], {elapsed});
    EXPECT_EQ(2, proxy.accepted_count());
}

TEST(ping, one_interrupt_ends_an_upload_at_once)
{
    // The fake takes the header and then nothing more, so the client sits in
    // the write of a body far larger than the socket buffers hold.
    temp_dir dir;
    huge_upload upload = make_huge_upload(dir);
    ASSERT_FALSE(upload.path.empty());
    fake_proxy proxy({{read_request(upload.header.size()), await_release_unread(), await_close()}});
    run_options options;
    options.limit = interrupt_wait;  // shorter than the fake's own wait for a release
    child_process child = start_client(ping_args(proxy, {"-g", "0", "-P", upload.path, "/up"}), options);
    ASSERT_TRUE(proxy.wait_request(1));
    ASSERT_TRUE(wait_until_blocked(child, blocked_in::writing));
    signal_child(child, SIGINT);
    // Neither reported as a failed upload nor followed by a wait for the answer.
    run_result r = finish(child);
    proxy.release();
    EXPECT_FALSE(r.timed_out) << "one interrupt did not end the exchange";
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Interrupted.\n", r.err);
    EXPECT_TRUE(proxy.wait_client_closed(1));
    EXPECT_EQ(1, proxy.accepted_count());
}

TEST(ping, an_ignored_interrupt_stays_ignored)
{
    fake_proxy proxy({answer_after_release(ping_answer), answer(ping_answer)});
    run_options options;
    options.ignore_sigint = true;
    run_span span;
    child_process child = start_client(ping_args(proxy, {"-g", "2", "-I", "1", "/x"}), options);
    ASSERT_TRUE(proxy.wait_request(1));
    ASSERT_TRUE(wait_until_blocked(child, blocked_in::reading));
    signal_child(child, SIGINT);
    proxy.release();
    ASSERT_TRUE(wait_for_stderr(child, "[1]: "));
    ASSERT_TRUE(wait_until_blocked(child, blocked_in::pausing));
    signal_child(child, SIGINT);
    run_result r = finish(child);
    span.end();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ("", r.out);
    check_series(r.err, 2, ping_answer.size(), span);
    EXPECT_EQ(2, proxy.accepted_count());
}

// ---------------------------------------------------------------------------
// --keep-going and --interval.

// The value of field `name` on a --json line, as written, quotes stripped;
// enough for its flat objects (this file reads no string with a comma).
std::string json_field(const std::string& line, const std::string& name)
{
    std::size_t at = line.find("\"" + name + "\":");
    if (at == std::string::npos)
        return "";
    at += name.size() + 3;
    std::string value = line.substr(at, line.find_first_of(",}", at) - at);
    return value.size() >= 2 && value.front() == '"' ? value.substr(1, value.size() - 2) : value;
}

// A failed attempt's line: the date, time and number as on a timing line
// (dated within the run), then what failed.
void check_failure_line(const std::string& line, int attempt, const std::string& failure, const run_span& span)
{
    SCOPED_TRACE("failure line: " + line);
    std::tm when{};  // read as written, not converted
    int number = 0, used = 0;
    int fields = std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d [%d]: failed: %n", &when.tm_year, &when.tm_mon,
                             &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec, &number, &used);
    ASSERT_EQ(7, fields);
    char rewritten[64];
    std::snprintf(rewritten, sizeof rewritten, "%d-%02d-%02d %02d:%02d:%02d [%d]: failed: ", when.tm_year, when.tm_mon,
                  when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec, number);
    EXPECT_EQ(rewritten, line.substr(0, used)) << "a field is not in its form";
    expect_dated_within(line, span);
    EXPECT_EQ(attempt, number);
    EXPECT_EQ(failure, line.substr(used));
}

TEST(ping, keep_going_reports_each_failure_in_its_place_and_goes_on)
{
    const std::string part = ping_answer.substr(0, 1000);
    // A bound that only the held answer runs out, however slow a loaded
    // machine is to send the others.
    const std::string timeout_text = "Timed out after 2.000 s waiting for the answer from 127.0.0.1:";
    // Until the fourth answer the proxy answers, resets, holds an answer past
    // the time-out; then it goes away, and after the refused fifth attempt
    // another one takes its port.
    auto first = std::make_unique<fake_proxy>(std::vector<connection_script>{
        slow_answer(3),
        {read_request(), send(part), await_acknowledged(), reset()},
        {read_request(), await_close()},
        {read_request(), delay(3), send(ping_answer), stop_listening(), close_connection()}});
    const int port = first->port();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    run_span span;
    child_process child = start_client({"-h", "127.0.0.1", "-p", std::to_string(port), "-g", "6", "--interval=1",
                                        "--timeout=2", "--keep-going", "/x"});
    // The client is held still in the pause after the refusal while the
    // second proxy takes the port, so the sixth attempt finds it whatever
    // the machine's load; the pause then runs on where it stopped.
    ASSERT_TRUE(wait_for_stderr(child, "[5]: failed: ")) << child.err;
    signal_child(child, SIGSTOP);
    ASSERT_TRUE(wait_until_stopped(child));
    ASSERT_EQ(4, first->accepted_count());
    first.reset();
    fake_proxy second({slow_answer(3)}, port);
    ASSERT_TRUE(second.listening_ok());
    signal_child(child, SIGCONT);
    run_result r = finish(child);
    span.end();

    EXPECT_EQ(0, r.status) << "three answers came";
    EXPECT_EQ("", r.out);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(8u, lines.size()) << r.err;
    std::vector<long> elapsed = {check_timing_line(lines[0], 1, ping_answer.size(), span)};
    check_failure_line(lines[1], 2, "read: Connection reset by peer", span);
    check_failure_line(lines[2], 3, timeout_text + std::to_string(port), span);
    elapsed.push_back(check_timing_line(lines[3], 4, ping_answer.size(), span));
    check_failure_line(lines[4], 5, "Cannot connect to " + where + ": Connection refused", span);
    elapsed.push_back(check_timing_line(lines[5], 6, ping_answer.size(), span));
    // The summary covers the three answers only.
    check_summary(lines[6], elapsed);
    EXPECT_EQ("6 attempts, 3 failed, 50.0% loss", lines[7]);
    EXPECT_EQ(1, second.accepted_count());
}

TEST(ping, keep_going_without_any_answer_ends_with_status_1)
{
    // Nothing listens: no summary (there is nothing to sum up), the loss line, status 1.
    const std::string port = std::to_string(unused_port());
    run_span span;
    run_result r = run_client({"-h", "127.0.0.1", "-p", port, "-g", "3", "--interval=0", "--keep-going", "/x"});
    span.end();
    EXPECT_EQ(1, r.status);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(4u, lines.size()) << r.err;
    for (int i = 0; i < 3; i++)
        check_failure_line(lines[i], i + 1, "Cannot connect to 127.0.0.1:" + port + ": Connection refused", span);
    EXPECT_EQ("3 attempts, 3 failed, 100.0% loss", lines[3]);
}

TEST(ping, an_attempt_that_fails_before_connecting_took_no_time_and_is_paced_all_the_same)
{
    // The proxy's name cannot be resolved, so every attempt fails before the
    // stamp that is taken right before connecting: it has no start of its
    // own. It took no time, and the pause after it is the whole interval, a
    // thousand seconds that only the interrupt ends.
    const std::vector<std::vector<std::string>> paces = {{"-I", "1000"}, {"--interval=1000"}};
    for (const auto& pace : paces) {
        SCOPED_TRACE(pace[0]);
        run_span span;
        child_process child = start_client(std::vector<std::string>{"-h", unresolvable_name(), "-g", "3"} + pace +
                                           std::vector<std::string>{"--keep-going", "--json", "/x"});
        ASSERT_TRUE(wait_for_stderr(child, "[1]: failed: "));
        EXPECT_TRUE(wait_until_blocked(child, blocked_in::pausing)) << "no pause after the failed attempt";
        signal_child(child, SIGINT);
        run_result r = finish(child);
        span.end();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(1, r.status) << "no attempt succeeded";
        std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(3u, lines.size()) << r.err;
        check_failure_line(lines[0], 1, "Cannot connect to " + unresolvable_name() + ":3128: Host unknown.", span);
        EXPECT_EQ("Interrupted.", lines[1]);
        EXPECT_EQ("1 attempts, 1 failed, 100.0% loss", lines[2]);
        // The JSON line says the same in numbers: no connect, no time.
        std::vector<std::string> objects = lines_of(r.out);
        ASSERT_EQ(2u, objects.size()) << r.out;
        EXPECT_EQ("false", json_field(objects[0], "ok")) << objects[0];
        EXPECT_EQ("null", json_field(objects[0], "connect_us")) << objects[0];
        EXPECT_EQ("0", json_field(objects[0], "total_us")) << objects[0];
    }
}

TEST(ping, an_interrupt_ends_a_keep_going_series_as_designed)
{
    fake_proxy proxy({answer(ping_answer), answer_after_release(ping_answer)});
    run_span span;
    child_process child = start_client(ping_args(proxy, {"-g", "0", "--interval=0", "--keep-going", "/x"}));
    ASSERT_TRUE(proxy.wait_request(2));
    ASSERT_TRUE(wait_until_blocked(child, blocked_in::reading));
    signal_child(child, SIGINT);
    EXPECT_TRUE(proxy.wait_client_closed(2, interrupt_wait));
    run_result r = finish(child);
    span.end();
    // The interrupted exchange is no failure, and not an attempt.
    EXPECT_EQ(0, r.status);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(4u, lines.size()) << r.err;
    long elapsed = check_timing_line(lines[0], 1, ping_answer.size(), span);
    EXPECT_EQ("Interrupted.", lines[1]);
    check_summary(lines[2], {elapsed});
    EXPECT_EQ("1 attempts, 0 failed, 0.0% loss", lines[3]);
}

// The client's own system calls, from strace: every socket, connect, timer
// setting and pause with the time it began (seconds of the wall clock) and,
// for a pause, its length; for a timer, the deadline it was set to
// (nanoseconds of the monotonic clock).
struct traced_call {
    std::string name;
    double at;
    long long pause_us = -1;
    long long deadline_ns = -1;
};

std::vector<traced_call> traced_calls(const std::string& path)
{
    std::vector<traced_call> calls;
    std::istringstream in(file_bytes(path));
    for (std::string line; std::getline(in, line);) {
        double at = 0;
        char name[32] = "";
        if (std::sscanf(line.c_str(), "%lf %31[a-z0-9_](", &at, name) != 2)
            continue;
        // Only a connection's socket begins an attempt: with --json one more
        // (a datagram socket) keeps the kernel's receive stamps on for the run.
        if (std::string(name) == "socket" && line.find("SOCK_STREAM") == std::string::npos)
            continue;
        traced_call call = {name, at};
        long long sec = 0, fraction = 0;
        std::size_t value_at = line.find("it_value={tv_sec=");
        std::size_t time_at = line.find("{tv_sec=");
        if (value_at != std::string::npos) {
            if (std::sscanf(line.c_str() + value_at, "it_value={tv_sec=%lld, tv_nsec=%lld}", &sec, &fraction) == 2)
                call.deadline_ns = sec * 1000000000 + fraction;
        } else if (time_at != std::string::npos) {
            if (std::sscanf(line.c_str() + time_at, "{tv_sec=%lld, tv_usec=%lld}", &sec, &fraction) == 2)
                call.pause_us = sec * 1000000 + fraction;
            else if (std::sscanf(line.c_str() + time_at, "{tv_sec=%lld, tv_nsec=%lld}", &sec, &fraction) == 2)
                call.pause_us = sec * 1000000 + fraction / 1000;
        }
        calls.push_back(call);
    }
    return calls;
}

// The calls grouped by attempt: each begins with its socket.
std::vector<std::vector<traced_call>> traced_attempts(const std::string& path)
{
    std::vector<std::vector<traced_call>> attempts;
    for (const traced_call& call : traced_calls(path)) {
        if (call.name == "socket")
            attempts.emplace_back();
        if (!attempts.empty())
            attempts.back().push_back(call);
    }
    return attempts;
}

// The client under strace, its calls into `output`, stamped.
run_options traced_by(const std::string& strace, const std::string& output)
{
    return under_strace({}, strace, {"-ttt", "-e", "trace=socket,connect,select,pselect6,poll,ppoll,timerfd_settime"},
                        output);
}

// The wall clock less the monotonic clock, in seconds, read as closely
// together as this machine allows: of many tries, the one whose two readings
// of the monotonic clock around the wall clock's came nearest each other (a
// loaded machine may stop the test between two readings, never in all).
double wall_less_monotonic()
{
    double best_gap = 1e9, offset = 0;
    for (int i = 0; i < 200; i++) {
        timespec before{}, wall{}, after{};
        clock_gettime(CLOCK_MONOTONIC, &before);
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &after);
        double b = before.tv_sec + before.tv_nsec * 1e-9, a = after.tv_sec + after.tv_nsec * 1e-9;
        if (a - b < best_gap) {
            best_gap = a - b;
            offset = wall.tv_sec + wall.tv_nsec * 1e-9 - (a + b) / 2;
        }
    }
    return offset;
}

// The start stamp of each exchange of a --json series, in seconds of the
// wall clock: its end less its time, both to the microsecond.
std::vector<double> json_starts(const std::string& out)
{
    std::vector<double> starts;
    for (const std::string& line : lines_of(out))
        if (!json_field(line, "seq").empty())
            starts.push_back((utc_microseconds(json_field(line, "time")) - std::stoll(json_field(line, "total_us"))) *
                             1e-6);
    return starts;
}

TEST(ping, an_interval_keeps_to_a_schedule_from_the_first_start_to_the_microsecond)
{
    std::string strace = usable_strace();
    if (strace.empty())
        GTEST_SKIP() << "strace cannot follow the client here";
    // A pace of 100.125 ms, whose microseconds matter. Attempts 2 and 4 take
    // 150 ms, past their periods, so 3 and 5 start at once and the schedule
    // begins again from each of their starts; 1, 3, 5 and 6 are quick, and
    // each is followed by a wait for the next start due; none follows 7.
    const long long interval_us = 100125;
    fake_proxy proxy(
        {answer(ping_answer), slow_answer(150), answer(ping_answer), slow_answer(150), answer(ping_answer)});
    temp_dir dir;
    run_options traced = traced_by(strace, dir.name("calls"));
    double offset_before = wall_less_monotonic();
    run_result r = run_client(ping_args(proxy, {"-g", "7", "--interval=0.100125", "--json", "/x"}), traced);
    double offset_after = wall_less_monotonic();
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<double> starts = json_starts(r.out);
    ASSERT_EQ(7u, starts.size()) << r.out;

    // socket, connect, and where a wait follows, the timer's setting and the
    // wait on it, in that order. The deadlines are the timer's own.
    std::vector<std::vector<traced_call>> attempts = traced_attempts(dir.name("calls"));
    ASSERT_EQ(7u, attempts.size()) << file_bytes(dir.name("calls"));
    const bool waits[] = {true, false, true, false, true, true, false};
    std::vector<long long> deadline_ns(7, -1);  // of the wait after attempt i + 1
    for (std::size_t i = 0; i < attempts.size(); i++) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        const std::vector<traced_call>& a = attempts[i];
        ASSERT_EQ(waits[i] ? 4u : 2u, a.size()) << file_bytes(dir.name("calls"));
        EXPECT_EQ("connect", a[1].name);
        if (!waits[i])
            continue;
        EXPECT_EQ("timerfd_settime", a[2].name);
        EXPECT_EQ("ppoll", a[3].name);
        deadline_ns[i] = a[2].deadline_ns;
        ASSERT_LT(0, deadline_ns[i]) << "no deadline read";
    }
    // On the monotonic clock alone: from the sixth start to the seventh
    // exactly one interval, to the nanosecond.
    EXPECT_EQ(interval_us * 1000, deadline_ns[5] - deadline_ns[4]);

    // The schedule begins at the start stamp of attempts 1, 3 and 5 (read
    // back from their JSON lines, to the microsecond): the next start is due
    // one interval after it. Only a change of the two clocks' difference
    // during the run (a clock set or slewed) and the microseconds of the
    // readings widen the margin; no load can move it.
    double margin = std::fabs(offset_after - offset_before) + 30e-6;
    double interval = interval_us * 1e-6;
    auto wall_of = [&](long long ns) { return ns * 1e-9 + offset_before; };
    for (std::size_t i : {0u, 2u, 4u}) {
        EXPECT_NEAR(starts[i] + interval, wall_of(deadline_ns[i]), margin) << "after attempt " << i + 1;
    }
    // No attempt begins before the start due.
    for (std::size_t i : {0u, 2u, 4u, 5u}) {
        EXPECT_LE(wall_of(deadline_ns[i]) - margin, attempts[i + 1][0].at) << "attempt " << i + 2 << " began early";
    }

    // Back to back: no wait at all.
    run_result b = run_client(ping_args(proxy, {"-g", "3", "--interval=0", "/x"}), traced);
    EXPECT_EQ(0, b.status) << b.err;
    for (const traced_call& call : traced_calls(dir.name("calls")))
        EXPECT_TRUE(call.name == "socket" || call.name == "connect") << call.name;
}

}  // namespace
}  // namespace e2e
