// SPDX-License-Identifier: MIT
// Name lookup (once per process), bind and connect.
#include "client/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// Resolved at the first use; every later exchange of a series reuses them.
struct sockaddr_in cached_proxy_address;
bool proxy_address_resolved = false;
struct sockaddr_in cached_local_address;
bool local_address_resolved = false;

// What gethostbyname takes for an address without asking anyone: a text of
// digits and dots that begins with a digit and does not end in a dot. It is
// an IPv4 address when inet_aton reads it, otherwise nothing at all. Other
// texts inet_aton reads ("127.0.0.1 junk", "0x7f.1") are names to the lookup.
bool digits_and_dots(const char* host)
{
    std::size_t length = strspn(host, "0123456789.");
    return host[0] >= '0' && host[0] <= '9' && host[length] == '\0' && host[length - 1] != '.';
}

// Fills address from the first IPv4 address of host; false when it does not
// resolve. errno is left as it was.
bool resolve(const char* host, std::uint16_t port, struct sockaddr_in* address)
{
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    // The address gethostbyname would fake up, without it reading the
    // resolver's configuration first.
    if (digits_and_dots(host))
        return inet_aton(host, &address->sin_addr) != 0;
    int saved_errno = errno;
    struct hostent* entry = gethostbyname(host);
    errno = saved_errno;
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]
        || entry->h_length != sizeof address->sin_addr)
        return false;
    memcpy(&address->sin_addr, entry->h_addr_list[0], sizeof address->sin_addr);
    return true;
}

}  // namespace

int bind_local_address(int socket_fd, const char* host)
{
    if (!local_address_resolved) {
        if (!resolve(host, 0, &cached_local_address))
            return lookup_failed;
        local_address_resolved = true;
    }
    return bind(socket_fd, reinterpret_cast<struct sockaddr*>(&cached_local_address),
                sizeof cached_local_address);
}

int connect_to_proxy(int socket_fd, const char* host, std::uint16_t port, struct timeval* start_time)
{
    if (!proxy_address_resolved) {
        if (!resolve(host, port, &cached_proxy_address))
            return lookup_failed;
        proxy_address_resolved = true;
    }
    // Taken after the lookup, so a timed exchange never includes name resolution.
    if (start_time)
        current_time(start_time);
    return connect(socket_fd, reinterpret_cast<struct sockaddr*>(&cached_proxy_address),
                   sizeof cached_proxy_address);
}

void current_time(struct timeval* now)
{
    gettimeofday(now, nullptr);
}
