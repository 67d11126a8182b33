// SPDX-License-Identifier: MIT
// The answer's way from the socket to standard output, or into the count only.
//
// Every byte goes out in order and is counted; a read that fails other than by
// an interrupt is reported, so a cut answer never passes for a whole one. An
// interrupt (SIGINT, ping mode) ends the relay at its next step; a call that
// any other signal cut short is made again.
// Where Linux offers it the bytes
// stay in the kernel: splice(2) into a standard output that is a pipe, through
// a private pipe into a file or device, recv(2) with MSG_TRUNC when they are
// only counted. Everywhere else, and after any failure of those calls that
// says "not here", they go through the caller's buffer. A write to standard
// output that a signal cut short is made again, and a non-blocking standard
// output that is full is waited for: the printed answer is never cut, it
// arrives whole or the failed write is reported.
#include "client/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "client/output.h"

namespace {

enum class output_path {
    undecided,
    buffered,       // read into the buffer, written on to standard output
    direct_splice,  // standard output is a pipe: socket to it in one call
    staged_splice,  // socket to a private pipe, private pipe to standard output
};

// Chosen at the first printed answer and kept for the process; a fast path
// that turns out not to work here falls back to buffered for good.
output_path print_path = output_path::undecided;
// Cleared when the kernel will not discard socket bytes unread.
bool discard_works = true;
// The private pipe of the staged path, made once; empty between calls.
int stage_pipe[2] = {-1, -1};

// What one call may move: the pipe's capacity or the bytes queued on the
// socket bound it long before this.
constexpr std::size_t splice_limit = std::size_t{1} << 30;
constexpr std::size_t discard_limit = std::size_t{1} << 30;
// Fewer, larger splices (and reads for whoever drains standard output);
// the system's default ceiling for unprivileged pipes.
constexpr int pipe_size = 1 << 20;

enum class fast_result { finished, fall_back };

// The call is not available for this pair of descriptors (or this kernel);
// nothing was consumed by the failed call.
bool not_supported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

output_path choose_print_path()
{
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) < 0)
        return output_path::buffered;
    if (S_ISFIFO(st.st_mode)) {
        // A reader that drains 64 KiB at a time keeps the pipe full and both
        // sides switching; a larger pipe lets it take bigger bites. Never
        // shrunk; a refusal leaves the pipe as it was.
        int current = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
        if (current >= 0 && current < pipe_size)
            fcntl(STDOUT_FILENO, F_SETPIPE_SZ, pipe_size);
        // A non-blocking one goes through the private pipe: spliced straight
        // into, it would say EAGAIN both when it is full and when the
        // socket's time-out runs out, and the two need different answers.
        if (!output_nonblocking())
            return output_path::direct_splice;
    } else if (S_ISCHR(st.st_mode) && isatty(STDOUT_FILENO)) {
        // A terminal gets what the operator reads; no reason to be clever there.
        return output_path::buffered;
    } else if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        return output_path::buffered;
    }
    if (pipe2(stage_pipe, O_CLOEXEC) < 0)
        return output_path::buffered;
    fcntl(stage_pipe[1], F_SETPIPE_SZ, pipe_size);  // the default size works too
    return output_path::staged_splice;
}

// Counts the answer without copying it; falls back to reading it into the
// buffer when the kernel does not discard TCP bytes unread.
void count_answer(int socket_fd, char* buffer, std::size_t size, exchange_result* result)
{
    while (!exchange_interrupted) {
        // The kernel does not touch the buffer with MSG_TRUNC on TCP; a
        // kernel that would copy fails with EFAULT and consumes nothing.
        ssize_t count = discard_works ? recv(socket_fd, nullptr, discard_limit, MSG_TRUNC)
                                      : read(socket_fd, buffer, size);
        if (count > 0) {
            result->response_bytes += count;
            continue;
        }
        if (count == 0)
            return;
        if (discard_works && (not_supported(errno) || errno == EFAULT))
            discard_works = false;
        else if (!read_again(result))
            return;
    }
}

// Writes `pending` bytes left in the private pipe through the buffer, so
// that the buffered path can carry on behind them.
void drain_stage(std::size_t pending, char* buffer, std::size_t size)
{
    while (pending > 0) {
        ssize_t count = read(stage_pipe[0], buffer, pending < size ? pending : size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            output_failed();  // bytes already taken from the socket would be lost
        write_output(buffer, count);
        pending -= count;
    }
}

// Socket straight into the standard output pipe.
fast_result relay_direct(int socket_fd, exchange_result* result)
{
    while (!exchange_interrupted) {
        ssize_t moved = splice(socket_fd, nullptr, STDOUT_FILENO, nullptr, splice_limit, 0);
        if (moved > 0) {
            result->response_bytes += moved;
            continue;
        }
        if (moved == 0)
            return fast_result::finished;
        if (errno == EPIPE)
            output_failed();
        // A full non-blocking pipe says this before anything is taken from
        // the socket; a blocking one never does, and then it is the socket's
        // time-out.
        if (errno == EAGAIN && output_nonblocking()) {
            wait_until_writable();
            continue;
        }
        if (not_supported(errno))
            return fast_result::fall_back;
        // A signal may have cut the wait on either side short, on the socket
        // or on a full standard output: made again all the same.
        if (!read_again(result))
            return fast_result::finished;
    }
    return fast_result::finished;
}

// Socket into the private pipe, then all of it on to standard output before
// the next chunk, so the pipe is empty whenever this returns.
fast_result relay_staged(int socket_fd, char* buffer, std::size_t size, exchange_result* result)
{
    while (!exchange_interrupted) {
        ssize_t staged = splice(socket_fd, nullptr, stage_pipe[1], nullptr, splice_limit, 0);
        if (staged == 0)
            return fast_result::finished;
        if (staged < 0) {
            if (not_supported(errno))
                return fast_result::fall_back;
            if (!read_again(result))
                return fast_result::finished;
            continue;
        }
        result->response_bytes += staged;
        std::size_t pending = static_cast<std::size_t>(staged);
        while (pending > 0) {
            // With no offset, a file's position is used and advanced as by write(2).
            ssize_t moved = splice(stage_pipe[0], nullptr, STDOUT_FILENO, nullptr, pending, 0);
            if (moved > 0) {
                pending -= moved;
                continue;
            }
            if (moved < 0 && errno == EINTR)
                continue;
            if (moved < 0 && errno == EAGAIN) {
                wait_until_writable();
                continue;
            }
            // O_APPEND files refuse splice with EINVAL, so do some devices.
            if (moved == 0 || not_supported(errno)) {
                drain_stage(pending, buffer, size);
                return fast_result::fall_back;
            }
            output_failed();
        }
    }
    return fast_result::finished;
}

}  // namespace

// After a failed read of the answer: true when a signal cut it short, so it
// is made again unless that was an interrupt (the loops look at
// exchange_interrupted first). Otherwise it ends the relay: EAGAIN is the
// socket's time-out (--timeout; a blocking socket gives it for nothing
// else), anything else a failed read; the exchange reports both.
bool read_again(exchange_result* result)
{
    if (errno == EINTR)
        return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        result->answer_timed_out = true;
        return false;
    }
    result->read_failed = true;
    result->read_error = errno;
    return false;
}

void prepare_answer_output(bool print_body)
{
    if (print_body && print_path == output_path::undecided)
        print_path = choose_print_path();
}

void relay_answer(int socket_fd, bool print_body, char* buffer, std::size_t size, exchange_result* result)
{
    if (!print_body) {
        count_answer(socket_fd, buffer, size, result);
        return;
    }

    prepare_answer_output(true);
    // Whatever stdio holds must reach the descriptor before the answer is
    // written behind its back.
    check_standard_output();
    if (print_path != output_path::buffered) {
        fast_result ended = print_path == output_path::direct_splice
                                ? relay_direct(socket_fd, result)
                                : relay_staged(socket_fd, buffer, size, result);
        if (ended == fast_result::finished)
            return;
        print_path = output_path::buffered;
    }

    while (!exchange_interrupted) {
        ssize_t count = read(socket_fd, buffer, size);
        if (count > 0) {
            result->response_bytes += count;
            write_output(buffer, count);
        } else if (count == 0 || !read_again(result)) {
            return;
        }
    }
}
