// SPDX-License-Identifier: MIT
// --tunnel through a fake that tunnels: the CONNECT on the wire, the proxy's
// answer (opened, or refused and relayed), TLS to the origin with its
// certificate checked, the request inside with the lines that belong there,
// the decrypted answer byte for byte, the reports of --details and --json,
// the time-outs and interrupts of each step, and a plain run that never
// loads OpenSSL.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../exposition.h"
#include "fake_tunnel.h"
#include "support.h"

namespace e2e {
namespace {

using json = nlohmann::json;

const std::string page = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Cache: HIT from cdn\r\n\r\nhello\n";

// Scripts for the fake: the tunnel opens and the origin (with this
// certificate) answers; or the proxy answers so and then does `then`.
tunnel_script origin_answers(std::string answer, std::string certificate = "origin")
{
    tunnel_script s;
    s.answer = std::move(answer);
    s.certificate = std::move(certificate);
    return s;
}

tunnel_script proxy_answers(std::string connect_answer, after_connect then, std::string after = "")
{
    tunnel_script s;
    s.connect_answer = std::move(connect_answer);
    s.then = then;
    s.answer = std::move(after);
    return s;
}

tunnel_script without_close_notify(tunnel_script s)
{
    s.close_notify = false;
    return s;
}

tunnel_script holding_the_answer()
{
    tunnel_script s;
    s.hold_answer = true;
    return s;
}

std::vector<std::string> through(const fake_tunnel& proxy)
{
    return {"-h", "127.0.0.1", "-p", proxy.port_text(), "--tunnel"};
}

std::vector<std::string> trusting_the_test_ca() { return {"--cacert", certificates().pem("ca")}; }

const char* const no_certificates = "the test certificates could not be made (tests/tls/make_test_certs.sh, openssl)";

// ---------------------------------------------------------------------------
// host:port: the CONNECT alone.

struct opened_case {
    const char* name;
    const char* answer;
};

TEST(tunnel, authority_form_opens_and_prints_nothing)
{
    const opened_case cases[] = {
        {"HTTP/1.0 200", "HTTP/1.0 200 Connection established\r\n\r\n"},
        {"HTTP/1.1 with a field", "HTTP/1.1 200 OK\r\nProxy-agent: fake/1\r\n\r\n"},
        {"bare line feeds", "HTTP/1.0 204 No Content\n\n"},
        {"behind an interim head", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
    };
    for (const opened_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tunnel proxy({proxy_answers(c.answer, after_connect::stall)});
        run_result r = run_client(through(proxy) +
                                  std::vector<std::string>{"-H", "Proxy-Authorization: Basic dTpw\\nX-Probe: 1\\n",
                                                           "-r", "-a", "origin.example:8443"});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_EQ("", r.err);
        // Only the -H text goes with a CONNECT, all of it.
        EXPECT_EQ("CONNECT origin.example:8443 HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\nX-Probe: 1\r\n\r\n",
                  proxy.record(1).connect_request);
    }
}

TEST(tunnel, verbose_echoes_the_connect_and_the_proxys_answer)
{
    fake_tunnel proxy(
        {proxy_answers("HTTP/1.0 200 Connection established\r\nProxy-agent: fake/1\r\n\r\n", after_connect::stall)});
    run_result r = run_client(through(proxy) + std::vector<std::string>{"-v", "[::1]:443"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("headers: 'CONNECT [::1]:443 HTTP/1.0\r\n\r\n'\n"
              "tunnel: 'HTTP/1.0 200 Connection established\r\nProxy-agent: fake/1\r\n\r\n'\n",
              r.err);
}

struct refused_case {
    const char* name;
    std::string answer;
    const char* message;  // after "client: ERROR: Tunnel to origin.example:443"
};

TEST(tunnel, a_refusal_is_relayed_as_it_came_and_fails)
{
    std::string body = "<html>port not allowed</html>\n";
    const refused_case cases[] = {
        {"403 with a body", "HTTP/1.0 403 Forbidden\r\nContent-Length: 30\r\n\r\n" + body,
         " refused by 127.0.0.1:P: status 403"},
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         " refused by 127.0.0.1:P: status 407"},
        {"an interim head, then the refusal", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 403 Forbidden\r\n\r\n" + body,
         " refused by 127.0.0.1:P: status 403"},
        {"an interim head alone is no opening", "HTTP/1.1 100 Continue\r\n\r\n",
         ": the answer of 127.0.0.1:P ended within its head"},
        {"101 is final, and no opening", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
         " refused by 127.0.0.1:P: status 101"},
        {"no HTTP at all", "SSH-2.0-OpenSSH\r\n" + body, ": no status line in the answer of 127.0.0.1:P"},
        {"cut within its head", "HTTP/1.0 200 Connection established\r\nProxy-agent: f",
         ": the answer of 127.0.0.1:P ended within its head"},
        {"nothing", "", ": the answer of 127.0.0.1:P ended within its head"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tunnel proxy({proxy_answers(c.answer, after_connect::close)});
        run_result r = run_client(through(proxy) + std::vector<std::string>{"origin.example:443"});
        std::string message = std::string(c.message);
        message.replace(message.find(":P"), 2, ":" + proxy.port_text());
        EXPECT_EQ("client: ERROR: Tunnel to origin.example:443" + message + "\n", r.err);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.answer, r.out);
    }
}

// ---------------------------------------------------------------------------
// https: TLS through the tunnel.

TEST(tunnel, https_relays_the_decrypted_answer_byte_for_byte)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n" + pattern_bytes(3000000);
    fake_tunnel proxy({origin_answers(answer)});
    run_result r = run_client(through(proxy) + trusting_the_test_ca() +
                              std::vector<std::string>{"https://localhost:8443/dir/a%20b?q=1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(answer.size(), r.out.size());
    EXPECT_EQ(checksum(answer), checksum(r.out));
    tunnel_record t = proxy.record(1);
    EXPECT_EQ("CONNECT localhost:8443 HTTP/1.0\r\n\r\n", t.connect_request);
    EXPECT_EQ("localhost", t.server_name);
    EXPECT_EQ("GET /dir/a%20b?q=1 HTTP/1.0\r\nHost: localhost:8443\r\nAccept: */*\r\n\r\n", t.origin_request);
}

// Every byte up to the final head's end is the proxy's: one byte more or
// less and the handshake reads the wrong bytes.
TEST(tunnel, the_handshake_starts_right_behind_the_final_head)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    std::string opening = "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n";
    tunnel_script script = origin_answers(page);
    script.connect_answer = opening;
    fake_tunnel proxy({script});
    run_result r =
        run_client(through(proxy) + trusting_the_test_ca() + std::vector<std::string>{"-v", "https://localhost/"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(page, r.out);
    EXPECT_NE(std::string::npos, r.err.find("tunnel: '" + opening + "'\n")) << r.err;
}

struct request_case {
    const char* name;
    std::vector<std::string> args;
    const char* connect;
    const char* origin;
};

TEST(tunnel, each_header_line_goes_where_it_belongs)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    const request_case cases[] = {
        {"Proxy- lines to the proxy only, the rest to the origin only",
         {"-H", "Proxy-Authorization: Basic dTpw\\nCookie: a=b\\n  folded\\nproxy-connection: x\\n",
          "https://localhost/"},
         "CONNECT localhost:443 HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\nproxy-connection: x\r\n\r\n",
         "GET / HTTP/1.0\r\nHost: localhost\r\nAccept: */*\r\nCookie: a=b\r\n  folded\r\n\r\n"},
        {"the request's optional lines in their order, keep-alive to the origin",
         {"-m", "HEAD", "-r", "-i", "1000000000", "-k", "https://localhost?x"},
         "CONNECT localhost:443 HTTP/1.0\r\n\r\n",
         "HEAD /?x HTTP/1.0\r\nHost: localhost\r\nPragma: no-cache\r\nAccept: */*\r\n"
         "If-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT\r\nConnection: keep-alive\r\n\r\n"},
        {"TRACE with Max-Forwards, no Accept",
         {"-a", "-t", "1", "https://LOCALHOST:443/t"},
         "CONNECT LOCALHOST:443 HTTP/1.0\r\n\r\n",
         "TRACE /t HTTP/1.0\r\nHost: LOCALHOST\r\nMax-Forwards: 1\r\n\r\n"},
    };
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tunnel proxy({origin_answers(page)});
        run_result r = run_client(through(proxy) + trusting_the_test_ca() + c.args);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(page, r.out);
        EXPECT_EQ(c.connect, proxy.record(1).connect_request);
        EXPECT_EQ(c.origin, proxy.record(1).origin_request);
    }
}

TEST(tunnel, the_upload_goes_through_tls)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    temp_dir dir;
    std::string body = pattern_bytes(200000);
    std::string file = dir.file("up", body);
    fake_tunnel proxy({origin_answers("HTTP/1.0 201 Created\r\n\r\n")});
    run_result r = run_client(through(proxy) + trusting_the_test_ca() +
                              std::vector<std::string>{"-m", "PUT", "-P", file, "https://localhost/up"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("HTTP/1.0 201 Created\r\n\r\n", r.out);
    EXPECT_EQ("PUT /up HTTP/1.0\r\nHost: localhost\r\nContent-length: 200000\r\nAccept: */*\r\n\r\n" + body,
              proxy.record(1).origin_request);
}

struct certificate_case {
    const char* name;
    const char* certificate;  // the fake's
    std::vector<std::string> args;
    const char* url_host;
    const char* message;           // "" for a fetch that succeeds
    const char* server_name = "";  // the SNI the fake got, on a fetch that succeeds
};

TEST(tunnel, the_certificate_is_checked_and_a_refusal_names_the_issuer)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    const certificate_case cases[] = {
        {"trusted, the right name", "origin", trusting_the_test_ca(), "localhost", "", "localhost"},
        // SNI carries names only: an address goes without.
        {"an address, checked as one", "origin", trusting_the_test_ca(), "127.0.0.1", ""},
        {"an IPv6 address, checked as one", "origin", trusting_the_test_ca(), "[::1]", ""},
        {"another name", "other", trusting_the_test_ca(), "localhost",
         "certificate verify failed for localhost: hostname mismatch (issuer: CN=Client Test CA; subject: "
         "CN=other.test)"},
        {"another address", "other", trusting_the_test_ca(), "[::1]",
         "certificate verify failed for ::1: IP address mismatch (issuer: CN=Client Test CA; subject: CN=other.test)"},
        // "w*" stands for a whole label or nothing: a part of one matches no name.
        {"a partial wildcard", "wildcard", trusting_the_test_ca(), "www.example.test",
         "certificate verify failed for www.example.test: hostname mismatch (issuer: CN=Client Test CA; subject: "
         "CN=w*.example.test)"},
        {"an unknown CA", "stranger", trusting_the_test_ca(), "localhost",
         "certificate verify failed for localhost: unable to get local issuer certificate (issuer: CN=Unknown Test CA; "
         "subject: CN=localhost)"},
        {"an interceptor's CA", "intercepted", trusting_the_test_ca(), "localhost",
         "certificate verify failed for localhost: unable to get local issuer certificate (issuer: "
         "CN=Intercepting Test CA; subject: CN=localhost)"},
        {"the system's store does not hold the test CA", "origin", {}, "localhost",
         "certificate verify failed for localhost: unable to get local issuer certificate (issuer: CN=Client Test CA; "
         "subject: CN=localhost)"},
    };
    for (const certificate_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tunnel proxy({origin_answers(page, c.certificate)});
        run_result r =
            run_client(through(proxy) + c.args + std::vector<std::string>{std::string("https://") + c.url_host + "/x"});
        tunnel_record t = proxy.record(1);
        if (c.message[0] == '\0') {
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_EQ(page, r.out);
            EXPECT_EQ("", r.err);
            EXPECT_TRUE(t.handshake_done);
            EXPECT_EQ(c.server_name, t.server_name);
            continue;
        }
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("client: ERROR: TLS: " + std::string(c.message) + "\n", r.err);
        EXPECT_EQ("", r.out);
        // Nothing of the request went to an origin that was not accepted.
        EXPECT_FALSE(t.handshake_done);
        EXPECT_EQ("", t.origin_request);
    }
}

TEST(tunnel, insecure_skips_the_check_and_says_so)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    fake_tunnel proxy({origin_answers(page, "intercepted")});
    run_result r =
        run_client(through(proxy) + std::vector<std::string>{"--insecure", "--details", "https://localhost/"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(page, r.out);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(2u, lines.size()) << r.err;
    EXPECT_EQ("client: TLS: --insecure: the origin's certificate is not verified.", lines[0]);
    EXPECT_NE(std::string::npos, lines[1].find(", cert_subject=\"CN=localhost\", cert_issuer=\"CN=Intercepting Test "
                                               "CA\", cert_days_left="))
        << lines[1];
    EXPECT_NE(std::string::npos, lines[1].find(", cert_verified=no")) << lines[1];
}

// With --insecure nothing is checked, so the check's refusal of the chain is
// no reason: a handshake that then fails for another one says that one.
TEST(tunnel, insecure_gives_the_handshakes_own_reason)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    tunnel_script demanding = origin_answers(page, "intercepted");
    demanding.demand_client_certificate = true;
    fake_tunnel proxy({demanding});
    run_result r = run_client(through(proxy) + std::vector<std::string>{"--insecure", "https://localhost/"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("client: TLS: --insecure: the origin's certificate is not verified.\n"
              "client: ERROR: TLS: handshake with localhost failed: sslv3 alert handshake failure\n",
              r.err);
}

// ---------------------------------------------------------------------------
// What --details and --json add.

// The value of `key=` on a details line, up to the next ", " (or the end).
std::string field(const std::string& line, const std::string& key)
{
    std::size_t at = line.find(", " + key + "=");
    if (at == std::string::npos)
        return "(missing)";
    at += key.size() + 3;
    std::size_t end = line[at] == '"' ? line.find('"', at + 1) + 1 : line.find(", ", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// "1.234 ms" as microseconds; -1 for anything else.
long long ms_field(const std::string& text)
{
    long long whole = 0, thousandths = 0;
    int used = 0;
    if (sscanf(text.c_str(), "%lld.%3lld ms%n", &whole, &thousandths, &used) != 2 || text[used] != '\0')
        return -1;
    return whole * 1000 + thousandths;
}

TEST(tunnel, details_show_each_phase_in_order_and_the_certificate)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    fake_tunnel proxy({origin_answers(page)});
    run_result r = run_client(through(proxy) + trusting_the_test_ca() +
                              std::vector<std::string>{"--details", "https://localhost/"});
    EXPECT_EQ(0, r.status);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(1u, lines.size()) << r.err;
    const std::string& line = lines[0];
    EXPECT_EQ("200", field(line, "status"));
    // The proxy cannot see into the tunnel: whatever the origin's answer says,
    // the proxy itself answered from no cache.
    EXPECT_EQ("unknown()", field(line, "cache"));
    // The caches beyond it are read as on any answer: the origin's page
    // says a CDN answered it from its store.
    EXPECT_EQ("hit(X-Cache)", field(line, "upstream"));
    long long connect = ms_field(field(line, "connect")), tunnel = ms_field(field(line, "tunnel")),
              tls = ms_field(field(line, "tls")), first_byte = ms_field(field(line, "first_byte")),
              total = ms_field(field(line, "total"));
    EXPECT_TRUE(connect >= 0 && connect <= tunnel && tunnel <= tls && tls <= first_byte && first_byte <= total) << line;
    EXPECT_EQ("TLSv1.3", field(line, "tls_version"));
    EXPECT_EQ("\"CN=localhost\"", field(line, "cert_subject"));
    EXPECT_EQ("\"CN=Client Test CA\"", field(line, "cert_issuer"));
    // Made for 30 days a moment ago.
    std::string days = field(line, "cert_days_left");
    EXPECT_TRUE(days == "29" || days == "30") << line;
    EXPECT_EQ("yes", field(line, "cert_verified"));
    EXPECT_EQ(line.size() - std::strlen(", cert_verified=yes"), line.find(", cert_verified=yes"))
        << "the tunnel's fields come last: " << line;
}

TEST(tunnel, json_has_the_tunnels_fields_null_where_nothing_was_measured)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    // An authority-form tunnel, a verified fetch, a refused certificate.
    fake_tunnel opened({proxy_answers("HTTP/1.0 200 OK\r\n\r\n", after_connect::stall)});
    run_result plain = run_client(through(opened) + std::vector<std::string>{"-s", "--json", "localhost:443"});
    fake_tunnel proxy({origin_answers(page), origin_answers(page, "stranger")});
    run_result series =
        run_client(through(proxy) + trusting_the_test_ca() +
                   std::vector<std::string>{"-g", "2", "--interval=0", "--keep-going", "--json", "https://localhost/"});
    EXPECT_EQ(0, plain.status) << plain.err;
    EXPECT_EQ(0, series.status) << series.err;
    std::vector<std::string> a = lines_of(plain.out), b = lines_of(series.out);
    ASSERT_EQ(2u, a.size());
    ASSERT_EQ(3u, b.size());
    json authority = json::parse(a[0]), fetched = json::parse(b[0]), refused = json::parse(b[1]);

    EXPECT_EQ(200, authority["status"]);
    EXPECT_TRUE(authority["tunnel_us"].is_number_integer());
    for (const char* key : {"tls_us", "tls_version", "cert_subject", "cert_issuer", "cert_days_left", "cert_verified"})
        EXPECT_TRUE(authority[key].is_null()) << key;

    EXPECT_TRUE(fetched["ok"]);
    EXPECT_EQ("unknown", fetched["cache"]);
    EXPECT_TRUE(fetched["cache_evidence"].is_null());
    EXPECT_EQ(json::parse(R"([{"verdict":"hit","evidence":"X-Cache","host":"cdn","nearest":false}])"),
              fetched["cache_layers"]);
    EXPECT_LE(fetched["tunnel_us"].get<long long>(), fetched["tls_us"].get<long long>());
    EXPECT_LE(fetched["tls_us"].get<long long>(), fetched["first_byte_us"].get<long long>());
    EXPECT_EQ("TLSv1.3", fetched["tls_version"]);
    EXPECT_EQ("CN=localhost", fetched["cert_subject"]);
    EXPECT_EQ("CN=Client Test CA", fetched["cert_issuer"]);
    EXPECT_TRUE(fetched["cert_days_left"].is_number_integer());
    EXPECT_EQ(true, fetched["cert_verified"]);
    EXPECT_EQ(page.size(), fetched["bytes"]);

    EXPECT_FALSE(refused["ok"]);
    EXPECT_EQ("TLS: certificate verify failed for localhost: unable to get local issuer certificate (issuer: "
              "CN=Unknown Test CA; subject: CN=localhost)",
              refused["error"]);
    EXPECT_TRUE(refused["tls_us"].is_null());
    EXPECT_EQ("CN=Unknown Test CA", refused["cert_issuer"]);
    EXPECT_EQ(false, refused["cert_verified"]);
    EXPECT_EQ(1, json::parse(b[2])["summary"]["failures"]);
}

TEST(tunnel, metrics_carry_the_tunnel_and_handshake_phases_of_the_json_lines)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    fake_tunnel proxy({origin_answers(page), origin_answers(page)});
    temp_dir dir;
    const std::string file = dir.name("probe.prom");
    run_result r = run_client(through(proxy) + trusting_the_test_ca() +
                              std::vector<std::string>{"-g", "2", "--interval=0", "--json", "--metrics=" + file,
                                                       "https://localhost/"});
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(3u, lines.size()) << r.out;
    json first = json::parse(lines[0]), second = json::parse(lines[1]);
    exposition::text t = exposition::read(file_bytes(file));
    EXPECT_TRUE(t.faults.empty()) << t.faults.front();
    for (const char* phase : {"tunnel", "tls"}) {
        SCOPED_TRACE(phase);
        const std::string key = std::string(phase) + "_us";
        long long a = first[key].get<long long>(), b = second[key].get<long long>();
        EXPECT_EQ("2", exposition::value_of(t, "probe_phase_seconds_count", {{"phase", phase}}));
        EXPECT_EQ(a + b, exposition::millionths(exposition::value_of(t, "probe_phase_seconds_sum", {{"phase", phase}})));
        EXPECT_EQ(std::min(a, b), exposition::millionths(exposition::value_of(
                                      t, "probe_phase_seconds", {{"phase", phase}, {"quantile", "0"}})));
        EXPECT_EQ(b, exposition::millionths(exposition::value_of(t, "probe_last_phase_seconds", {{"phase", phase}})));
    }
}

// ---------------------------------------------------------------------------
// Failures along the way, time-outs, interrupts.

TEST(tunnel, a_series_goes_on_past_each_kind_of_failure_with_keep_going)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    fake_tunnel proxy(
        {origin_answers(page, "other"), origin_answers(page),
         proxy_answers("HTTP/1.0 403 Forbidden\r\n\r\n", after_connect::close),
         without_close_notify(origin_answers(page)),
         proxy_answers("HTTP/1.0 200 OK\r\n\r\n", after_connect::raw, "HTTP/1.0 400 Bad Request\r\n\r\n")});
    run_result r =
        run_client(through(proxy) + trusting_the_test_ca() +
                   std::vector<std::string>{"-g", "5", "--interval=0", "--keep-going", "https://localhost/"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(7u, lines.size()) << r.err;
    std::string port = proxy.port_text();
    auto after_number = [](const std::string& line) { return line.substr(line.find("]: ") + 3); };
    EXPECT_EQ("failed: TLS: certificate verify failed for localhost: hostname mismatch (issuer: CN=Client Test CA; "
              "subject: CN=other.test)",
              after_number(lines[0]));
    EXPECT_NE(std::string::npos, lines[1].find(" secs, ")) << lines[1];
    EXPECT_EQ("failed: Tunnel to localhost:443 refused by 127.0.0.1:" + port + ": status 403", after_number(lines[2]));
    // An answer that ends without close_notify may be cut: a failed read.
    EXPECT_EQ("failed: TLS: read: unexpected eof while reading", after_number(lines[3]));
    EXPECT_EQ(0u, after_number(lines[4]).find("failed: TLS: handshake with localhost failed: ")) << lines[4];
    EXPECT_EQ("1 requests, round-trip (secs) min/avg/max = ", lines[5].substr(0, 44));
    EXPECT_EQ("5 attempts, 4 failed, 80.0% loss", lines[6]);
}

TEST(tunnel, an_answer_cut_without_close_notify_is_relayed_and_fails)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    fake_tunnel proxy({without_close_notify(origin_answers(page))});
    run_result r = run_client(through(proxy) + trusting_the_test_ca() + std::vector<std::string>{"https://localhost/"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(page, r.out);
    EXPECT_EQ("client: ERROR: TLS: read: unexpected eof while reading\n", r.err);
}

struct wait_case {
    const char* name;
    tunnel_script script;
    const char* step;
};

TEST(tunnel, timeout_bounds_each_wait_of_the_tunnel)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    const wait_case cases[] = {
        {"the proxy's answer", proxy_answers("", after_connect::stall), "waiting for the tunnel from"},
        {"the handshake", proxy_answers("HTTP/1.0 200 OK\r\n\r\n", after_connect::stall),
         "in the TLS handshake through"},
        {"the origin's answer", holding_the_answer(), "waiting for the answer from"},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tunnel proxy({c.script});
        // Room for every step that is not held to come in time on a loaded
        // machine (the handshake included, under the sanitizers too).
        run_result r = run_client(through(proxy) + trusting_the_test_ca() +
                                  std::vector<std::string>{"--timeout=2", "https://localhost/"});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("client: ERROR: Timed out after 2.000 s " + std::string(c.step) + " 127.0.0.1:" + proxy.port_text() +
                      "\n",
                  r.err);
    }
}

struct interrupt_case {
    const char* name;
    tunnel_script second;  // the fake's part in the exchange that is interrupted
    bool wait_for_hello;   // the client is past the CONNECT, in the handshake
};

TEST(tunnel, an_interrupt_in_either_wait_ends_the_series_quietly)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    const interrupt_case cases[] = {
        {"waiting for the proxy's answer", proxy_answers("", after_connect::stall), false},
        {"in the handshake", proxy_answers("HTTP/1.0 200 OK\r\n\r\n", after_connect::stall), true},
    };
    for (const interrupt_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tunnel proxy({origin_answers(page), c.second});
        child_process child = start_client(through(proxy) + trusting_the_test_ca() +
                                           std::vector<std::string>{"-g", "0", "--interval=0", "https://localhost/"});
        // The second exchange has begun, and it can only be waiting there:
        // nothing comes that could end the wait but the interrupt.
        ASSERT_TRUE(proxy.wait_connect(2));
        if (c.wait_for_hello) {
            ASSERT_TRUE(proxy.wait_held_bytes(2));
        }
        ASSERT_TRUE(wait_until_blocked(child, blocked_in::reading));
        signal_child(child, SIGINT);
        run_result r = finish(child);
        EXPECT_EQ(0, r.status) << r.err;
        std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(3u, lines.size()) << r.err;
        EXPECT_NE(std::string::npos, lines[0].find("[1]: ")) << lines[0];
        EXPECT_EQ("Interrupted.", lines[1]);
        EXPECT_EQ("1 requests, round-trip (secs) min/avg/max = ", lines[2].substr(0, 44));
    }
}

// ---------------------------------------------------------------------------
// Command lines that cannot make a tunnel end before any connection.

struct refused_line_case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
};

TEST(tunnel, command_lines_that_cannot_tunnel_end_before_connecting)
{
    temp_dir dir;
    std::string file = dir.file("f", "x");
    const refused_line_case cases[] = {
        {"plain http",
         {"--tunnel", "http://localhost/"},
         "client: ERROR: --tunnel: http://localhost/: a tunnel leads to host:port or to an https:// URL.\n"},
        {"no port", {"--tunnel", "localhost"}, "client: ERROR: --tunnel: localhost: host:port needs its port.\n"},
        {"mgr: page",
         {"--tunnel", "mgr:info"},
         "client: ERROR: --tunnel: cache_object://127.0.0.1/info: a tunnel leads to host:port or to an https:// "
         "URL.\n"},
        {"an upload with nothing to carry it",
         {"--tunnel", "-P", file, "localhost:443"},
         "client: ERROR: --tunnel host:port sends no request for -P to go with.\n"},
        {"--cacert without --tunnel",
         {"--cacert", file, "https://localhost/"},
         "client: ERROR: --cacert and --insecure go with --tunnel.\n"},
        {"--insecure without --tunnel",
         {"--insecure", "localhost:443"},
         "client: ERROR: --cacert and --insecure go with --tunnel.\n"},
        {"a CA file that holds no certificate",
         {"--tunnel", "--cacert", file, "https://localhost/"},
         "client: ERROR: TLS: cannot load the CAs of " + file + ": no certificate or crl found\n"},
        {"a CA file that does not exist",
         {"--tunnel", "--cacert", dir.name("none.pem"), "https://localhost/"},
         "client: ERROR: TLS: cannot load the CAs of " + dir.name("none.pem") + ": No such file or directory\n"},
        {"a CONNECT longer than a request may be",
         {"--tunnel", "-H", "Proxy-X: " + std::string(5100, 'x'), "https://localhost/"},
         "client: ERROR: request longer than 5119 characters.\n"},
    };
    for (const refused_line_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tunnel proxy({tunnel_script()});
        std::vector<std::string> args = std::vector<std::string>{"-h", "127.0.0.1", "-p", proxy.port_text()} + c.args;
        run_result r = run_client(args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.message, r.err);
        EXPECT_EQ("", r.out);
        // As a check plugin the same message is the UNKNOWN line's reason.
        r = run_client(std::vector<std::string>{"--warning=10", "-s"} + args);
        EXPECT_EQ(3, r.status);
        EXPECT_EQ(c.message, r.err);
        const std::string prefix = "client: ERROR: ";
        EXPECT_EQ("CLIENT UNKNOWN - " + c.message.substr(prefix.size()), r.out);
        EXPECT_EQ(0, proxy.accepted_count());
    }
}

TEST(tunnel, without_libssl_an_https_tunnel_says_so_before_connecting)
{
    fake_tunnel proxy({tunnel_script()});
    run_options options;
    options.environment = {std::string("LD_PRELOAD=") + DLOPEN_SHIM_PATH, "E2E_SHIM_REFUSE_DLOPEN=libssl.so.3",
                           asan_options_with("verify_asan_link_order=0")};
    run_result r = run_client(through(proxy) + std::vector<std::string>{"https://localhost/"}, options);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("client: ERROR: TLS: cannot load libssl.so.3: ")) << r.err;
    EXPECT_EQ(0, proxy.accepted_count());
}

// ---------------------------------------------------------------------------
// What a run without TLS pays: nothing. OpenSSL is mapped only into a run
// that makes a TLS tunnel.

bool maps_openssl(const child_process& child)
{
    std::ifstream maps("/proc/" + std::to_string(child.pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libssl.so") != std::string::npos || line.find("libcrypto.so") != std::string::npos)
            return true;
    return false;
}

TEST(tunnel, only_an_https_tunnel_loads_openssl)
{
    ASSERT_TRUE(certificates().ok) << no_certificates;
    struct load_case {
        const char* name;
        std::vector<std::string> args;
        bool loads;
    };
    const load_case cases[] = {
        {"a plain request", {"http://localhost/"}, false},
        {"an https URL without --tunnel", {"https://localhost/"}, false},
        {"a tunnel to host:port", {"--tunnel", "localhost:443"}, false},
        {"an https tunnel", {"--tunnel", "--cacert", certificates().pem("ca"), "https://localhost/"}, true},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held after the request (or the CONNECT, or the TLS handshake's
        // first step) until the client has been looked at.
        fake_proxy proxy({{read_request(), await_release()}});
        child_process child = start_client(via(proxy) + c.args);
        ASSERT_TRUE(proxy.wait_request(1));
        ASSERT_TRUE(wait_until_blocked(child, blocked_in::reading));
        EXPECT_EQ(c.loads, maps_openssl(child));
        signal_child(child, SIGTERM);
        proxy.release();
        finish(child);
    }
}

}  // namespace
}  // namespace e2e
