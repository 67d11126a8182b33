// SPDX-License-Identifier: MIT
// One exchange: a new connection, the request, the upload body, the answer.
#include "client/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Body and answer share it; nothing is allocated during an exchange.
char transfer_buffer[message_size];
// Where exchange_result::failure points: room for the longest message, the
// whole request behind "Cannot send request?".
char failure_text[2 * message_size];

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

enum class upload_outcome { sent, failed, timed_out };

// Sends the upload file's first `size` bytes from its start: exactly what the
// Content-length line declared, also when the file has grown since. Failed:
// a read of the file failed or found it shorter than declared, or the
// connection took no more; timed out: --timeout ran out waiting for room.
upload_outcome send_upload_body(int socket_fd, int file_fd, std::int64_t size, long long timeout_us)
{
    lseek(file_fd, 0, SEEK_SET);
    std::int64_t left = size;
    bool timed_out = false;
    while (left > 0) {
        std::size_t want = left < static_cast<std::int64_t>(sizeof transfer_buffer) ? static_cast<std::size_t>(left)
                                                                                   : sizeof transfer_buffer;
        ssize_t count = read(file_fd, transfer_buffer, want);
        if (count <= 0)
            break;
        ssize_t sent = timeout_us ? send_within(socket_fd, transfer_buffer, count, timeout_us, &timed_out)
                                  : write_all(socket_fd, transfer_buffer, count);
        if (sent <= 0)
            break;
        left -= count;
    }
    if (timed_out)
        return upload_outcome::timed_out;
    return left > 0 ? upload_outcome::failed : upload_outcome::sent;
}

// The failure's text for the driver's line: without the "client: " and
// "ERROR: " in front, and only up to the first line end (the request that
// "Cannot send request?" carries has many).
const char* bare_failure(char* text)
{
    const char* bare = text;
    if (strncmp(bare, "client: ", 8) == 0)
        bare += 8;
    if (strncmp(bare, "ERROR: ", 7) == 0)
        bare += 7;
    text[strcspn(text, "\r\n")] = '\0';
    return bare;
}

void vnote_failure(bool quiet, exchange_result* result, const char* format, va_list args)
{
    if (!quiet) {
        va_list copy;
        va_copy(copy, args);
        vfprintf(stderr, format, copy);
        va_end(copy);
    }
    if (!result->failure) {
        vsnprintf(failure_text, sizeof failure_text, format, args);
        result->failure = bare_failure(failure_text);
    }
}

// A failure the exchange survives. Its message (format, ending in a line
// feed) goes to standard error at once, as it always did, unless --keep-going
// leaves the report to the driver's line; the first one becomes
// result->failure either way.
__attribute__((format(printf, 3, 4))) void note_failure(bool quiet, exchange_result* result, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vnote_failure(quiet, result, format, args);
    va_end(args);
}

// A failure that ends the exchange, noted as above. Without --keep-going it
// ends the process with status 1, as it always did; with it the socket (if
// any) is closed and the result goes back to the driver.
__attribute__((format(printf, 4, 5))) exchange_result give_up(const client_settings& s, int socket_fd,
                                                              exchange_result result, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vnote_failure(s.keep_going, &result, format, args);
    va_end(args);
    if (!s.keep_going)
        exit(1);
    if (socket_fd >= 0)
        close(socket_fd);
    return result;
}

bool timed_out_sending(const client_settings& s, int error)
{
    return s.timeout_us && (error == EAGAIN || error == EWOULDBLOCK);
}

}  // namespace

exchange_result run_exchange(const client_settings& s, const char* request, struct timeval* start_time)
{
    exchange_result result;
    int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (socket_fd < 0)
        return give_up(s, -1, result, "client: socket: %s\n", strerror(errno));
    if (s.timeout_us && !bound_socket_waits(socket_fd, s.timeout_us))
        return give_up(s, socket_fd, result, "client: ERROR: setsockopt: %s\n", strerror(errno));
    if (s.bind_host) {
        int bound = bind_local_address(socket_fd, s.bind_host);
        if (bound == lookup_failed)
            return give_up(s, socket_fd, result, "client: bind: %s: Host not found.\n", s.bind_host);
        if (bound < 0)
            return give_up(s, socket_fd, result, "client: bind: %s\n", strerror(errno));
    }
    int connected = connect_to_proxy(socket_fd, s.proxy_host, static_cast<std::uint16_t>(s.proxy_port), start_time);
    if (looks_at_answer_head(s) && connected == 0) {
        current_time(&result.connected_at);
        result.connected = true;
    }
    if (connected == lookup_failed)
        return give_up(s, socket_fd, result, "client: ERROR: Cannot connect to %s:%d: Host unknown.\n", s.proxy_host,
                       s.proxy_port);
    if (connected < 0 && s.timeout_us && errno == EINPROGRESS)
        return give_up(s, socket_fd, result, "client: ERROR: Timed out after %s s connecting to %s:%d\n",
                       seconds_of(s.timeout_us).text, s.proxy_host, s.proxy_port);
    if (connected < 0) {
        int error = errno;
        char prefix[message_size];
        snprintf(prefix, sizeof prefix, "client: ERROR: Cannot connect to %s:%d", s.proxy_host, s.proxy_port);
        return give_up(s, socket_fd, result, "%s: %s\n", prefix, strerror(error));
    }

    std::size_t length = strlen(request);
    ssize_t written = write(socket_fd, request, length);
    if (written < 0 && timed_out_sending(s, errno))
        return give_up(s, socket_fd, result, "client: ERROR: Timed out after %s s sending to %s:%d\n",
                       seconds_of(s.timeout_us).text, s.proxy_host, s.proxy_port);
    if (written < 0)
        return give_up(s, socket_fd, result, "client: ERROR: write: %s\n", strerror(errno));
    if (static_cast<std::size_t>(written) != length)
        return give_up(s, socket_fd, result, "client: ERROR: Cannot send request?: %s\n", request);
    if (s.upload_path) {
        upload_outcome upload = send_upload_body(socket_fd, s.upload_fd, s.upload_size, s.timeout_us);
        if (upload == upload_outcome::timed_out)
            return give_up(s, socket_fd, result, "client: ERROR: Timed out after %s s sending to %s:%d\n",
                           seconds_of(s.timeout_us).text, s.proxy_host, s.proxy_port);
        // The proxy's answer is still read: it may say why it took no more.
        result.upload_failed = upload == upload_outcome::failed;
        if (result.upload_failed)
            note_failure(s.keep_going, &result, "client: ERROR: Cannot send file.\n");
    }

    // The head, when it is looked at, comes through the buffer; the rest of
    // the answer goes as it always does.
    if (!looks_at_answer_head(s)
        || relay_answer_head(socket_fd, s.print_body, transfer_buffer, sizeof transfer_buffer, &result))
        relay_answer(socket_fd, s.print_body, transfer_buffer, sizeof transfer_buffer, &result);
    if (result.read_failed)
        note_failure(s.keep_going, &result, "client: ERROR: read: %s\n", strerror(result.read_error));
    if (result.answer_timed_out)
        return give_up(s, socket_fd, result, "client: ERROR: Timed out after %s s waiting for the answer from %s:%d\n",
                       seconds_of(s.timeout_us).text, s.proxy_host, s.proxy_port);
    // --fail: the answer was relayed all the same.
    if (s.fail_on_error_status && result.status >= 400) {
        result.status_failed = true;
        note_failure(s.keep_going, &result, "client: ERROR: answer status %d\n", result.status);
    }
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
