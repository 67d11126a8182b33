// SPDX-License-Identifier: MIT
// With --details and --json the phase times come from the kernel: the first
// byte's time is when its segment came in, not when the client got to read it
// (held back by a stop, or by an upload still going out); and without those
// options the client makes not one call more than it did.
#include <signal.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "traced_waits.h"

namespace e2e {
namespace {

using json = nlohmann::json;

const std::string ok_answer = "HTTP/1.0 200 OK\r\nX-Cache: HIT\r\n\r\nthe body";
constexpr std::size_t hold_ms = 100;

json exchange_line(const run_result& r)
{
    std::vector<std::string> lines = lines_of(r.out);
    EXPECT_EQ(2u, lines.size()) << r.out;
    json j = json::parse(lines.empty() ? std::string() : lines[0], nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j.is_discarded() ? json::object() : j;
}


long long wall_us()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_usec;
}

// The answer comes in while the client is stopped, and then nothing for
// hold_ms: the first byte's time is its arrival, before the hold, also when
// the end of the answer (FIN) came before the client read a byte (the kernel
// then keeps the FIN's stamp for both, still from before the hold).
TEST(wire_time, the_first_byte_is_timed_at_its_arrival_not_at_its_read)
{
    struct stop_case {
        const char* name;
        connection_script after_answer;  // from the answer acknowledged on
        int held_steps;                  // of them, up to the hold's end
    };
    const stop_case cases[] = {
        {"the end comes after the read", {delay(hold_ms), await_consumed(), close_connection()}, 1},
        {"the end comes before the read", {half_close(), delay(hold_ms), await_close()}, 2},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        connection_script script = {read_request(), await_release(), send(ok_answer), await_acknowledged()};
        script.insert(script.end(), c.after_answer.begin(), c.after_answer.end());
        fake_proxy proxy({script});
        child_process child = start_client(via(proxy) + std::vector<std::string>{"-s", "--json", "/x"});
        ASSERT_TRUE(proxy.wait_request(1));
        ASSERT_TRUE(wait_until_blocked(child, blocked_in::reading));
        signal_child(child, SIGSTOP);
        ASSERT_TRUE(wait_until_stopped(child));
        proxy.release();
        // The answer is in the client's kernel, and the hold is over.
        ASSERT_TRUE(proxy.wait_steps(1, 4 + c.held_steps));
        signal_child(child, SIGCONT);
        run_result r = finish(child);
        EXPECT_EQ(0, r.status) << r.err;
        json j = exchange_line(r);
        EXPECT_EQ("kernel", j.value("first_byte_clock", ""));
        EXPECT_EQ("kernel", j.value("connect_clock", ""));
        long long first_byte_us = j.value("first_byte_us", 0LL), total_us = j.value("total_us", 0LL);
        EXPECT_GE(total_us - first_byte_us, static_cast<long long>(hold_ms) * 1000)
            << "the first byte was timed when it was read";
        EXPECT_LE(j.value("connect_us", 0LL), first_byte_us);
    }
}

// A proxy that answers before the body is all sent (a refusal, say) and then
// holds the body back: the first byte is timed when it came, long before the
// upload ended; a later part of the answer that joins it in the kernel before
// the read does not move it.
TEST(wire_time, an_answer_that_comes_during_the_upload_is_timed_when_it_came)
{
    temp_dir dir;
    huge_upload upload = make_huge_upload(dir);
    ASSERT_FALSE(upload.path.empty());
    const std::string first_part = "HTTP/1.0 413 Request Entity Too Large\r\n";
    const std::string second_part = "Content-Type: text/plain\r\n\r\ntoo large\n";
    fake_proxy proxy({{read_request(upload.header.size()), send(first_part), delay(hold_ms), send(second_part),
                       read_request(static_cast<std::size_t>(upload.size)), close_connection()}});
    child_process child = start_client(via(proxy) + std::vector<std::string>{"-s", "--json", "-P", upload.path, "/up"});
    // The first part is in the client's kernel once the fake's send returned.
    ASSERT_TRUE(proxy.wait_steps(1, 2));
    long long first_part_sent_us = wall_us();
    run_result r = finish(child);
    EXPECT_EQ(0, r.status) << r.err;
    json j = exchange_line(r);
    EXPECT_EQ("kernel", j.value("first_byte_clock", ""));
    EXPECT_EQ(413, j.value("status", 0));
    long long start_us = utc_microseconds(j.value("time", "")) - j.value("total_us", 0LL);
    EXPECT_LE(start_us + j.value("first_byte_us", 0LL), first_part_sent_us)
        << "the first byte was timed after it came: at the second part, or after the upload";
}

// The upload's wait for room watches for the answer too, but an answer that
// comes during a stall does not start the wait again: --timeout still bounds
// the stall as a whole. Read from the waits themselves (strace, with the time
// each call began): the wait for room alone that follows the answer is given
// what is left of the bound, so its limit and the time since the first wait
// began add up to the bound at most. Started again, they would add up to the
// bound plus that time, about a second here, whatever the machine's load did
// to the moment the stall began.
TEST(wire_time, an_answer_during_a_stalled_upload_leaves_the_timeout_whole)
{
    const std::string strace = usable_strace();
    if (strace.empty())
        GTEST_SKIP() << "strace cannot follow the client here";
    temp_dir dir;
    run_options traced = under_strace({}, strace, {"-tt", "-e", "trace=ppoll"}, dir.name("calls"));
    huge_upload upload = make_huge_upload(dir);
    ASSERT_FALSE(upload.path.empty());
    // The answer a second into a stall of a 2 s bound.
    fake_proxy proxy({{read_request(upload.header.size()), delay(1000), send("HTTP/1.0 413 Too Large\r\n\r\n"),
                       await_release_unread()}});
    run_result r = run_client(
        via(proxy) + std::vector<std::string>{"-s", "--json", "--timeout=2", "-P", upload.path, "/up"}, traced);
    proxy.release();
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("client: ERROR: Timed out after 2.000 s sending to 127.0.0.1:" + proxy.port_text() + "\n", r.err);
    // Each wait: when it began (microseconds of the day) and its limit.
    struct wait {
        long long began_us, limit_us;
        bool room_alone;
    };
    std::vector<wait> waits;
    std::istringstream in(file_bytes(dir.name("calls")));
    for (std::string line; std::getline(in, line);) {
        int hours = 0, minutes = 0, seconds = 0, micro = 0;
        long long sec = 0, nsec = 0;
        std::size_t at = line.find("{tv_sec=");
        if (at == std::string::npos || sscanf(line.c_str(), "%d:%d:%d.%d", &hours, &minutes, &seconds, &micro) != 4 ||
            sscanf(line.c_str() + at, "{tv_sec=%lld, tv_nsec=%lld}", &sec, &nsec) != 2)
            continue;
        long long began = ((hours * 60LL + minutes) * 60 + seconds) * 1000000 + micro;
        waits.push_back({began, sec * 1000000 + nsec / 1000, line.find("events=POLLOUT}") != std::string::npos});
    }
    ASSERT_GE(waits.size(), 2u) << file_bytes(dir.name("calls"));
    std::size_t alone = 1;
    while (alone < waits.size() && !waits[alone].room_alone)
        alone++;
    ASSERT_LT(alone, waits.size()) << "no wait for room alone after the answer: " << file_bytes(dir.name("calls"));
    EXPECT_FALSE(waits[0].room_alone) << "the first wait looks out for the answer too";
    long long since_first = waits[alone].began_us - waits[0].began_us;
    // 50 ms for strace's own stamps, taken a little after each call began.
    EXPECT_LE(waits[alone].limit_us + since_first, 2000000 + 50000)
        << "the answer started the wait for room again: limit " << waits[alone].limit_us << " us, "
        << since_first << " us after the first wait";
}

// The client's calls on its sockets from strace: the connections' by name,
// and apart from them those on the datagram socket that keeps the kernel's
// stamping on (the socket call included).
struct socket_calls {
    std::vector<std::string> connections, keeper;
};

socket_calls traced_socket_calls(const std::string& path)
{
    socket_calls calls;
    int keeper_fd = -1;
    std::istringstream in(file_bytes(path));
    for (std::string line; std::getline(in, line);) {
        std::size_t open = line.find('(');
        if (open == std::string::npos || open == 0 || line.compare(0, 3, "---") == 0)
            continue;
        std::string name = line.substr(0, open);
        bool keeper;
        if (name == "socket") {
            keeper = line.find("SOCK_DGRAM") != std::string::npos;
            std::size_t result = line.rfind("= ");
            if (keeper && result != std::string::npos)
                keeper_fd = std::atoi(line.c_str() + result + 2);
        } else {
            keeper = std::atoi(line.c_str() + open + 1) == keeper_fd;
        }
        (keeper ? calls.keeper : calls.connections).push_back(name);
    }
    return calls;
}

int count_of(const std::vector<std::string>& names, const std::string& name)
{
    int n = 0;
    for (const std::string& each : names)
        n += each == name;
    return n;
}

// Without --details and --json not one call is added; with them a few per
// exchange (the stamps asked for, the handshake's sample, the peek at the
// first byte and the check of its order) and a few once per run, and the
// body after the head still goes by splice into a pipe.
TEST(wire_time, the_kernel_stamps_cost_a_few_calls_and_only_when_asked_for)
{
    const std::string strace = usable_strace();
    if (strace.empty())
        GTEST_SKIP() << "strace cannot follow the client here";
    temp_dir dir;
    run_options traced = under_strace(
        {}, strace, {"-e", "trace=socket,setsockopt,getsockopt,recvmsg,ppoll,splice,bind,getsockname,sendto"},
        dir.name("calls"));
    // An answer longer than the head's first read, so that the rest is relayed.
    connection_script long_answer = {read_request(), send("HTTP/1.0 200 OK\r\n\r\n"), await_consumed(),
                                     send_generated(1 << 20), close_connection()};

    fake_proxy plain({answer(ok_answer)});
    run_result r = run_client(via(plain) + std::vector<std::string>{"-g", "2", "--interval=0", "/x"}, traced);
    ASSERT_EQ(0, r.status) << r.err;
    socket_calls calls = traced_socket_calls(dir.name("calls"));
    EXPECT_EQ(std::vector<std::string>({"socket", "socket"}), calls.connections) << file_bytes(dir.name("calls"));
    EXPECT_TRUE(calls.keeper.empty()) << file_bytes(dir.name("calls"));

    fake_proxy detailed({answer(ok_answer)});
    r = run_client(via(detailed) + std::vector<std::string>{"-g", "2", "--interval=0", "--details", "/x"}, traced);
    ASSERT_EQ(0, r.status) << r.err;
    calls = traced_socket_calls(dir.name("calls"));
    // Per exchange a socket, a setsockopt, two getsockopt and a recvmsg.
    EXPECT_EQ(2, count_of(calls.connections, "socket")) << file_bytes(dir.name("calls"));
    EXPECT_EQ(2, count_of(calls.connections, "setsockopt"));
    EXPECT_EQ(4, count_of(calls.connections, "getsockopt"));
    EXPECT_EQ(2, count_of(calls.connections, "recvmsg"));
    EXPECT_EQ(10u, calls.connections.size());
    // Once per run: the keeper, bound to loopback, and a datagram to itself
    // until one comes back stamped (at once where stamping is on already).
    EXPECT_EQ(1, count_of(calls.keeper, "socket"));
    EXPECT_EQ(1, count_of(calls.keeper, "setsockopt"));
    EXPECT_EQ(1, count_of(calls.keeper, "bind"));
    EXPECT_LE(1, count_of(calls.keeper, "sendto"));

    fake_proxy piped({long_answer});
    r = run_client(via(piped) + std::vector<std::string>{"--details", "/x"}, traced);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(19u + (1u << 20), r.out.size());
    EXPECT_LE(1, count_of(traced_socket_calls(dir.name("calls")).connections, "splice"))
        << file_bytes(dir.name("calls"));
}

}  // namespace
}  // namespace e2e
