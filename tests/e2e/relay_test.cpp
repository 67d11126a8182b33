// SPDX-License-Identifier: MIT
// The answer's way to standard output, end to end: the real binary against the
// fake proxy on 127.0.0.1, with standard output of every kind the relay tells
// apart, whole answers and answers cut by a reset, counting only, interrupts,
// standard outputs that fail, and answers that stop until --timeout ends them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "traced_waits.h"

namespace {

using namespace e2e;

// Ample for answers of megabytes under the sanitizers, on two CPUs.
constexpr std::chrono::milliseconds wait_limit = 60s;

// Larger than every pipe and socket buffer on the way, and of an odd size so
// that no chunk boundary lines up with the end.
constexpr std::size_t body_size = 6 * 1024 * 1024 + 4097;
// Where the fake resets: well inside the answer, off every power of two.
constexpr std::size_t reset_point = 3 * 1024 * 1024 + 1234;

// What a reset in the middle of the answer leaves on standard error.
const std::string read_reset = "client: ERROR: read: Connection reset by peer\n";

// A status line and headers, then pattern_bytes(size).
std::string answer_of(std::size_t size)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(size) + "\r\n\r\n" + pattern_bytes(size);
}

const std::string& whole_answer()
{
    static const std::string answer = answer_of(body_size);
    return answer;
}

// An answer that no standard output and socket buffers hold at once, so the
// client must wait for room on a standard output that nobody reads. (A pipe
// fed by splice from TCP holds up to a 32 KiB fragment in each of its slots:
// several megabytes for the client's 1 MiB pipe.)
const std::string& flood_answer()
{
    static const std::string answer = answer_of(48u << 20);
    return answer;
}

void expect_bytes(const std::string& expected, const std::string& actual)
{
    EXPECT_EQ(expected.size(), actual.size());
    EXPECT_EQ(checksum(expected), checksum(actual))
        << "first difference at byte " << first_difference(expected, actual);
}

// Arguments that point the client at the fake, then extra, then a URL.
std::vector<std::string> client_args(const fake_proxy& proxy, const std::vector<std::string>& extra)
{
    return via(proxy) + extra + std::vector<std::string>{"http://origin.test/answer"};
}

// The fake's script for one answer: all of it (or its first reset_after
// bytes, then a reset once the client's end holds them), lasting at least
// min_span_ms after the sending.
connection_script answer_script(const std::string& answer, std::size_t reset_after, std::size_t min_span_ms = 0)
{
    connection_script script = {read_request(), send(reset_after ? answer.substr(0, reset_after) : answer)};
    if (min_span_ms)
        script.push_back(delay(min_span_ms));
    if (reset_after) {
        script.push_back(await_acknowledged());
        script.push_back(reset());
    } else {
        script.push_back(close_connection());
    }
    return script;
}

// The timing lines of ping mode: the iteration, its milliseconds and the
// bytes they stand for (throughput times milliseconds).
struct timing_line {
    long long iteration;
    long long ms;
    long long bytes;
};

std::vector<timing_line> timing_lines(const std::string& err)
{
    std::vector<timing_line> lines;
    std::istringstream in(err);
    std::string text;
    while (std::getline(in, text)) {
        long long iteration, seconds, thousandths;
        double throughput;
        int end = -1;
        if (sscanf(text.c_str(), "%*d-%*d-%*d %*d:%*d:%*d [%lld]: %lld.%3lld secs, %lf KB/s%n", &iteration, &seconds,
                   &thousandths, &throughput, &end) != 4 ||
            end != static_cast<int>(text.size()))
            continue;
        long long ms = seconds * 1000 + thousandths;
        lines.push_back({iteration, ms, std::llround(throughput * static_cast<double>(ms))});
    }
    return lines;
}

enum class out_kind { pipe, file, append_file, file_at_offset, null_device, terminal, socket, full_device, closed_pipe };

// A standard output for the child, the test's way to see what reached it,
// and what stood in front of the answer there before the run.
struct standard_output {
    int child_fd = -1;
    int reader_fd = -1;
    std::string file;          // read back after the run
    std::string before;        // bytes in front of the answer
    off_t start_offset = 0;    // the file position the child inherits
    bool observable = true;    // /dev/null keeps nothing to compare

    standard_output() = default;
    standard_output(const standard_output&) = delete;
    standard_output& operator=(const standard_output&) = delete;
    ~standard_output()
    {
        for (int fd : {child_fd, reader_fd})
            if (fd >= 0)
                close(fd);
    }
    // The parent's copy of the child's end must go, or the reader never sees the end.
    void release_child_end()
    {
        if (file.empty() && child_fd >= 0) {
            close(child_fd);
            child_fd = -1;
        }
    }
    std::string received(const run_result& run) const { return file.empty() ? run.out : file_bytes(file); }
};

// Starts the client with the prepared standard output; the runner takes the
// reader's end, and the test's copy of the child's end goes.
child_process start_relay(const std::vector<std::string>& args, standard_output& out, run_options options = {})
{
    options.stdout_fd = out.child_fd;
    options.stdout_reader = out.reader_fd;
    options.limit = wait_limit;
    child_process child = start_client(args, options);
    out.reader_fd = -1;  // the runner reads and closes it
    out.release_child_end();
    return child;
}

// The same, but the runner does not read standard output: the test reads it
// itself, or lets expect_whole_flood_once_read() do it, so that the client
// soon waits for room there.
child_process start_relay_unread(const std::vector<std::string>& args, standard_output& out)
{
    run_options options;
    options.stdout_fd = out.child_fd;
    options.limit = wait_limit;
    child_process child = start_client(args, options);
    out.release_child_end();
    return child;
}

// Lets the runner read standard output from now on, and checks that the
// whole flood_answer() arrives, with status 0 and `err` on standard error.
void expect_whole_flood_once_read(child_process& child, standard_output& out, const std::string& err)
{
    read_stdout_from(child, out.reader_fd);
    out.reader_fd = -1;
    run_result run = finish(child);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(err, run.err);
    expect_bytes(flood_answer(), run.out);
}

bool open_terminal(standard_output* out)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0 || ptsname_r(master, name, sizeof name) != 0)
        return false;
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw;
    if (slave < 0 || tcgetattr(slave, &raw) < 0)
        return false;
    cfmakeraw(&raw);  // no CR inserted before LF: the bytes arrive as written
    if (tcsetattr(slave, TCSANOW, &raw) < 0)
        return false;
    out->child_fd = slave;
    out->reader_fd = master;
    return true;
}

void prepare(out_kind kind, const temp_dir& dir, standard_output* out)
{
    int fds[2];
    switch (kind) {
    case out_kind::pipe:
    case out_kind::closed_pipe:
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        out->child_fd = fds[1];
        out->reader_fd = fds[0];
        if (kind == out_kind::closed_pipe) {
            close(out->reader_fd);
            out->reader_fd = -1;
        }
        break;
    case out_kind::socket:
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        out->child_fd = fds[1];
        out->reader_fd = fds[0];
        break;
    case out_kind::terminal:
        ASSERT_TRUE(open_terminal(out));
        break;
    case out_kind::null_device:
    case out_kind::full_device:
        out->child_fd = open(kind == out_kind::null_device ? "/dev/null" : "/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(out->child_fd, 0);
        out->observable = false;
        break;
    case out_kind::file:
        out->file = dir.name("out");
        out->child_fd = open(out->file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out->child_fd, 0);
        break;
    case out_kind::append_file: {
        out->file = dir.name("log");
        out->before = "an earlier line of the log\n";
        std::ofstream(out->file, std::ios::binary) << out->before;
        out->child_fd = open(out->file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(out->child_fd, 0);
        // The position says nothing for appends: the end is where bytes go.
        out->start_offset = static_cast<off_t>(out->before.size());
        break;
    }
    case out_kind::file_at_offset: {
        // Opened without truncation and moved into old contents, which the
        // answer overwrites from there on (and is longer than).
        out->file = dir.name("patched");
        out->before = std::string(70000, 'a');
        std::ofstream(out->file, std::ios::binary) << out->before << std::string(70000, 'b');
        out->child_fd = open(out->file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(out->child_fd, 0);
        out->start_offset = static_cast<off_t>(out->before.size());
        ASSERT_EQ(out->start_offset, lseek(out->child_fd, out->start_offset, SEEK_SET));
        break;
    }
    }
}

// ------------------------------------------------------------------ printed answers

struct printed_case {
    const char* name;
    out_kind kind;
    std::size_t reset_after;  // 0: the fake sends all and closes
};

const printed_case printed_cases[] = {
    {"pipe", out_kind::pipe, 0},
    {"pipe, reset midway", out_kind::pipe, reset_point},
    {"regular file", out_kind::file, 0},
    {"regular file, reset midway", out_kind::file, reset_point},
    {"file opened for appending", out_kind::append_file, 0},
    {"file opened for appending, reset midway", out_kind::append_file, reset_point},
    {"file at a non-zero offset", out_kind::file_at_offset, 0},
    {"terminal", out_kind::terminal, 0},
    {"terminal, reset midway", out_kind::terminal, reset_point},
    {"socket", out_kind::socket, 0},
    {"/dev/null", out_kind::null_device, 0},
    {"/dev/null, reset midway", out_kind::null_device, reset_point},
};

TEST(relay, every_byte_reaches_each_kind_of_standard_output_in_order)
{
    for (const printed_case& c : printed_cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        standard_output out;
        prepare(c.kind, dir, &out);
        fake_proxy proxy({answer_script(whole_answer(), c.reset_after)}, 0, wait_limit);
        ASSERT_TRUE(proxy.listening_ok());

        child_process child = start_relay(client_args(proxy, {}), out);
        run_result run = finish(child);

        EXPECT_FALSE(run.timed_out);
        // A cut answer is all there up to the cut, and never passes for a whole one.
        EXPECT_EQ(c.reset_after ? 1 : 0, run.status);
        EXPECT_EQ(c.reset_after ? read_reset : "", run.err);
        std::string delivered = whole_answer().substr(0, c.reset_after ? c.reset_after : std::string::npos);
        if (out.observable) {
            expect_bytes(out.before + delivered, out.received(run));
        }
        if (!out.file.empty()) {  // the file position moved on past the answer, as after write(2)
            EXPECT_EQ(out.start_offset + static_cast<off_t>(delivered.size()), lseek(out.child_fd, 0, SEEK_CUR));
        }
        ASSERT_TRUE(proxy.wait_finished(1, wait_limit));
        connection_record log = proxy.connection(1);
        EXPECT_EQ("", log.failure);
        EXPECT_EQ(delivered.size(), log.sent);  // every byte of the script was sent
        if (!c.reset_after) {  // it read to the end before closing: nothing left unread
            EXPECT_TRUE(log.closed_by_client && !log.client_reset);
        }
    }
}

// ------------------------------------------------------------------ counted answers

struct counted_case {
    const char* name;
    std::vector<std::string> args;
    std::size_t reset_after;
    int timing_lines;  // ping mode: one per iteration, each with the whole count
    bool refuse_msg_trunc = false;  // as a kernel that will not discard unread bytes
};

const counted_case counted_cases[] = {
    {"-s", {"-s"}, 0, 0},
    {"-s, reset midway", {"-s"}, reset_point, 0},
    {"ping, one iteration", {"-g", "1"}, 0, 1},
    {"ping, two iterations count apart", {"-g", "2", "-I", "1"}, 0, 2},
    {"ping, reset midway", {"-g", "1"}, reset_point, 1},
    {"-s, MSG_TRUNC refused", {"-s"}, 0, 0, true},
    {"ping, MSG_TRUNC refused", {"-g", "1"}, 0, 1, true},
    {"ping, every answer reset midway: the series runs on", {"-g", "2", "-I", "1"}, reset_point, 2},
};

TEST(relay, counted_answers_are_counted_whole_and_print_nothing)
{
    for (const counted_case& c : counted_cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        standard_output out;
        prepare(out_kind::pipe, dir, &out);
        // Long enough that the elapsed time is never 0 ms, so bytes per
        // millisecond gives the count back.
        fake_proxy proxy({answer_script(whole_answer(), c.reset_after, 3)}, 0, wait_limit);
        ASSERT_TRUE(proxy.listening_ok());

        run_options options;
        if (c.refuse_msg_trunc)
            options.environment = with_preload_shim({"E2E_SHIM_REFUSE_MSG_TRUNC=1"});
        child_process child = start_relay(client_args(proxy, c.args), out, options);
        run_result run = finish(child);

        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(c.reset_after ? 1 : 0, run.status);
        EXPECT_EQ("", run.out);
        std::size_t delivered = c.reset_after ? c.reset_after : whole_answer().size();
        std::vector<timing_line> lines = timing_lines(run.err);
        ASSERT_EQ(static_cast<std::size_t>(c.timing_lines), lines.size()) << run.err;
        for (std::size_t i = 0; i < lines.size(); i++) {
            EXPECT_EQ(static_cast<long long>(i + 1), lines[i].iteration);
            EXPECT_GE(lines[i].ms, 3);
            EXPECT_EQ(static_cast<long long>(delivered), lines[i].bytes) << run.err;
        }
        // Each cut answer says so, once; nothing else is said.
        std::string reports;
        for (int n = 0; c.reset_after && n < std::max(c.timing_lines, 1); n++)
            reports += read_reset;
        std::string without_timing;
        std::istringstream err_lines(run.err);
        for (std::string line; std::getline(err_lines, line);)
            if (line.find(" secs, ") == std::string::npos && line.find(" requests, round-trip") == std::string::npos)
                without_timing += line + "\n";
        EXPECT_EQ(reports, without_timing) << run.err;
        if (c.timing_lines > 0) {
            EXPECT_NE(std::string::npos, run.err.find(std::to_string(c.timing_lines) + " requests, round-trip"));
        }
        for (int n = 1; n <= std::max(c.timing_lines, 1); n++) {
            ASSERT_TRUE(proxy.wait_finished(n, wait_limit));
            connection_record log = proxy.connection(n);
            EXPECT_EQ(delivered, log.sent);
            if (!c.reset_after) {
                EXPECT_TRUE(log.closed_by_client && !log.client_reset);
            }
        }
    }
}

// ------------------------------------------------------------------ interrupts

struct interrupt_case {
    const char* name;
    bool held;  // the answer stops coming and the client waits; else it keeps flowing
};

const interrupt_case interrupt_cases[] = {
    {"while the answer is held back", true},
    {"while the answer is flowing", false},
};

// An endless series: the first exchange is counted; an interrupt during the
// second ends that one quietly, uncounted, and the series with status 0.
TEST(relay, interrupt_in_ping_mode_ends_the_exchange_quietly)
{
    for (const interrupt_case& c : interrupt_cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        standard_output out;
        prepare(out_kind::pipe, dir, &out);
        connection_script first = answer_script(whole_answer(), 0, 3);
        // Held: part of the answer, then the connection stays open until the
        // client closes it. Flowing: far more than the client reads before the interrupt.
        connection_script second =
            c.held ? connection_script{read_request(), send(whole_answer().substr(0, reset_point)), await_close()}
                   : connection_script{read_request(), send_repeated(pattern_bytes(1 << 20), std::size_t{256} << 20),
                                       close_connection()};
        fake_proxy proxy({first, second}, 0, wait_limit);
        ASSERT_TRUE(proxy.listening_ok());

        child_process child = start_relay(client_args(proxy, {"-g", "0", "-I", "1"}), out);
        if (c.held) {
            ASSERT_TRUE(proxy.wait_steps(2, 2, wait_limit));  // all of the part sent
            // Asleep in the read, as an operator's ^C would find it.
            ASSERT_TRUE(wait_until_blocked(child, blocked_in::reading, wait_limit));
        } else {
            ASSERT_TRUE(proxy.wait_sent(2, std::size_t{8} << 20, wait_limit));
        }
        signal_child(child, SIGINT);
        run_result run = finish(child);

        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(0, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_NE(std::string::npos, run.err.find("Interrupted.\n"));
        std::vector<timing_line> lines = timing_lines(run.err);
        ASSERT_EQ(1u, lines.size()) << run.err;
        EXPECT_EQ(static_cast<long long>(whole_answer().size()), lines[0].bytes) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("\n1 requests, round-trip")) << run.err;
        // The client closed the interrupted connection rather than waiting on.
        ASSERT_TRUE(proxy.wait_finished(2, wait_limit));
        if (c.held) {
            EXPECT_TRUE(proxy.connection(2).closed_by_client);
        }
    }
}

// ------------------------------------------------------------------ interrupted writes

// With an upload file the client handles SIGPIPE, so a SIGPIPE sent from
// outside while its splice waits for room in the standard output pipe cuts
// that call short, with nothing moved. The call is made again.
TEST(relay, a_signal_while_the_standard_output_pipe_is_full_does_not_cut_the_answer)
{
    temp_dir dir;
    standard_output out;
    prepare(out_kind::pipe, dir, &out);
    std::string body = dir.file("body", "a small upload\n");
    fake_proxy proxy({answer_script(flood_answer(), 0)}, 0, wait_limit);
    ASSERT_TRUE(proxy.listening_ok());

    child_process child = start_relay_unread(client_args(proxy, {"-P", body}), out);
    ASSERT_TRUE(wait_until_blocked(child, blocked_in::writing_stdout, wait_limit));
    signal_child(child, SIGPIPE);
    ASSERT_TRUE(wait_for_stderr(child, "SIGPIPE received.\n", wait_limit));
    expect_whole_flood_once_read(child, out, "SIGPIPE received.\n");
}

// ------------------------------------------------------------------ non-blocking standard output

// Some parents hand over a standard output in non-blocking mode, where a
// write fails with EAGAIN once it is full. Nothing reads it until the client
// waits for room; on each output path it then goes on to the end.
TEST(relay, a_full_non_blocking_standard_output_is_waited_for)
{
    struct non_blocking_case {
        const char* name;
        out_kind kind;
    };
    const non_blocking_case cases[] = {
        {"pipe (splice from the socket)", out_kind::pipe},
        {"socket (through the private pipe)", out_kind::socket},
        {"terminal (through the buffer)", out_kind::terminal},
    };
    for (const non_blocking_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        standard_output out;
        prepare(c.kind, dir, &out);
        ASSERT_EQ(0, fcntl(out.child_fd, F_SETFL, fcntl(out.child_fd, F_GETFL) | O_NONBLOCK));
        fake_proxy proxy({answer_script(flood_answer(), 0)}, 0, wait_limit);
        ASSERT_TRUE(proxy.listening_ok());

        child_process child = start_relay_unread(client_args(proxy, {}), out);
        EXPECT_TRUE(wait_until_blocked(child, blocked_in::pausing, wait_limit)) << "it did not wait for room";
        expect_whole_flood_once_read(child, out, "");
    }
}

// ------------------------------------------------------------------ failing standard output

struct failing_case {
    const char* name;
    out_kind kind;
    bool upload;         // -P: the SIGPIPE handler is installed
    rlim_t size_limit;   // RLIMIT_FSIZE of the child, SIGXFSZ ignored
    int status;
    int signal;
    const char* err;
};

constexpr rlim_t size_limit = 1024 * 1024 + 333;

// The whole answer, then far more than every buffer on the way holds: a client
// that stops at its first failed write leaves most of it unsent.
constexpr std::size_t endless_size = std::size_t{64} << 20;

connection_script endless_answer_script()
{
    return {read_request(), send(whole_answer()), send_repeated(pattern_bytes(1 << 20), endless_size),
            close_connection()};
}

void expect_stopped_at_once(fake_proxy& proxy)
{
    ASSERT_TRUE(proxy.wait_finished(1, wait_limit));
    EXPECT_LT(proxy.connection(1).sent, whole_answer().size() + endless_size)
        << "the client read on after its output had failed";
}

const failing_case failing_cases[] = {
    {"/dev/full", out_kind::full_device, false, RLIM_INFINITY, 1, 0,
     "client: ERROR: write to standard output: No space left on device\n"},
    {"pipe without a reader, SIGPIPE handled", out_kind::closed_pipe, true, RLIM_INFINITY, 1, 0,
     "SIGPIPE received.\nclient: ERROR: write to standard output: Broken pipe\n"},
    {"pipe without a reader, SIGPIPE not handled", out_kind::closed_pipe, false, RLIM_INFINITY, -1, SIGPIPE, ""},
    {"regular file past its size limit", out_kind::file, false, size_limit, 1, 0,
     "client: ERROR: write to standard output: File too large\n"},
    {"appending file past its size limit", out_kind::append_file, false, size_limit, 1, 0,
     "client: ERROR: write to standard output: File too large\n"},
};

TEST(relay, a_failing_standard_output_is_reported_never_lost_quietly)
{
    for (const failing_case& c : failing_cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        standard_output out;
        prepare(c.kind, dir, &out);
        fake_proxy proxy({endless_answer_script()}, 0, wait_limit);
        ASSERT_TRUE(proxy.listening_ok());
        std::vector<std::string> extra;
        if (c.upload) {
            std::string body = dir.name("body");
            std::ofstream(body, std::ios::binary) << "a small upload\n";
            extra = {"-P", body};
        }
        run_options limits;
        limits.file_size_limit = c.size_limit;
        limits.ignore_sigxfsz = c.size_limit != RLIM_INFINITY;

        child_process child = start_relay(client_args(proxy, extra), out, limits);
        run_result run = finish(child);

        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(c.status, run.status);
        EXPECT_EQ(c.signal, run.signal);
        EXPECT_EQ(c.err, run.err);
        // Up to the limit, every byte is there, in order.
        if (c.size_limit != RLIM_INFINITY) {
            expect_bytes((out.before + whole_answer()).substr(0, c.size_limit), out.received(run));
        }
        expect_stopped_at_once(proxy);
    }
}

// Reads from fd into `into` until it holds `want` bytes (SIZE_MAX: until the
// end), waiting at most `limit` in all; false on time-out.
bool read_until(int fd, std::string* into, std::size_t want, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (into->size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return want == SIZE_MAX;
        into->append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// One read of what fd holds now, if anything, without waiting.
void take_one_read(int fd, std::string* into)
{
    char buffer[65536];
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 0) != 1 || !(ready.revents & POLLIN))
        return;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0)
        into->append(buffer, static_cast<std::size_t>(n));
}

// A terminal that goes away while the answer is on it (its window is closed):
// the next write fails, and the client stops there rather than read the rest.
TEST(relay, a_terminal_that_hangs_up_midway_stops_the_client_at_once)
{
    temp_dir dir;
    standard_output out;
    prepare(out_kind::terminal, dir, &out);
    fake_proxy proxy({endless_answer_script()}, 0, wait_limit);
    ASSERT_TRUE(proxy.listening_ok());

    child_process child = start_relay_unread(client_args(proxy, {}), out);
    std::string shown;
    ASSERT_TRUE(read_until(out.reader_fd, &shown, 64 * 1024, wait_limit));
    close(out.reader_fd);  // the hang-up
    out.reader_fd = -1;
    run_result run = finish(child);

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("client: ERROR: write to standard output: Input/output error\n", run.err);
    EXPECT_EQ(checksum(whole_answer().substr(0, shown.size())), checksum(shown)) << "the shown part differs";
    expect_stopped_at_once(proxy);
}

// A splice on to standard output may move less than it was given: a reader
// that stalls while the client is stopped and continued (Ctrl-Z, fg) cuts it
// short. The rest must follow, every byte in order.
TEST(relay, a_splice_cut_short_by_a_stop_loses_nothing)
{
    temp_dir dir;
    standard_output out;
    prepare(out_kind::socket, dir, &out);
    // The smallest send buffer the kernel allows: each splice into the socket
    // blocks again and again partway through its chunk.
    int smallest = 1;
    ASSERT_EQ(0, setsockopt(out.child_fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest));
    fake_proxy proxy({answer_script(whole_answer(), 0)}, 0, wait_limit);
    ASSERT_TRUE(proxy.listening_ok());

    child_process child = start_relay_unread(client_args(proxy, {}), out);
    std::string got;
    for (int stop = 0; stop < 20; ++stop) {
        ASSERT_TRUE(wait_until_blocked(child, blocked_in::writing_stdout, wait_limit)) << "stop " << stop;
        signal_child(child, SIGSTOP);
        ASSERT_TRUE(wait_until_stopped(child, wait_limit)) << "stop " << stop;
        signal_child(child, SIGCONT);
        take_one_read(out.reader_fd, &got);  // room for the next part
    }
    EXPECT_TRUE(read_until(out.reader_fd, &got, SIZE_MAX, wait_limit));
    run_result run = finish(child);

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    expect_bytes(whole_answer(), got);
}

// ------------------------------------------------------------------ time-outs

struct stalled_case {
    const char* name;
    out_kind kind;
    std::vector<std::string> args;
    bool printed;      // the part that came is on standard output
    bool nonblocking;  // standard output is handed over in non-blocking mode
};

const stalled_case stalled_cases[] = {
    {"pipe", out_kind::pipe, {}, true, false},
    // A full pipe says EAGAIN as the time-out does: not to be mistaken for it.
    {"non-blocking pipe", out_kind::pipe, {}, true, true},
    {"regular file", out_kind::file, {}, true, false},
    {"terminal", out_kind::terminal, {}, true, false},
    {"/dev/null", out_kind::null_device, {}, false, false},
    {"-s", out_kind::pipe, {"-s"}, false, false},
    {"ping", out_kind::pipe, {"-g", "1"}, false, false},
};

// --timeout and a proxy that stops in the middle of a large answer: each way
// the answer takes ends at the time-out with the message and status 1, and
// what came before stays on standard output.
TEST(relay, a_time_out_in_the_middle_keeps_what_came_on_every_path)
{
    const std::string part = whole_answer().substr(0, reset_point);
    // Where strace cannot follow the client, all but the count of its waits.
    const std::string strace = usable_strace();
    for (const stalled_case& c : stalled_cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        standard_output out;
        prepare(c.kind, dir, &out);
        if (c.nonblocking) {
            ASSERT_EQ(0, fcntl(out.child_fd, F_SETFL, fcntl(out.child_fd, F_GETFL) | O_NONBLOCK));
        }
        fake_proxy proxy({{read_request(), send(part), await_release()}}, 0, wait_limit);
        ASSERT_TRUE(proxy.listening_ok());

        const std::string trace = dir.name("calls");
        auto started = std::chrono::steady_clock::now();
        child_process child = start_relay(client_args(proxy, c.args + std::vector<std::string>{"--timeout=1"}), out,
                                          strace.empty() ? run_options{} : traced_waits({}, strace, trace));
        run_result run = finish(child);
        auto took = std::chrono::steady_clock::now() - started;
        proxy.release();

        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("client: ERROR: Timed out after 1.000 s waiting for the answer from 127.0.0.1:" + proxy.port_text() +
                      "\n",
                  run.err);
        // Not sooner than the bound (a loaded machine only makes it later),
        // and one wait that ran out, not two: how long a loaded machine
        // takes over the rest of the run says nothing about either.
        EXPECT_GE(took, 1s);
        if (!strace.empty()) {
            EXPECT_EQ(1u, waits_that_ran_out(trace, 0.5).size()) << file_bytes(trace);
        }
        if (out.observable) {
            expect_bytes(out.before + (c.printed ? part : ""), out.received(run));
        }
        EXPECT_TRUE(proxy.wait_client_closed(1, wait_limit));
        EXPECT_EQ(part.size(), proxy.connection(1).sent);
    }
}

}  // namespace
