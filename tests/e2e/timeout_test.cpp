// SPDX-License-Identifier: MIT
// --timeout against proxies that stall at each step of an exchange: the
// client sleeps in the kernel while it waits, ends one bound after the last
// byte moved with the message that names the step, status 1, and what came
// before still on standard output.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support.h"
#include "traced_waits.h"

namespace e2e {
namespace {

using clock_type = std::chrono::steady_clock;

// The bound the cases use, as the option and as the message shows it.
const std::string timeout_option = "--timeout=1";
const std::string timeout_shown = "Timed out after 1.000 s ";
constexpr auto bound = std::chrono::seconds(1);
constexpr double bound_seconds = 1.0;

// A listening socket on 127.0.0.1 whose accept queue is full: nobody accepts,
// and one connection already waits there, so the kernel drops further
// connection requests and a connect never completes.
struct full_backlog {
    int listener = -1;
    int queued = -1;
    int port = 0;

    full_backlog()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        // A backlog of 0 holds one connection.
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 0) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            return;
        port = ntohs(a.sin_port);
        queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            port = 0;
    }
    ~full_backlog()
    {
        for (int fd : {queued, listener})
            if (fd >= 0)
                close(fd);
    }
    full_backlog(const full_backlog&) = delete;
    full_backlog& operator=(const full_backlog&) = delete;

    // The queue is full once the listener counts the waiting connection
    // (for a listener, TCP_INFO's unacked field is its accept queue).
    bool wait_full()
    {
        auto deadline = clock_type::now() + default_wait;
        while (port != 0 && clock_type::now() < deadline) {
            tcp_info info{};
            socklen_t size = sizeof info;
            if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked > info.tcpi_sacked)
                return true;
            poll(nullptr, 0, 1);
        }
        return false;
    }
};

struct stall_case {
    const char* name;
    connection_script script;
    std::vector<std::string> options;
    blocked_in waiting;   // where the client sleeps meanwhile
    std::string step;     // how the message names it
    std::string printed;  // what reaches standard output before the end
};

// The client's run under strace where strace can follow it (the trace in
// `dir`), else as it is: the count of its waits is then not checked.
struct traced_run {
    std::string strace = usable_strace();
    std::string trace;
    explicit traced_run(const temp_dir& dir) : trace(dir.name("calls")) {}
    run_options options(const run_options& base = {}) const
    {
        return strace.empty() ? base : traced_waits(base, strace, trace);
    }
};

// What a stalled run shows: status 1, the bytes that came, one message, an
// end not before the bound, and, from the client's own calls, one wait that
// ran out, and for the bound.
void expect_timed_out(const run_result& r, clock_type::duration took, const traced_run& traced, const std::string& step,
                      int port, const std::string& printed)
{
    EXPECT_FALSE(r.timed_out) << "the client did not end by itself";
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(printed == r.out) << "standard output: " << r.out.size() << " bytes";
    EXPECT_EQ("client: ERROR: " + timeout_shown + step + " 127.0.0.1:" + std::to_string(port) + "\n", r.err);
    // A loaded machine only makes the run longer.
    EXPECT_GE(took, bound);
    if (traced.strace.empty())
        return;
    std::vector<double> waits = waits_that_ran_out(traced.trace, bound_seconds / 2);
    ASSERT_EQ(1u, waits.size()) << "not one wait that ran out:\n" << file_bytes(traced.trace);
    // The kernel counts in ticks, so a wait may end a tick before the bound.
    // After it, a loaded machine may be slow to run the client again: a
    // whole bound more is generous for that, and still fails a wait that
    // lasts two bounds.
    EXPECT_GE(waits[0], 0.95 * bound_seconds);
    EXPECT_LT(waits[0], 2 * bound_seconds);
}

TEST(timeout, a_stalled_proxy_ends_the_exchange_one_bound_later)
{
    temp_dir dir;
    // Far more than the socket buffers on the way take before the proxy reads.
    const std::string upload = dir.file("upload", generated_bytes(32 * 1024 * 1024));
    const std::string upload_head =
        "PUT /x HTTP/1.0\r\nContent-length: " + std::to_string(32 * 1024 * 1024) + "\r\nAccept: */*\r\n\r\n";
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + generated_bytes(300);
    const stall_case cases[] = {
        {"accepts and never answers", {read_request(), await_release()}, {}, blocked_in::reading,
         "waiting for the answer from", ""},
        {"stops in the middle of the answer", {read_request(), send(head), await_release()}, {}, blocked_in::reading,
         "waiting for the answer from", head},
        {"stops in the middle, answer only counted", {read_request(), send(head), await_release()}, {"-s"},
         blocked_in::reading, "waiting for the answer from", ""},
        {"never reads a large upload", {read_request(upload_head.size()), await_release_unread()},
         {"-m", "PUT", "-P", upload}, blocked_in::pausing, "sending to", ""},
    };
    for (const stall_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_proxy proxy({c.script});
        // A file: a reader of a pipe that the answer is spliced into would
        // wait for the client's splice to end (the kernel holds the pipe
        // meanwhile); every kind of standard output has its case in the relay's tests.
        run_options output;
        output.stdout_path = dir.name("out");
        traced_run traced(dir);
        auto started = clock_type::now();
        child_process child = start_client(via(proxy) + c.options + std::vector<std::string>{timeout_option, "/x"},
                                           traced.options(output));
        ASSERT_TRUE(wait_until_blocked(child, c.waiting)) << "not asleep in the kernel while it waits";
        run_result r = finish(child);
        r.out = file_bytes(output.stdout_path);
        expect_timed_out(r, clock_type::now() - started, traced, c.step, proxy.port(), c.printed);
        proxy.release();
        EXPECT_TRUE(proxy.wait_client_closed(1));
    }
}

// The wait for room to send keeps to a bound below a second as well: the
// cases above use whole seconds, which any reading of the fraction gets
// right. Only a lower bound on the time is asserted, which a loaded machine
// cannot break: it only makes a run slower.
TEST(timeout, a_bound_below_a_second_holds_the_wait_to_send_for_all_of_it)
{
    temp_dir dir;
    huge_upload upload = make_huge_upload(dir);
    ASSERT_FALSE(upload.path.empty());
    fake_proxy proxy({{read_request(upload.header.size()), await_release_unread()}});
    auto started = clock_type::now();
    run_result r = run_client(via(proxy) + std::vector<std::string>{"-P", upload.path, "--timeout=0.5", "/up"});
    auto took = clock_type::now() - started;
    proxy.release();
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("client: ERROR: Timed out after 0.500 s sending to 127.0.0.1:" + proxy.port_text() + "\n", r.err);
    EXPECT_GE(took, std::chrono::milliseconds(500)) << "the wait ended before its bound";
    EXPECT_TRUE(proxy.wait_client_closed(1));
}

// Under --timeout the body goes out without waiting inside send(2), so a send
// may take only part of a chunk. A proxy with a small receive buffer makes
// that happen over and over: still every byte goes out once, in order, and
// not one more than Content-length declares.
TEST(timeout, an_upload_sent_in_short_sends_arrives_exactly_once)
{
    temp_dir dir;
    const std::string body = pattern_bytes(16 << 20);
    const std::string path = dir.file("body", body);
    const std::string ok = "HTTP/1.0 200 OK\r\n\r\nstored";
    fake_proxy proxy({answer(ok)}, 0, default_wait, loopback::ipv4, 4096);
    run_result r = run_client(via(proxy) + std::vector<std::string>{"-P", path, "--timeout=20", "/up"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(ok, r.out);
    const std::string header =
        "GET /up HTTP/1.0\r\nContent-length: " + std::to_string(body.size()) + "\r\nAccept: */*\r\n\r\n";
    std::string got = proxy.received(1);
    ASSERT_EQ(header.size() + body.size(), got.size()) << "body bytes sent: " << got.size() - header.size();
    EXPECT_EQ(header, got.substr(0, header.size()));
    EXPECT_EQ(checksum(body), checksum(got.substr(header.size()))) << "bytes lost, doubled or out of order";
}

TEST(timeout, a_connect_that_cannot_complete_ends_one_bound_later)
{
    full_backlog proxy;
    ASSERT_TRUE(proxy.wait_full());
    temp_dir dir;
    traced_run traced(dir);
    auto started = clock_type::now();
    child_process child =
        start_client({"-h", "127.0.0.1", "-p", std::to_string(proxy.port), timeout_option, "/x"}, traced.options());
    ASSERT_TRUE(wait_until_blocked(child, blocked_in::connecting)) << "not asleep in connect while it waits";
    run_result r = finish(child);
    expect_timed_out(r, clock_type::now() - started, traced, "connecting to", proxy.port, "");
}

TEST(timeout, bounds_each_wait_not_the_whole_exchange)
{
    // Three pauses, each well inside the bound, together over it: the answer
    // comes whole and nothing is reported.
    const std::string part = "HTTP/1.0 200 OK\r\n\r\n" + generated_bytes(2000);
    fake_proxy proxy({{read_request(), delay(800), send(part), delay(800), send(part), delay(800), send(part),
                       close_connection()}});
    run_result r = run_client(via(proxy) + std::vector<std::string>{"--timeout=2", "/x"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(part + part + part == r.out) << "standard output: " << r.out.size() << " bytes";
}

TEST(timeout, ends_a_series_without_keep_going)
{
    const std::string answer_text = "HTTP/1.0 200 OK\r\n\r\nok";
    fake_proxy proxy({answer(answer_text), {read_request(), await_release()}, answer(answer_text)});
    // A bound the first answer keeps however slow a loaded machine is to send it.
    run_result r = run_client(via(proxy) + std::vector<std::string>{"-g", "3", "--interval=0", "--timeout=2", "/x"});
    proxy.release();
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    // The first timing line, then the message; no summary.
    std::size_t first_end = r.err.find('\n');
    ASSERT_NE(std::string::npos, first_end) << r.err;
    EXPECT_NE(std::string::npos, r.err.substr(0, first_end).find(" [1]: ")) << r.err;
    EXPECT_EQ("client: ERROR: Timed out after 2.000 s waiting for the answer from 127.0.0.1:" + proxy.port_text() +
                  "\n",
              r.err.substr(first_end + 1));
    EXPECT_EQ(2, proxy.accepted_count());
}

TEST(timeout, a_bad_value_ends_the_run_before_any_connection)
{
    // Every form of a bad value has its case in the unit tests of the parser.
    fake_proxy proxy({answer("")});
    for (std::string option : {"--timeout=0", "--interval=-0.5"}) {
        SCOPED_TRACE(option);
        run_result r = run_client(via(proxy) + std::vector<std::string>{option, "-g", "1", "/x"});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(0u, r.err.find("client: ERROR: " + option.substr(0, option.find('=')) + ": ")) << r.err;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << "one line: " << r.err;
    }
    EXPECT_EQ(0, proxy.accepted_count());
}

}  // namespace
}  // namespace e2e
