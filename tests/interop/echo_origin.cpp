// SPDX-License-Identifier: MIT
// A loopback origin that answers every request with the request head it
// received, as a message/http body.  nginx answers TRACE with 405, so this is
// where a forwarded TRACE lands and shows which Max-Forwards survived the hop.
//
// Usage: echo_origin PORT_FILE LOG_FILE
// Binds 127.0.0.1 on a port the kernel picks (no collision to retry), writes
// that port into PORT_FILE once it listens, and logs each request line to
// LOG_FILE before answering, so the log is complete by the time the answer
// has reached anyone.  It serves one connection at a time until SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t head_limit = 65536;
constexpr std::size_t body_limit = 64u << 20;

// Reads until the blank line that ends the head; false on a timeout, a
// closed connection or a head that will not end.
bool read_head(int fd, std::string* head, std::string* rest)
{
    char buf[4096];
    std::string data;
    for (;;) {
        std::size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            *head = data.substr(0, end + 4);
            *rest = data.substr(end + 4);
            return true;
        }
        if (data.size() > head_limit)
            return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

// Content-Length of the head, case-insensitively; 0 when absent.
std::size_t content_length(const std::string& head)
{
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(head.c_str() + at, "content-length:", 15) == 0)
            return std::strtoull(head.c_str() + at + 15, nullptr, 10);
    }
    return 0;
}

// The body is read and dropped: closing with unread data would reset the
// connection and could cut the answer short on the peer's side.
void drain_body(int fd, std::size_t remaining)
{
    char buf[65536];
    if (remaining > body_limit)
        remaining = body_limit;
    while (remaining > 0) {
        ssize_t n = read(fd, buf, remaining < sizeof buf ? remaining : sizeof buf);
        if (n <= 0)
            return;
        remaining -= static_cast<std::size_t>(n);
    }
}

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void serve(int fd, FILE* log)
{
    // A peer that stalls must not hold the single-connection loop forever.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    std::string head;
    std::string rest;
    if (!read_head(fd, &head, &rest))
        return;
    std::size_t length = content_length(head);
    if (length > rest.size())
        drain_body(fd, length - rest.size());

    fprintf(log, "%s\n", head.substr(0, head.find("\r\n")).c_str());
    fflush(log);

    std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: message/http\r\nContent-Length: " +
                         std::to_string(head.size()) + "\r\nConnection: close\r\n\r\n" + head;
    write_all(fd, answer);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT_FILE LOG_FILE\n", argv[0]);
        return 2;
    }
    FILE* log = fopen(argv[2], "a");
    if (!log) {
        perror(argv[2]);
        return 1;
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        perror("socket");
        return 1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        listen(listener, 16) < 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) < 0) {
        perror("bind/listen");
        return 1;
    }

    // Written under another name and renamed, so a reader never sees half a number.
    std::string partial = std::string(argv[1]) + ".partial";
    FILE* port_file = fopen(partial.c_str(), "w");
    if (!port_file || fprintf(port_file, "%d\n", ntohs(address.sin_port)) < 0 ||
        fclose(port_file) != 0 || rename(partial.c_str(), argv[1]) != 0) {
        perror(argv[1]);
        return 1;
    }

    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        serve(fd, log);
        close(fd);
    }
}
