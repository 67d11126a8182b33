// SPDX-License-Identifier: MIT
#include "fake_tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace e2e {

namespace {

constexpr int step_limit_ms = 20000;

struct certificate_dir : test_certificates {
    certificate_dir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "client-certs-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return;
        dir = pattern;
        std::string command = std::string("bash ") + MAKE_TEST_CERTS_PATH + " " + dir + " >/dev/null";
        ok = std::system(command.c_str()) == 0;
    }
    ~certificate_dir()
    {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
};

// Size of a complete request in r, or 0 while it is incomplete: the head up
// to the empty line, and Content-length bytes of body when it names them.
std::size_t complete_request_size(const std::string& r)
{
    std::size_t end = r.find("\r\n\r\n");
    if (end == std::string::npos)
        return 0;
    std::string lower = r.substr(0, end + 4);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("\r\ncontent-length:");
    std::size_t body = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    return r.size() >= end + 4 + body ? end + 4 + body : 0;
}

std::string openssl_error()
{
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

}  // namespace

const test_certificates& certificates()
{
    static certificate_dir made;
    return made;
}

fake_tunnel::fake_tunnel(std::vector<tunnel_script> scripts) : scripts_(std::move(scripts))
{
    if (scripts_.empty())
        scripts_.emplace_back();
    // OpenSSL writes to the socket itself, without MSG_NOSIGNAL: a client
    // that went away must not end the test program. Clients start with
    // SIGPIPE as it was (child_process resets it).
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(fd, 16) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    listen_fd_ = fd;
    thread_ = std::thread([this] { serve(); });
}

fake_tunnel::~fake_tunnel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    if (wake_pipe_[1] >= 0)
        (void)!write(wake_pipe_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    for (int fd : wake_pipe_)
        if (fd >= 0)
            ::close(fd);
}

bool fake_tunnel::wait_done(int n, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done_ >= n; });
}

bool fake_tunnel::wait_connect(int n, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return static_cast<int>(records_.size()) >= n &&
               records_[n - 1].connect_request.find("\r\n\r\n") != std::string::npos;
    });
}

bool fake_tunnel::wait_held_bytes(int n, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return static_cast<int>(records_.size()) >= n && records_[n - 1].held_bytes > 0; });
}

// Reads from fd, counting, until the client closes it, the fake stops or
// the step's time runs out.
void fake_tunnel::hold_until_closed(int index, int fd)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(step_limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        poll(fds, 2, 100);
        if (fds[1].revents)
            return;
        if (!fds[0].revents)
            continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        records_[index].held_bytes += static_cast<std::size_t>(n);
        changed_.notify_all();
    }
}

int fake_tunnel::accepted_count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(records_.size());
}

tunnel_record fake_tunnel::record(int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return n >= 1 && n <= static_cast<int>(records_.size()) ? records_[n - 1] : tunnel_record{};
}

void fake_tunnel::serve()
{
    for (;;) {
        pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        poll(fds, 2, 1000);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
        }
        if (!(fds[1].revents & POLLIN))
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Every blocking call of the connection is bounded.
        timeval limit = {step_limit_ms / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        int index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.emplace_back();
            index = static_cast<int>(records_.size()) - 1;
            changed_.notify_all();
        }
        play(index, fd);
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        done_++;
        changed_.notify_all();
    }
}

void fake_tunnel::play(int index, int fd)
{
    const tunnel_script& s = scripts_[std::min<std::size_t>(index, scripts_.size() - 1)];
    tunnel_record r;
    auto keep = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        records_[index] = r;
        changed_.notify_all();
    };
    // The client sends nothing behind its CONNECT until the answer: reading
    // in chunks takes no byte of the tunnel.
    while (r.connect_request.find("\r\n\r\n") == std::string::npos) {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            r.failure = "no complete CONNECT";
            keep();
            return;
        }
        r.connect_request.append(buffer, static_cast<std::size_t>(n));
    }
    keep();
    if (s.connect_answer.empty()) {
        if (s.then != after_connect::close)
            hold_until_closed(index, fd);
        return;
    }
    if (::send(fd, s.connect_answer.data(), s.connect_answer.size(), MSG_NOSIGNAL) < 0)
        return;
    if (s.then == after_connect::close)
        return;
    if (s.then == after_connect::stall) {
        hold_until_closed(index, fd);
        return;
    }
    if (s.then == after_connect::raw) {
        (void)!::send(fd, s.answer.data(), s.answer.size(), MSG_NOSIGNAL);
        return;
    }

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL* ssl = context ? SSL_new(context) : nullptr;
    if (!ssl || SSL_use_certificate_chain_file(ssl, certificates().pem(s.certificate).c_str()) != 1 ||
        SSL_use_PrivateKey_file(ssl, certificates().key(s.certificate).c_str(), SSL_FILETYPE_PEM) != 1) {
        r.failure = "TLS set-up: " + openssl_error();
    } else {
        if (s.demand_client_certificate) {
            SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
        }
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            r.handshake_done = true;
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            r.server_name = name ? name : "";
            keep();
            while (complete_request_size(r.origin_request) == 0) {
                char buffer[65536];
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                r.origin_request.append(buffer, static_cast<std::size_t>(n));
            }
            keep();
            if (s.hold_answer) {
                hold_until_closed(index, fd);
            } else {
                std::size_t sent = 0;
                while (sent < s.answer.size()) {
                    int n = SSL_write(ssl, s.answer.data() + sent, static_cast<int>(s.answer.size() - sent));
                    if (n <= 0)
                        break;
                    sent += static_cast<std::size_t>(n);
                }
                if (sent < s.answer.size())
                    r.failure = "the answer did not go out: " + openssl_error();
                if (s.close_notify)
                    SSL_shutdown(ssl);
            }
        } else {
            // The client refused the handshake: what it said is in the queue.
            r.failure = "handshake: " + openssl_error();
        }
    }
    keep();
    SSL_free(ssl);
    SSL_CTX_free(context);
}

}  // namespace e2e
