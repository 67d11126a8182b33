// SPDX-License-Identifier: MIT
// The kernel's own stamps for the phases of an exchange.
//
// Connect: TCP takes a round-trip sample from the handshake, the SYN's
// departure to the SYN-ACK's arrival on its own clock, and with only that one
// sample its smoothed round trip is the sample itself, to the microsecond.
// First byte: with SO_TIMESTAMPING the kernel stamps each arriving segment on
// the wall clock (the clock of the start stamp) as the interface hands it on,
// and recvmsg(2) returns the stamp of the last buffer it read from. So the
// first byte is waited for with a peek of one byte: the stamp is then that of
// the buffer that holds the first byte, whatever else has come. The kernel
// keeps one stamp per buffer, though, and a segment that joins a buffer
// before it is read (the rest of the answer, or the peer's FIN) passes its
// own stamp on to it: the peek is made the moment the reader wakes, so only
// what came while it woke up can join, and a FIN that did reads late by the
// gap between the two (doc/timing.md).
#include "client/wire_time.h"

#include <linux/net_tstamp.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

namespace {

constexpr int receive_stamps = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
constexpr long long us_per_second = 1000000;
// How long the first exchange of a run waits, at most, for the kernel to
// begin stamping arriving packets; on this kind of machine it takes tens of
// microseconds, on a busy one milliseconds.
constexpr long long stamping_wait_us = 20000;
// tcpi_state of a connected socket (the kernel's TCP_ESTABLISHED, which the
// kernel's own header leaves to the C library's).
constexpr int established = 1;

// A stamp as the kernel hands it over: where the C library's time_t is wider
// than the kernel's old one, SO_TIMESTAMPING is the option's new form.
#if defined(SO_TIMESTAMPING_NEW) && SO_TIMESTAMPING == SO_TIMESTAMPING_NEW
struct stamp_time {
    long long tv_sec;
    long long tv_nsec;
};
#else
using stamp_time = struct timespec;
#endif

// The stamp the kernel put on the data of msg, if any.
bool receive_stamp_of(struct msghdr* msg, struct timeval* stamp)
{
    for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPING)
            continue;
        stamp_time software;  // the first of three: the software stamp
        if (c->cmsg_len < CMSG_LEN(sizeof software))
            return false;
        memcpy(&software, CMSG_DATA(c), sizeof software);
        if (software.tv_sec == 0 && software.tv_nsec == 0)
            return false;  // asked for, not taken
        stamp->tv_sec = static_cast<time_t>(software.tv_sec);
        stamp->tv_usec = static_cast<suseconds_t>(software.tv_nsec / 1000);
        return true;
    }
    return false;
}

// Peeks at one byte of socket_fd with the kernel's stamp; flags as recv's.
ssize_t peek_one_byte(int socket_fd, int flags, struct timeval* stamp, bool* stamped)
{
    char byte;
    struct iovec data = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(3 * sizeof(stamp_time)) + 64];
    struct msghdr msg = {};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t count = recvmsg(socket_fd, &msg, MSG_PEEK | flags);
    *stamped = count > 0 && receive_stamp_of(&msg, stamp);
    return count;
}

bool tcp_info_of(int socket_fd, struct tcp_info* info)
{
    memset(info, 0, sizeof *info);
    socklen_t length = sizeof *info;
    return getsockopt(socket_fd, IPPROTO_TCP, TCP_INFO, info, &length) == 0;
}

// The first byte came now, its segment stamped at `stamp` when `stamped`.
// The stamp is taken only while no segment has come out of order: one that
// overtook the first byte's (a FIN most often) and waited for it would hand
// its earlier stamp on when the two join. A kernel too old to count those
// leaves the field at 0.
void note_first_byte(int socket_fd, exchange_result* result, struct timeval stamp, bool stamped)
{
    current_time(&result->first_byte_at);
    result->first_byte_read = true;
    struct tcp_info info;
    if (stamped && tcp_info_of(socket_fd, &info) && info.tcpi_rcv_ooopack == 0) {
        result->first_byte_at = stamp;
        result->first_byte_from_kernel = true;
    }
}

// The kernel turns its stamping on a moment after the first socket asks,
// from a work queue; until then nothing that arrives is stamped, and the
// first exchange of a run would get user-space stamps for nothing. So the
// keeper sends itself empty datagrams over loopback until one comes back
// stamped, for at most stamping_wait_us; the start stamp comes after this.
// Without a loopback it gives up at once.
void wait_for_stamping(int keeper)
{
    struct sockaddr_in self = {};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof self;
    if (bind(keeper, reinterpret_cast<struct sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(keeper, reinterpret_cast<struct sockaddr*>(&self), &length) != 0)
        return;
    long long deadline_us = monotonic_us() + stamping_wait_us;
    do {
        if (sendto(keeper, "", 0, 0, reinterpret_cast<struct sockaddr*>(&self), sizeof self) != 0)
            return;
        struct timeval stamp;
        bool stamped = false;
        // Loopback delivers before sendto returns; a datagram not there yet
        // is waited for with the next one.
        alignas(struct cmsghdr) char control[CMSG_SPACE(3 * sizeof(stamp_time)) + 64];
        struct msghdr msg = {};
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        while (recvmsg(keeper, &msg, MSG_DONTWAIT) >= 0) {
            stamped = stamped || receive_stamp_of(&msg, &stamp);
            msg.msg_controllen = sizeof control;
        }
        if (stamped)
            return;
        struct timespec pause = {0, 50000};
        nanosleep(&pause, nullptr);
    } while (monotonic_us() < deadline_us);
}

}  // namespace

void keep_receive_stamps_on()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Open until the process ends. Any socket of an Internet family that asks
    // holds the kernel's stamping on; this one also tells when it is on.
    int keeper = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (keeper < 0)
        return;
    if (!ask_for_receive_stamps(keeper)) {
        close(keeper);
        return;
    }
    wait_for_stamping(keeper);
}

bool ask_for_receive_stamps(int socket_fd)
{
    int flags = receive_stamps;
    return setsockopt(socket_fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

long long handshake_round_trip_us(int socket_fd)
{
    struct tcp_info info;
    if (!tcp_info_of(socket_fd, &info) || info.tcpi_state != established || info.tcpi_total_retrans != 0 ||
        info.tcpi_rtt == 0)
        return -1;
    return info.tcpi_rtt;
}

bool await_first_byte(int socket_fd, exchange_result* result)
{
    if (result->first_byte_read)
        return true;
    while (!exchange_interrupted) {
        struct timeval stamp = {};
        bool stamped = false;
        ssize_t count = peek_one_byte(socket_fd, 0, &stamp, &stamped);
        // A failed peek is the relay's failed read: the error it took from the
        // socket would not come again.
        if (count < 0 && read_again(result))
            continue;
        if (count < 0)
            return false;
        if (count > 0)
            note_first_byte(socket_fd, result, stamp, stamped);
        return true;
    }
    return false;
}

int wait_for_room_or_answer(int socket_fd, long long timeout_us, answer_watch* watch)
{
    // The answer does not end the wait for room: it goes on to the same
    // deadline, so --timeout bounds the stall as a whole.
    long long deadline_us = timeout_us ? monotonic_us() + timeout_us : 0;
    for (;;) {
        bool watching = watch->on && !watch->result->first_byte_read;
        struct pollfd watched = {socket_fd, static_cast<short>(POLLOUT | (watching ? POLLIN : 0)), 0};
        struct timespec limit = {};
        if (timeout_us) {
            long long left_us = deadline_us - monotonic_us();
            if (left_us <= 0)
                return 0;
            limit = {static_cast<time_t>(left_us / us_per_second), static_cast<long>(left_us % us_per_second) * 1000};
        }
        int ready = ppoll(&watched, 1, timeout_us ? &limit : nullptr, nullptr);
        if (ready <= 0 || !watching || !(watched.revents & (POLLIN | POLLERR)))
            return ready;
        // The first sign of the answer ends the watch. An error (a reset) is
        // left to the send that follows, which reports it as it always did.
        watch->on = false;
        struct timeval stamp = {};
        bool stamped = false;
        if (!(watched.revents & POLLERR) && peek_one_byte(socket_fd, MSG_DONTWAIT, &stamp, &stamped) > 0)
            note_first_byte(socket_fd, watch->result, stamp, stamped);
        if (watched.revents & (POLLOUT | POLLERR | POLLHUP))
            return ready;
    }
}
