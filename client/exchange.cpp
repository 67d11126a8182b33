// SPDX-License-Identifier: MIT
// One exchange: a new connection, the request, the upload body, the answer.
#include "client/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Body and answer share it; nothing is allocated during an exchange.
char transfer_buffer[message_size];

enum class send_outcome {
    sent,
    failed,       // reported by whoever found it
    interrupted,  // SIGINT: the exchange ends, unreported
};

// Writes all of data, completing short writes and resuming calls that another
// signal cut short.
send_outcome write_all(int fd, const char* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        if (exchange_interrupted)
            return send_outcome::interrupted;
        ssize_t written = write(fd, data + done, length - done);
        if (written > 0)
            done += written;
        else if (written == 0 || errno != EINTR)
            return send_outcome::failed;
    }
    return send_outcome::sent;
}

// Sends the upload file's first `size` bytes from its start: exactly what the
// Content-length line declared, also when the file has grown since. Failed
// when a read of the file failed or found it shorter than declared, or the
// connection took no more: that is reported here, and the exchange goes on,
// so the proxy's answer is still read.
send_outcome send_upload_body(int socket_fd, int file_fd, std::int64_t size)
{
    lseek(file_fd, 0, SEEK_SET);
    std::int64_t left = size;
    while (left > 0) {
        if (exchange_interrupted)
            return send_outcome::interrupted;
        std::size_t want = left < static_cast<std::int64_t>(sizeof transfer_buffer) ? static_cast<std::size_t>(left)
                                                                                   : sizeof transfer_buffer;
        ssize_t count = read(file_fd, transfer_buffer, want);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        send_outcome sent = write_all(socket_fd, transfer_buffer, count);
        if (sent == send_outcome::interrupted)
            return sent;
        if (sent == send_outcome::failed)
            break;
        left -= count;
    }
    if (left > 0) {
        fputs("client: ERROR: Cannot send file.\n", stderr);
        return send_outcome::failed;
    }
    return send_outcome::sent;
}

// The request in one write; a failure ends the process.
void send_request(int socket_fd, const char* request)
{
    std::size_t length = strlen(request);
    ssize_t written = write(socket_fd, request, length);
    if (written < 0) {
        perror("client: ERROR: write");
        exit(1);
    }
    if (static_cast<std::size_t>(written) != length) {
        fprintf(stderr, "client: ERROR: Cannot send request?: %s\n", request);
        exit(1);
    }
}

}  // namespace

exchange_result run_exchange(const client_settings& s, const char* request, struct timeval* start_time)
{
    exchange_result result;
    exchange_interrupted = 0;
    int socket_fd = socket(socket_family(s), SOCK_STREAM, 0);
    if (socket_fd < 0) {
        perror("client: socket");
        exit(1);
    }
    if (s.bind_host) {
        int bound = bind_local_address(socket_fd, s.bind_host);
        if (bound == lookup_failed) {
            fprintf(stderr, "client: bind: %s: Host not found.\n", s.bind_host);
            exit(1);
        }
        if (bound < 0) {
            perror("client: bind");
            exit(1);
        }
    }
    int connected = connect_to_proxy(socket_fd, s.proxy_host, static_cast<std::uint16_t>(s.proxy_port), start_time);
    if (connected == lookup_failed) {
        fprintf(stderr, "client: ERROR: Cannot connect to %s:%d: Host unknown.\n", s.proxy_host, s.proxy_port);
        exit(1);
    }
    if (connected < 0) {
        char prefix[message_size];
        snprintf(prefix, sizeof prefix, "client: ERROR: Cannot connect to %s:%d", s.proxy_host, s.proxy_port);
        perror(prefix);
        exit(1);
    }

    // An interrupt that comes from here on ends the exchange at once and
    // unreported; one that cuts the connect or the request write short gets
    // that step's message.
    if (!exchange_interrupted)
        send_request(socket_fd, request);
    if (s.upload_path && !exchange_interrupted)
        result.upload_failed = send_upload_body(socket_fd, s.upload_fd, s.upload_size) == send_outcome::failed;
    if (!exchange_interrupted)
        relay_answer(socket_fd, s.print_body, transfer_buffer, sizeof transfer_buffer, &result);
    close(socket_fd);
    return result;
}

void check_standard_output()
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("client: ERROR: write to standard output");
        exit(1);
    }
}
