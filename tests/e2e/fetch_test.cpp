// SPDX-License-Identifier: MIT
// Fetching one URL through the fake proxy: the command line, the request bytes
// on the wire, the answer on standard output, the messages and exit statuses.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "support.h"
#include "../usage_text.h"

namespace e2e {
namespace {

const std::string ok_answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello\n";


// Runs the client against a fake that reads exactly `request` and answers;
// checks the bytes on the wire, and returns what the client did.
run_result exchange(const std::vector<std::string>& args, const std::string& request,
                    const std::string& answer_bytes = ok_answer)
{
    fake_proxy proxy({{read_request(request.size()), send(answer_bytes), close_connection()}});
    run_result r = run_client(via(proxy) + args);
    EXPECT_EQ(1, proxy.accepted_count());
    // The fake reads on after the answer until the client closes, so bytes
    // beyond the expected request show here too.
    EXPECT_EQ(request, proxy.received(1));
    return r;
}

// ---------------------------------------------------------------------------
// Three whole requests, byte for byte.

TEST(example, mgr_info_asks_the_proxy_for_its_own_page)
{
    fake_proxy proxy({answer(ok_answer)});
    // The default host, localhost, stays: it is part of the rewritten URL.
    run_result r = run_client({"-p", proxy.port_text(), "mgr:info"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(ok_answer, r.out);
    EXPECT_EQ("GET cache_object://localhost/info HTTP/1.0\r\nAccept: */*\r\n\r\n", proxy.received(1));
}

// Tests on fixed ports run in a network of their own (private_network): on
// the shared loopback the port may be taken, and anything else on the machine
// that tries it would reach the fake.

TEST(example, trace_with_keep_alive_on_port_80)
{
    private_network network;
    if (!network.ok)
        GTEST_SKIP() << "a fixed port needs a network of its own: " << network.why;
    fake_proxy proxy({answer(ok_answer)}, 80);
    ASSERT_TRUE(proxy.listening_ok());
    run_result r = run_client({"-p", "80", "-k", "-r", "-t", "2", "-H", "X-Tag: 1\\n", "/index.html"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(ok_answer, r.out);
    EXPECT_EQ("TRACE /index.html HTTP/1.0\r\n"
              "Pragma: no-cache\r\n"
              "Accept: */*\r\n"
              "Max-Forwards: 2\r\n"
              "Connection: keep-alive\r\n"
              "X-Tag: 1\r\n"
              "\r\n",
              proxy.received(1));
}

TEST(example, put_sends_the_file_behind_the_request)
{
    temp_dir dir;
    std::string f = dir.file("f", "twelve bytes");
    fake_proxy proxy({answer(ok_answer)});
    run_result r = run_client({"-p", proxy.port_text(), "-r", "-i", "1000000000", "-m", "PUT", "-P", f, "/up"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(ok_answer, r.out);
    EXPECT_EQ("PUT /up HTTP/1.0\r\n"
              "Pragma: no-cache\r\n"
              "Content-length: 12\r\n"
              "Accept: */*\r\n"
              "If-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT\r\n"
              "\r\n"
              "twelve bytes",
              proxy.received(1));
}

// ---------------------------------------------------------------------------
// The request the options compose. Every row runs with -h 127.0.0.1 -p <fake>
// in front of its arguments.

struct request_case {
    const char* name;
    std::vector<std::string> args;
    std::string request;
    bool silent = false;      // -s: the answer is read but not shown
    bool echoed = false;      // -v: the request is echoed on standard error
};

const std::string get_x = "GET /x HTTP/1.0\r\nAccept: */*\r\n\r\n";

const request_case request_cases[] = {
    {"plain get", {"/x"}, get_x},
    {"-r adds the pragma", {"-r", "/x"}, "GET /x HTTP/1.0\r\nPragma: no-cache\r\nAccept: */*\r\n\r\n"},
    {"-a drops the accept line", {"-a", "/x"}, "GET /x HTTP/1.0\r\n\r\n"},
    {"-i sends the date", {"-i", "1000000000", "/x"},
     "GET /x HTTP/1.0\r\nAccept: */*\r\nIf-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT\r\n\r\n"},
    {"-i 0 sends no date", {"-i", "0", "/x"}, get_x},
    {"-i -1 is a date too", {"-i", "-1", "/x"},
     "GET /x HTTP/1.0\r\nAccept: */*\r\nIf-Modified-Since: Wed, 31 Dec 1969 23:59:59 GMT\r\n\r\n"},
    {"-t traces with max-forwards", {"-t", "2", "/x"},
     "TRACE /x HTTP/1.0\r\nAccept: */*\r\nMax-Forwards: 2\r\n\r\n"},
    {"-t 3 then -m GET keeps max-forwards", {"-t", "3", "-m", "GET", "/x"},
     "GET /x HTTP/1.0\r\nAccept: */*\r\nMax-Forwards: 3\r\n\r\n"},
    {"-m GET then -t 3 traces", {"-m", "GET", "-t", "3", "/x"},
     "TRACE /x HTTP/1.0\r\nAccept: */*\r\nMax-Forwards: 3\r\n\r\n"},
    {"-t -1 traces without max-forwards", {"-t", "-1", "/x"}, "TRACE /x HTTP/1.0\r\nAccept: */*\r\n\r\n"},
    {"-t 0 sends max-forwards 0", {"-t", "0", "/x"}, "TRACE /x HTTP/1.0\r\nAccept: */*\r\nMax-Forwards: 0\r\n\r\n"},
    {"-m is written unchecked", {"-m", "FOO BAR", "/x"}, "FOO BAR /x HTTP/1.0\r\nAccept: */*\r\n\r\n"},
    {"the URL is also an option's argument", {"-m", "/x"}, "/x /x HTTP/1.0\r\nAccept: */*\r\n\r\n"},
    {"-k on another port asks the proxy", {"-k", "/x"},
     "GET /x HTTP/1.0\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n\r\n"},
    {"every line in its order", {"-k", "-t", "1", "-i", "1000000000", "-r", "-H", "X-A: 1\\n", "/x"},
     "TRACE /x HTTP/1.0\r\nPragma: no-cache\r\nAccept: */*\r\n"
     "If-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT\r\nMax-Forwards: 1\r\n"
     "Proxy-Connection: keep-alive\r\nX-A: 1\r\n\r\n"},
    {"-H with two lines", {"-H", "X-A: 1\\nX-B: 2\\n", "/x"},
     "GET /x HTTP/1.0\r\nAccept: */*\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
    {"an empty -H keeps the earlier one", {"-H", "X-A: 1\\n", "-H", "", "/x"},
     "GET /x HTTP/1.0\r\nAccept: */*\r\nX-A: 1\r\n\r\n"},
    {"a second -H replaces the first", {"-H", "X-A: 1\\n", "-H", "X-B: 2\\n", "/x"},
     "GET /x HTTP/1.0\r\nAccept: */*\r\nX-B: 2\r\n\r\n"},
    {"-H without a final \\n leaves no empty line", {"-H", "X-A: 1", "/x"},
     "GET /x HTTP/1.0\r\nAccept: */*\r\nX-A: 1\r\n"},
    {"a backslash before \\n stays", {"-H", "X-A: \\\\n\\n", "/x"},
     "GET /x HTTP/1.0\r\nAccept: */*\r\nX-A: \\\r\n\r\n\r\n"},
    {"mgr: uses the final proxy host", {"-h", "localhost", "mgr:menu"},
     "GET cache_object://localhost/menu HTTP/1.0\r\nAccept: */*\r\n\r\n"},
    {"mgr: alone", {"mgr:"}, "GET cache_object://127.0.0.1/ HTTP/1.0\r\nAccept: */*\r\n\r\n"},
    {"MGR: is not rewritten", {"MGR:info"}, "GET MGR:info HTTP/1.0\r\nAccept: */*\r\n\r\n"},
    {"the longest URL that fits", {"/" + std::string(5088, 'u')},
     "GET /" + std::string(5088, 'u') + " HTTP/1.0\r\nAccept: */*\r\n\r\n"},
    // "cache_object://127.0.0.1/" is 25 characters.
    {"the longest mgr: rewrite that fits", {"mgr:" + std::string(5064, 'm')},
     "GET cache_object://127.0.0.1/" + std::string(5064, 'm') + " HTTP/1.0\r\nAccept: */*\r\n\r\n"},
    {"the longest -H that fits", {"-a", "-H", std::string(5101, 'h'), "/"},
     "GET / HTTP/1.0\r\n" + std::string(5101, 'h') + "\r\n"},
    {"-s reads the answer but shows nothing", {"-s", "/x"}, get_x, true},
    {"-v echoes the request", {"-v", "-r", "/x"}, "GET /x HTTP/1.0\r\nPragma: no-cache\r\nAccept: */*\r\n\r\n", false,
     true},
    {"-v twice echoes once", {"-v", "-v", "/x"}, get_x, false, true},
};

TEST(request, options_compose_the_request_on_the_wire)
{
    for (const request_case& c : request_cases) {
        SCOPED_TRACE(c.name);
        run_result r = exchange(c.args, c.request);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.silent ? "" : ok_answer, r.out);
        EXPECT_EQ(c.echoed ? "headers: '" + c.request + "'\n" : "", r.err);
    }
}

// ---------------------------------------------------------------------------
// Which port the client connects to.

TEST(port, a_port_as_last_argument_is_also_the_url)
{
    fake_proxy proxy({answer(ok_answer)});
    run_result r = run_client({"-h", "127.0.0.1", "-p", proxy.port_text()});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(ok_answer, r.out);
    EXPECT_EQ("GET " + proxy.port_text() + " HTTP/1.0\r\nAccept: */*\r\n\r\n", proxy.received(1));
}

// `text` with "{port}" and "{port+65536}" filled in.
std::string with_port(std::string text, int port)
{
    for (auto [mark, value] : {std::pair<std::string, int>{"{port+65536}", port + 65536}, {"{port}", port}}) {
        std::size_t at = text.find(mark);
        if (at != std::string::npos)
            text.replace(at, mark.size(), std::to_string(value));
    }
    return text;
}

TEST(port, numbers_are_read_as_far_as_they_go)
{
    struct port_case {
        const char* name;
        std::vector<std::string> port_args;
    };
    const port_case cases[] = {
        {"trailing letters are ignored", {"-p", "{port}x"}},
        {"-p x keeps the earlier port", {"-p", "{port}", "-p", "x"}},
        {"a later -p wins", {"-p", "1", "-p", "{port}"}},
        {"leading blanks are skipped", {"-p", " {port}"}},
        {"the low 16 bits are the port", {"-p", "{port+65536}"}},
    };
    for (const port_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_proxy proxy({answer(ok_answer)});
        std::vector<std::string> args = {"-h", "127.0.0.1"};
        for (const std::string& a : c.port_args)
            args.push_back(with_port(a, proxy.port()));
        args.push_back("/x");
        run_result r = run_client(args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(ok_answer, r.out);
        EXPECT_EQ(get_x, proxy.received(1));
    }
}

TEST(port, zero_negative_and_unreadable_ports_mean_3128)
{
    private_network network;
    if (!network.ok)
        GTEST_SKIP() << "a fixed port needs a network of its own: " << network.why;
    fake_proxy proxy({answer(ok_answer)}, 3128);
    ASSERT_TRUE(proxy.listening_ok());
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-p", "0"}, {"-p", "-5"}, {"-p", "x"}, {"-p", "4000", "-p", "0"},
    };
    int n = 0;
    for (const auto& port_args : cases) {
        SCOPED_TRACE(testing::PrintToString(port_args));
        run_result r = run_client(std::vector<std::string>{"-h", "127.0.0.1"} + port_args + std::vector<std::string>{"/x"});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(ok_answer, r.out);
        ASSERT_TRUE(proxy.wait_finished(++n));
        EXPECT_EQ(get_x, proxy.received(n));
    }
}

TEST(port, port_70000_connects_to_4464)
{
    private_network network;
    if (!network.ok)
        GTEST_SKIP() << "a fixed port needs a network of its own: " << network.why;
    fake_proxy proxy({answer(ok_answer)}, 4464);
    ASSERT_TRUE(proxy.listening_ok());
    run_result r = run_client({"-h", "127.0.0.1", "-p", "70000", "/x"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(ok_answer, r.out);
    EXPECT_EQ(get_x, proxy.received(1));
}

// ---------------------------------------------------------------------------
// Usage exits: nothing is sent, the whole usage text, status 1.

struct usage_case {
    const char* name;
    std::vector<std::string> args;
    bool getopt_speaks = false;  // the option parser may print a line of its own first
    std::string argv0 = "client";
};

const usage_case usage_cases[] = {
    {"no argument", {}},
    {"only options", {"-v", "-s"}},
    {"last argument begins with -", {"/x", "-r"}},
    {"a lone dash", {"-"}},
    {"-?", {"-?", "/x"}},
    {"an option missing its argument", {"/x", "-p"}},
    {"an unknown letter", {"-z", "/x"}, true},
    {"-I 0", {"-I", "0", "/x"}},
    {"-I -2 also without -g", {"-I", "-2", "/x"}},
    {"-I x", {"-I", "x", "/x"}},
    {"-I 0 in ping mode", {"-g", "1", "-I", "0", "/x"}},
    {"-I too large once in milliseconds", {"-I", "2147484", "/x"}},
    {"the name as invoked", {"-?", "/x"}, false, "./bin/client"},
};

TEST(usage, bad_command_lines_print_the_usage_text)
{
    for (const usage_case& c : usage_cases) {
        SCOPED_TRACE(c.name);
        run_options options;
        options.argv0 = c.argv0;
        run_result r = run_client(c.args, options);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        std::string usage = usage_text(c.argv0);
        if (!c.getopt_speaks) {
            EXPECT_EQ(usage, r.err);
            continue;
        }
        // The option parser's own complaint, if any, is one line naming the letter.
        ASSERT_GE(r.err.size(), usage.size()) << r.err;
        EXPECT_EQ(usage, r.err.substr(r.err.size() - usage.size()));
        std::string before = r.err.substr(0, r.err.size() - usage.size());
        if (!before.empty()) {
            EXPECT_EQ(before.find('\n'), before.size() - 1) << before;
            EXPECT_NE(before.find('z'), std::string::npos) << before;
        }
    }
}

// ---------------------------------------------------------------------------
// Limits: a request is never cut; the client refuses before connecting.

TEST(limits, texts_that_would_not_fit_are_refused)
{
    struct limit_case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const char* url_long = "client: ERROR: URL longer than 5119 characters.\n";
    const char* header_long = "client: ERROR: -H text longer than 5119 characters.\n";
    const char* request_long = "client: ERROR: request longer than 5119 characters.\n";
    const limit_case cases[] = {
        {"a URL of 5120 characters", {"/" + std::string(5119, 'u')}, url_long},
        {"a URL of 5119 characters makes the request line too long", {"/" + std::string(5118, 'u')}, request_long},
        {"one character more than the longest request", {"/" + std::string(5089, 'u')}, request_long},
        {"a -H text of 5120 characters", {"-H", std::string(5120, 'h'), "/x"}, header_long},
        {"a -H text of 5119 characters makes the request too long", {"-H", std::string(5119, 'h'), "/x"},
         request_long},
        {"one character more than the longest -H", {"-a", "-H", std::string(5102, 'h'), "/"}, request_long},
        {"a mgr: rewrite that would not fit", {"mgr:" + std::string(5100, 'm')}, url_long},
        // At the edge of its buffer: 25 characters of "cache_object://127.0.0.1/" and the page.
        {"a mgr: rewrite of exactly 5120 characters", {"mgr:" + std::string(5095, 'm')}, url_long},
        {"a mgr: rewrite of 5119 characters makes the request too long", {"mgr:" + std::string(5094, 'm')},
         request_long},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_proxy proxy({answer(ok_answer)});
        run_result r = run_client(via(proxy) + c.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.message, r.err);
        EXPECT_EQ(0, proxy.accepted_count());
    }
}

// ---------------------------------------------------------------------------
// The upload file.

TEST(upload, a_large_file_is_sent_whole_behind_the_request)
{
    temp_dir dir;
    const std::string body = generated_bytes(300 * 1024 + 17);  // many transfer chunks and a short one
    std::string f = dir.file("big", body);
    fake_proxy proxy({answer(ok_answer)});
    run_result r = run_client(via(proxy) + std::vector<std::string>{"-P", f, "/up"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(ok_answer, r.out);
    std::string header = "GET /up HTTP/1.0\r\nContent-length: " + std::to_string(body.size()) +
                         "\r\nAccept: */*\r\n\r\n";
    std::string got = proxy.received(1);
    ASSERT_EQ(header.size() + body.size(), got.size());
    EXPECT_EQ(header, got.substr(0, header.size()));
    EXPECT_EQ(checksum(body), checksum(got.substr(header.size())));
}

TEST(upload, an_empty_file_sends_content_length_0)
{
    temp_dir dir;
    std::string f = dir.file("empty", "");
    run_result r = exchange({"-P", f, "/up"}, "GET /up HTTP/1.0\r\nContent-length: 0\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(ok_answer, r.out);
}

TEST(upload, a_file_that_cannot_be_opened_ends_with_255)
{
    temp_dir dir;
    fake_proxy proxy({answer(ok_answer)});
    run_options options;
    options.argv0 = "./bin/client";
    run_result r = run_client(via(proxy) + std::vector<std::string>{"-P", dir.name("missing"), "/up"}, options);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("./bin/client: can't open file ((2) No such file or directory)\n", r.err);
    EXPECT_EQ(0, proxy.accepted_count());
}

TEST(upload, only_a_regular_file_can_be_the_body)
{
    // Each of these would send other bytes than its Content-length declares
    // (a directory none, a FIFO or a device an endless stream), and a FIFO
    // without a writer would hold the open.
    temp_dir dir;
    std::string fifo = dir.name("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    struct refused_case {
        const char* name;
        std::string path;
        const char* why;
    };
    const refused_case cases[] = {
        {"a directory", dir.path.string(), "((21) Is a directory)"},
        {"a FIFO that nobody writes", fifo, "((29) Illegal seek)"},
        {"a device", "/dev/zero", "((22) Invalid argument)"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_proxy proxy({answer(ok_answer)});
        run_options options;
        options.limit = std::chrono::seconds(10);
        run_result r = run_client(via(proxy) + std::vector<std::string>{"-m", "PUT", "-P", c.path, "/up"}, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(255, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(std::string("client: can't open file ") + c.why + "\n", r.err);
        EXPECT_EQ(0, proxy.accepted_count());
    }
}

TEST(upload, a_file_that_shrinks_while_it_is_sent_is_reported_and_the_answer_still_relayed)
{
    // The fake takes the header only, so the client blocks in the body with
    // most of the file unread; the file is cut back to nothing then.
    temp_dir dir;
    huge_upload upload = make_huge_upload(dir);
    ASSERT_FALSE(upload.path.empty());
    fake_proxy proxy({{read_request(upload.header.size()), await_release_unread(), await_release(), send(ok_answer),
                       close_connection()}});
    child_process child = start_client(via(proxy) + std::vector<std::string>{"-P", upload.path, "/up"});
    ASSERT_TRUE(proxy.wait_request(1));
    ASSERT_TRUE(wait_until_blocked(child, blocked_in::writing));
    ASSERT_EQ(0, truncate(upload.path.c_str(), 0));
    proxy.release();  // the fake reads again: the client sends what it holds, then finds the end
    ASSERT_TRUE(wait_until_blocked(child, blocked_in::reading));
    proxy.release();
    run_result r = finish(child);
    EXPECT_EQ(1, r.status) << "a failed upload passed for success";
    EXPECT_EQ("client: ERROR: Cannot send file.\n", r.err);
    EXPECT_EQ(ok_answer, r.out);
    EXPECT_LT(proxy.received(1).size(), upload.header.size() + upload.size);
}

// An upload of more than the socket buffers hold, so that the client blocks in
// its write; the fake reads the header only and then breaks the connection.
run_result upload_into_broken_connection(const connection_script& breaking)
{
    temp_dir dir;
    huge_upload upload = make_huge_upload(dir);
    EXPECT_FALSE(upload.path.empty());
    connection_script script = {read_request(upload.header.size()), await_release_unread()};
    script.insert(script.end(), breaking.begin(), breaking.end());
    fake_proxy proxy({script});
    child_process child = start_client(via(proxy) + std::vector<std::string>{"-P", upload.path, "/up"});
    EXPECT_TRUE(proxy.wait_request(1));
    EXPECT_TRUE(wait_until_blocked(child, blocked_in::writing));
    proxy.release();
    run_result r = finish(child);
    EXPECT_EQ(upload.header, proxy.received(1));
    EXPECT_FALSE(proxy.connection(1).step_failed) << proxy.connection(1).failure;
    return r;
}

TEST(upload, a_reset_during_the_body_is_reported_and_survived)
{
    run_result r = upload_into_broken_connection({reset()});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.signal) << "the client died of a signal";
    EXPECT_EQ(1, r.status) << "a failed upload passed for success";
    EXPECT_EQ("", r.out);
    // Whether the failed write is the reset itself or a write after it (which
    // raises SIGPIPE) depends on how much of its chunk the kernel had taken.
    EXPECT_TRUE(r.err == "client: ERROR: Cannot send file.\n" ||
                r.err == "SIGPIPE received.\nclient: ERROR: Cannot send file.\n")
        << r.err;
}

TEST(upload, a_broken_pipe_during_the_body_is_reported_and_survived)
{
    // A reset after the end of the answer: the client's next write fails with
    // a broken pipe, which raises SIGPIPE.
    run_result r = upload_into_broken_connection({half_close(), reset()});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.signal) << "the client died of a signal";
    EXPECT_EQ(1, r.status) << "a failed upload passed for success";
    EXPECT_EQ("", r.out);
    EXPECT_EQ("SIGPIPE received.\nclient: ERROR: Cannot send file.\n", r.err);
}

// ---------------------------------------------------------------------------
// The answer, copied as it comes.

TEST(answer, bytes_go_to_standard_output_unchanged)
{
    const std::string nuls("HTTP/1.0 200 OK\r\n\r\n\0\0a\0\r\n\xff\0", 26);
    const std::string no_header = "not even a status line";
    for (const std::string& bytes : {nuls, no_header}) {
        run_result r = exchange({"/x"}, get_x, bytes);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(bytes, r.out);
    }
}

TEST(answer, a_large_answer_arrives_whole)
{
    const std::size_t size = 8u << 20;
    fake_proxy proxy({{read_request(), send_generated(size), close_connection()}});
    run_result r = run_client(via(proxy) + std::vector<std::string>{"/x"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(size, r.out.size());
    EXPECT_EQ(checksum(generated_bytes(size)), checksum(r.out));
}

TEST(answer, standard_output_may_be_a_file)
{
    temp_dir dir;
    const std::size_t size = 3u << 20;
    for (std::string target : {dir.name("out"), std::string("/dev/null")}) {
        SCOPED_TRACE(target);
        fake_proxy proxy({{read_request(), send_generated(size), close_connection()}});
        run_options options;
        options.stdout_path = target;
        run_result r = run_client(via(proxy) + std::vector<std::string>{"/x"}, options);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        if (target != "/dev/null") {
            std::string written = file_bytes(target);
            EXPECT_EQ(size, written.size());
            EXPECT_EQ(checksum(generated_bytes(size)), checksum(written));
        }
    }
}

TEST(answer, a_full_standard_output_is_an_error)
{
    // A small answer fails only at the final flush, a large one in the middle.
    for (std::size_t size : {std::size_t(100), std::size_t(1) << 20}) {
        SCOPED_TRACE(size);
        fake_proxy proxy({{read_request(), send_generated(size), close_connection()}});
        run_options options;
        options.stdout_path = "/dev/full";
        run_result r = run_client(via(proxy) + std::vector<std::string>{"/x"}, options);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("client: ERROR: write to standard output: No space left on device\n", r.err);
    }
}

TEST(answer, silent_mode_still_reads_all_of_a_large_answer)
{
    fake_proxy proxy({{read_request(), send_generated(4u << 20), close_connection()}});
    run_result r = run_client(via(proxy) + std::vector<std::string>{"-s", "/x"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", r.out);
    ASSERT_TRUE(proxy.wait_finished(1));
    connection_record c = proxy.connection(1);
    EXPECT_FALSE(c.step_failed) << c.failure;
    // Closing with unread bytes would have come as a reset.
    EXPECT_TRUE(c.closed_by_client);
    EXPECT_FALSE(c.client_reset);
}

TEST(answer, a_close_without_an_answer_is_no_error)
{
    fake_proxy proxy({{read_request(), close_connection()}});
    run_result r = run_client(via(proxy) + std::vector<std::string>{"/x"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(get_x, proxy.received(1));
}

TEST(answer, a_reset_after_part_of_the_answer_is_reported_and_fails_the_run)
{
    const std::string part = "HTTP/1.0 200 OK\r\n\r\nfirst half";
    fake_proxy proxy({{read_request(), send(part), await_consumed(), reset()}});
    run_result r = run_client(via(proxy) + std::vector<std::string>{"/x"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("client: ERROR: read: Connection reset by peer\n", r.err);
    EXPECT_EQ(part, r.out);
    EXPECT_FALSE(proxy.connection(1).step_failed) << proxy.connection(1).failure;
}

TEST(answer, the_client_waits_while_the_proxy_keeps_the_connection_open)
{
    fake_proxy proxy({{read_request(), send(ok_answer), await_consumed(), await_release(), close_connection()}});
    child_process child = start_client(via(proxy) + std::vector<std::string>{"-k", "/x"});
    ASSERT_TRUE(proxy.wait_steps(1, 3)) << proxy.connection(1).failure;
    // The whole answer is read; the client sits waiting for more.
    EXPECT_TRUE(wait_until_blocked(child, blocked_in::reading));
    EXPECT_FALSE(has_ended(child));
    EXPECT_FALSE(proxy.connection(1).closed_by_client);
    proxy.release();
    run_result r = finish(child);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(ok_answer, r.out);
    EXPECT_EQ("GET /x HTTP/1.0\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n\r\n", proxy.received(1));
}

// ---------------------------------------------------------------------------
// Started with standard descriptors closed: nothing the client opens takes
// their place, so the answer and the diagnostics never reach the proxy.

TEST(closed_descriptors, a_closed_standard_output_fails_the_answer_instead_of_returning_it)
{
    fake_proxy proxy({answer(ok_answer)});
    run_options options;
    options.closed_fds = {1};
    run_result r = run_client(via(proxy) + std::vector<std::string>{"/x"}, options);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("client: ERROR: write to standard output: Bad file descriptor\n", r.err);
    // The fake reads on until the client closes: an answer sent back shows here.
    ASSERT_TRUE(proxy.wait_finished(1));
    EXPECT_EQ(get_x, proxy.received(1));
}

TEST(closed_descriptors, nothing_meant_for_standard_error_reaches_the_proxy)
{
    // In ping mode an interrupt writes "Interrupted." on standard error while
    // the connection is open.
    temp_dir dir;
    std::string f = dir.file("body", "twelve bytes");
    struct closed_case {
        const char* name;
        std::vector<int> closed;
        std::vector<std::string> args;
        std::string request;
    };
    const closed_case cases[] = {
        {"standard error closed", {2}, {"-g", "1", "/x"}, get_x},
        {"standard input and error closed, with an upload file", {0, 2}, {"-g", "1", "-P", f, "/up"},
         "GET /up HTTP/1.0\r\nContent-length: 12\r\nAccept: */*\r\n\r\ntwelve bytes"},
    };
    for (const closed_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_proxy proxy({answer_after_release(ok_answer)});
        run_options options;
        options.closed_fds = c.closed;
        child_process child = start_client(via(proxy) + c.args, options);
        ASSERT_TRUE(proxy.wait_request(1));
        ASSERT_TRUE(wait_until_blocked(child, blocked_in::reading));
        signal_child(child, SIGINT);
        EXPECT_TRUE(proxy.wait_client_closed(1)) << "the interrupt did not end the exchange";
        run_result r = finish(child);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.request, proxy.received(1));
    }
}

// ---------------------------------------------------------------------------
// Network failures: a message, status 1.

TEST(network, failures_end_with_a_message_and_status_1)
{
    const std::string nowhere = unresolvable_name();
    const std::string refused = std::to_string(unused_port());
    const std::string refused_high = std::to_string(unused_port() + 65536);
    struct network_case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    const network_case cases[] = {
        {"an unknown host", {"-h", nowhere, "/x"}, "client: ERROR: Cannot connect to " + nowhere + ":3128: Host unknown.\n"},
        {"an unknown host shows the port", {"-h", nowhere, "-p", "8080", "/x"},
         "client: ERROR: Cannot connect to " + nowhere + ":8080: Host unknown.\n"},
        {"a refused connection", {"-h", "127.0.0.1", "-p", refused, "/x"},
         "client: ERROR: Cannot connect to 127.0.0.1:" + refused + ": Connection refused\n"},
        {"a refused connection to the default host", {"-p", refused, "/x"},
         "client: ERROR: Cannot connect to localhost:" + refused + ": Connection refused\n"},
        {"the message shows the whole port number", {"-h", "127.0.0.1", "-p", refused_high, "/x"},
         "client: ERROR: Cannot connect to 127.0.0.1:" + refused_high + ": Connection refused\n"},
    };
    for (const network_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_client(c.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.message, r.err);
    }
}

TEST(network, a_local_address_that_fails_ends_before_connecting)
{
    const std::string nowhere = unresolvable_name();
    struct bind_case {
        const char* name;
        std::string local;
        std::string message;
    };
    const bind_case cases[] = {
        {"a name that does not resolve", nowhere, "client: bind: " + nowhere + ": Host not found.\n"},
        {"an address of no interface here", "192.0.2.1", "client: bind: Cannot assign requested address\n"},
    };
    for (const bind_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_proxy proxy({answer(ok_answer)});
        run_result r = run_client({"-l", c.local, "-h", "127.0.0.1", "-p", proxy.port_text(), "/x"});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.message, r.err);
        EXPECT_EQ(0, proxy.accepted_count());
    }
}

// Texts that inet_aton reads as an address but the name lookup does not, and
// the short forms that both take. The lookup decides; nothing takes its place
// for a text it would not take as an address itself.
struct address_text_case {
    const char* text;
    const char* address;  // where -l binds and -h connects; null: no address
};

void expect_address_texts(const std::vector<address_text_case>& cases, const run_options& options = {})
{
    for (const address_text_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        fake_proxy proxy({answer(ok_answer)});
        std::string port = proxy.port_text();
        bool to_the_fake = c.address && std::string(c.address) == "127.0.0.1";
        run_result to = run_client({"-h", c.text, "-p", port, "/x"}, options);
        EXPECT_EQ(to_the_fake ? 0 : 1, to.status);
        if (!c.address) {
            EXPECT_EQ(std::string("client: ERROR: Cannot connect to ") + c.text + ":" + port + ": Host unknown.\n",
                      to.err);
        }
        EXPECT_EQ(to_the_fake ? 1 : 0, proxy.accepted_count());

        run_result from = run_client({"-l", c.text, "-h", "127.0.0.1", "-p", port, "/x"}, options);
        EXPECT_EQ(c.address ? 0 : 1, from.status);
        if (c.address) {
            EXPECT_EQ("", from.err);
            EXPECT_EQ(c.address, proxy.connection(to_the_fake ? 2 : 1).peer_address);
        } else {
            EXPECT_EQ(std::string("client: bind: ") + c.text + ": Host not found.\n", from.err);
        }
    }
}

TEST(network, an_address_is_only_what_the_lookup_takes_for_one)
{
    // None of these texts reaches a name server.
    expect_address_texts({
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"127.2", "127.0.0.2"},
        {"2130706433", "127.0.0.1"},
        {"0177.0.0.2", "127.0.0.2"},
        {"127.0.0.1 junk", nullptr},
        {"127.0.0.1\tjunk", nullptr},
        {"127.0.0.2 junk", nullptr},
        {"1.2.3.4.5", nullptr},
        {"256.0.0.1", nullptr},
    });
}

TEST(network, hexadecimal_forms_and_a_final_dot_are_names)
{
    // A lookup of these asks the name servers, so it runs where the client
    // sees only a hosts file of the test's own.
    private_names names("127.0.0.1 localhost\n");
    if (!names.work())
        GTEST_SKIP() << "no mount namespace of its own for the client here (needs root)";
    expect_address_texts({{"0x7f.1", nullptr}, {"0x7f000001", nullptr}, {"127.0.0.1.", nullptr}}, names.options);
}

TEST(network, the_local_address_is_where_the_connection_comes_from)
{
    fake_proxy proxy({answer(ok_answer)});
    run_result r = run_client({"-l", "127.0.0.2", "-h", "127.0.0.1", "-p", proxy.port_text(), "/x"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(ok_answer, r.out);
    EXPECT_EQ("127.0.0.2", proxy.connection(1).peer_address);
}

}  // namespace
}  // namespace e2e
