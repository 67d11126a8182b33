// SPDX-License-Identifier: MIT
// The waits of an exchange that --timeout bounds.
//
// The socket's own time-outs (SO_RCVTIMEO, SO_SNDTIMEO) bound the connect
// and every receive: the kernel ends a call that waited that long with
// nothing to show, whichever call it is (read, recv with MSG_TRUNC, splice),
// so the relay's paths stay as they are and pay no extra call per chunk. The
// upload goes out without waiting inside send(2) and waits in ppoll(2)
// instead: a blocking send that had moved part of a chunk when the time ran
// out would return that part, and the next send would wait a second time.
#include "client/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <ctime>

namespace {

constexpr long long us_per_second = 1000000;

struct timeval timeval_of(long long us)
{
    struct timeval t;
    t.tv_sec = static_cast<time_t>(us / us_per_second);
    t.tv_usec = static_cast<suseconds_t>(us % us_per_second);
    return t;
}

}  // namespace

bool bound_socket_waits(int socket_fd, long long timeout_us)
{
    struct timeval limit = timeval_of(timeout_us);
    return setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0
           && setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

int wait_for_room(int socket_fd, long long timeout_us)
{
    struct pollfd watched = {socket_fd, POLLOUT, 0};
    struct timespec limit = {static_cast<time_t>(timeout_us / us_per_second),
                             static_cast<long>(timeout_us % us_per_second) * 1000};
    return ppoll(&watched, 1, &limit, nullptr);
}

seconds_text seconds_of(long long us)
{
    seconds_text t;
    if (us % 1000 == 0)
        snprintf(t.text, sizeof t.text, "%lld.%03lld", us / us_per_second, us % us_per_second / 1000);
    else
        snprintf(t.text, sizeof t.text, "%lld.%06lld", us / us_per_second, us % us_per_second);
    return t;
}
