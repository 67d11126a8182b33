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

// Writes all of data, completing short writes; the result of the write that
// stopped it (0 or less) on failure, else the count.
ssize_t write_all(int fd, const char* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        ssize_t written = write(fd, data + done, length - done);
        if (written <= 0)
            return written;
        done += written;
    }
    return static_cast<ssize_t>(done);
}

// Sends the upload file's first `size` bytes from its start: exactly what the
// Content-length line declared, also when the file has grown since. False
// when that failed: a read of the file failed or found it shorter than
// declared, or the connection took no more. A failure is reported and the
// exchange goes on, so the proxy's answer is still read.
bool send_upload_body(int socket_fd, int file_fd, std::int64_t size)
{
    lseek(file_fd, 0, SEEK_SET);
    std::int64_t left = size;
    while (left > 0) {
        std::size_t want = left < static_cast<std::int64_t>(sizeof transfer_buffer) ? static_cast<std::size_t>(left)
                                                                                   : sizeof transfer_buffer;
        ssize_t count = read(file_fd, transfer_buffer, want);
        if (count <= 0 || write_all(socket_fd, transfer_buffer, count) <= 0)
            break;
        left -= count;
    }
    if (left > 0) {
        fputs("client: ERROR: Cannot send file.\n", stderr);
        return false;
    }
    return true;
}

}  // namespace

exchange_result run_exchange(const client_settings& s, const char* request, struct timeval* start_time)
{
    exchange_result result;
    int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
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
    if (looks_at_answer_head(s))
        current_time(&result.connected_at);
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
    if (s.upload_path)
        result.upload_failed = !send_upload_body(socket_fd, s.upload_fd, s.upload_size);

    // The head, when it is looked at, comes through the buffer; the rest of
    // the answer goes as it always does.
    if (!looks_at_answer_head(s)
        || relay_answer_head(socket_fd, s.print_body, transfer_buffer, sizeof transfer_buffer, &result))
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
