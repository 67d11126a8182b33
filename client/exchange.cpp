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

// Sends the whole upload file from its start. A failure is reported and the
// exchange goes on, so the proxy's answer is still read.
void send_upload_body(int socket_fd, int file_fd)
{
    lseek(file_fd, 0, SEEK_SET);
    ssize_t result;
    while ((result = read(file_fd, transfer_buffer, sizeof transfer_buffer)) > 0) {
        result = write_all(socket_fd, transfer_buffer, result);
        if (result <= 0)
            break;
    }
    if (result < 0)
        fputs("client: ERROR: Cannot send file.\n", stderr);
}

}  // namespace

long long run_exchange(const client_settings& s, const char* request, struct timeval* start_time)
{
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
        send_upload_body(socket_fd, s.upload_fd);

    long long response_bytes = relay_answer(socket_fd, s.print_body, transfer_buffer, sizeof transfer_buffer);
    close(socket_fd);
    return response_bytes;
}

void check_standard_output()
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("client: ERROR: write to standard output");
        exit(1);
    }
}
