// SPDX-License-Identifier: MIT
// A scripted stand-in for a proxy that tunnels, and for the origin behind it:
// it reads the CONNECT, answers it, and then (when the script says so) takes
// the TLS handshake itself with a test certificate and answers the request
// that comes through. So it is also what an intercepting proxy looks like.
//
// It listens on 127.0.0.1, serves one connection after another on a thread
// of its own, and records what each one brought. Every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The test certificates of tests/tls/make_test_certs.sh, made once for the
// test program in a directory of its own (removed at its end). path("ca")
// is ca.pem; ok is false when they could not be made.
struct test_certificates {
    bool ok = false;
    std::string dir;
    std::string pem(const std::string& name) const { return dir + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return dir + "/" + name + ".key"; }
};
const test_certificates& certificates();

// What follows a 2xx answer to the CONNECT.
enum class after_connect {
    tls,    // the handshake with `certificate`, the request, `answer`
    close,  // nothing: the connection is closed
    stall,  // nothing: the connection is held until the client closes it
    raw,    // `answer` in the clear, then the close
};

struct tunnel_script {
    // Sent once the CONNECT is in; empty: nothing, and the connection is
    // closed (then == close) or held until the client closes it.
    std::string connect_answer = "HTTP/1.0 200 Connection established\r\n\r\n";
    after_connect then = after_connect::tls;
    std::string certificate = "origin";  // of certificates()
    std::string answer;                  // the origin's answer
    bool hold_answer = false;            // tls: read the request, then hold, answering nothing
    bool close_notify = true;            // tls: end with close_notify, not only the TCP close
    // tls: demand a client certificate and fail the handshake without one,
    // in TLS 1.2, where the refusal comes before the client's handshake ends.
    bool demand_client_certificate = false;
};

// What one connection brought.
struct tunnel_record {
    std::string connect_request;  // up to and with the empty line
    std::string origin_request;   // decrypted: head, and Content-length bytes of body
    std::string server_name;      // SNI, "" when the client sent none
    bool handshake_done = false;
    std::size_t held_bytes = 0;  // read while the connection was held (a stall)
    std::string failure;         // what went wrong on the fake's side
};

using namespace std::chrono_literals;

class fake_tunnel {
public:
    // scripts[i] for connection i; the last one repeats.
    explicit fake_tunnel(std::vector<tunnel_script> scripts);
    ~fake_tunnel();
    fake_tunnel(const fake_tunnel&) = delete;
    fake_tunnel& operator=(const fake_tunnel&) = delete;

    bool listening_ok() const { return listen_fd_ >= 0; }
    std::string port_text() const { return std::to_string(port_); }
    // Waits, bounded, until connection n (from 1) is over on the fake's side.
    bool wait_done(int n, std::chrono::milliseconds limit = 20s);
    // Waits, bounded, until connection n has sent its whole CONNECT.
    bool wait_connect(int n, std::chrono::milliseconds limit = 20s);
    // Waits, bounded, until connection n, held, has sent bytes (a ClientHello).
    bool wait_held_bytes(int n, std::chrono::milliseconds limit = 20s);
    int accepted_count();
    tunnel_record record(int n);

private:
    void serve();
    void play(int index, int fd);
    void hold_until_closed(int index, int fd);

    std::vector<tunnel_script> scripts_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<tunnel_record> records_;
    int done_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace e2e
