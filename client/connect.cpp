// SPDX-License-Identifier: MIT
// Name lookup (a successful one once per process), bind and connect, over
// IPv4 or IPv6.
#include "client/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

enum class lookup_state { not_yet, resolved, failed };

// One address, resolved at its first use; every later exchange of a series
// reuses it. A failed lookup is kept only until it is reported, which ends
// the process, or with --keep-going the attempt: the next one looks again.
struct cached_address {
    lookup_state state = lookup_state::not_yet;
    struct sockaddr_storage address = {};
    socklen_t length = 0;
};

cached_address cached_proxy_address;
cached_address cached_local_address;
// The proxy as last connected to, for telling its headers from farther ones.
const char* connected_proxy_name = "";
char connected_proxy_address[INET6_ADDRSTRLEN];

// What gethostbyname takes for an address without asking anyone: a text of
// digits and dots that begins with a digit and does not end in a dot. It is
// an IPv4 address when inet_aton reads it, otherwise nothing at all. Other
// texts inet_aton reads ("127.0.0.1 junk", "0x7f.1") are names to the lookup.
bool digits_and_dots(const char* host)
{
    std::size_t length = strspn(host, "0123456789.");
    return host[0] >= '0' && host[0] <= '9' && host[length] == '\0' && host[length - 1] != '.';
}

// The first IPv6 address getaddrinfo gives for text, with flags as its
// hints' flags. No AI_ADDRCONFIG: a machine whose only IPv6 address is its
// loopback's would have none.
bool first_ipv6(const char* text, int flags, struct sockaddr_in6* address)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0)
        return false;
    memcpy(address, found->ai_addr, sizeof *address);
    freeaddrinfo(found);
    return true;
}

// The IPv6 address written in text (a zone such as "%lo" allowed), into
// *address; false when text is not one. Never consults the resolver.
bool ipv6_text(const char* text, struct sockaddr_in6* address)
{
    return strchr(text, ':') && first_ipv6(text, AI_NUMERICHOST, address);
}

// An IPv6 address in brackets: the inside must be one.
bool bracketed_ipv6_text(const char* host, struct sockaddr_in6* address)
{
    std::size_t length = strlen(host);
    char inside[message_size];
    if (length < 2 || length - 2 >= sizeof inside || host[length - 1] != ']')
        return false;
    memcpy(inside, host + 1, length - 2);
    inside[length - 2] = '\0';
    return ipv6_text(inside, address);
}

// The first IPv4 address of host as gethostbyname gives it.
bool first_ipv4(const char* host, struct in_addr* address)
{
    struct hostent* entry = gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != sizeof *address || !entry->h_addr_list[0])
        return false;
    memcpy(address, entry->h_addr_list[0], sizeof *address);
    return true;
}

// Whether a is 127.0.0.1, written as IPv4 or as IPv4-mapped IPv6.
bool ipv4_loopback_entry(const struct addrinfo* a)
{
    if (a->ai_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    if (a->ai_family != AF_INET6)
        return false;
    const struct in6_addr* v6 = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    struct in_addr v4;
    memcpy(&v4, v6->s6_addr + 12, sizeof v4);
    return IN6_IS_ADDR_V4MAPPED(v6) && v4.s_addr == htonl(INADDR_LOOPBACK);
}

bool ipv6_loopback_entry(const struct addrinfo* a)
{
    return a->ai_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
}

// Whether the 127.0.0.1 that gethostbyname gave for host was made up: asked
// for IPv4, the C library answers a hosts file line "::1 name" with
// 127.0.0.1, so a name whose only entry is Debian's "::1 ip6-localhost"
// seems to have an IPv4 address. A lookup of both families reports the
// lines as they are written; the address was made up when that lookup
// finds ::1 and no 127.0.0.1. False when that lookup fails:
// gethostbyname's answer then stands.
bool made_up_loopback(const char* host)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0)
        return false;
    bool ipv6_loopback = false;
    bool ipv4_loopback = false;
    for (const struct addrinfo* a = found; a; a = a->ai_next) {
        ipv6_loopback = ipv6_loopback || ipv6_loopback_entry(a);
        ipv4_loopback = ipv4_loopback || ipv4_loopback_entry(a);
    }
    freeaddrinfo(found);
    return ipv6_loopback && !ipv4_loopback;
}

// The first IPv4 address of host as gethostbyname gives it, passing over a
// 127.0.0.1 that stands for an IPv6 loopback entry: a name that has only
// that has no IPv4 address.
bool ipv4_by_name(const char* host, struct in_addr* address)
{
    struct hostent* entry = gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != sizeof *address)
        return false;
    // Copied out first: the check below may look the name up again.
    struct in_addr addresses[16];
    std::size_t count = 0;
    for (; count < std::size(addresses) && entry->h_addr_list[count]; count++)
        memcpy(&addresses[count], entry->h_addr_list[count], sizeof *address);
    int made_up = -1;  // not asked yet
    for (std::size_t i = 0; i < count; i++) {
        if (addresses[i].s_addr == htonl(INADDR_LOOPBACK)) {
            if (made_up < 0)
                made_up = made_up_loopback(host) ? 1 : 0;
            if (made_up)
                continue;
        }
        *address = addresses[i];
        return true;
    }
    return false;
}

void fill_ipv4(const struct in_addr& ip, std::uint16_t port, struct sockaddr_storage* address, socklen_t* length)
{
    struct sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr = ip;
    memcpy(address, &v4, sizeof v4);
    *length = sizeof v4;
}

void fill_ipv6(struct sockaddr_in6 v6, std::uint16_t port, struct sockaddr_storage* address, socklen_t* length)
{
    v6.sin6_port = htons(port);
    memcpy(address, &v6, sizeof v6);
    *length = sizeof v6;
}

void resolve_once(const char* host, std::uint16_t port, cached_address* cached)
{
    cached->state = resolve_address(host, port, &cached->address, &cached->length) ? lookup_state::resolved
                                                                                   : lookup_state::failed;
}

// Called as each attempt begins. A failed lookup has ended the process
// unless --keep-going is on: then this attempt looks the name up again, and
// finds a name that has come into the hosts file (or the name service) since.
void forget_failure(cached_address* cached)
{
    if (cached->state == lookup_state::failed)
        cached->state = lookup_state::not_yet;
}

// Whether host is written as an address, which has the one family it is written in.
bool address_text(const char* host)
{
    struct sockaddr_in6 ignored;
    return host[0] == '[' || digits_and_dots(host) || ipv6_text(host, &ignored);
}

// Looks the local name up again in family, the proxy's, into *cached; false,
// *cached unchanged, when it has no address of that family or is an address.
// IPv4 is asked of gethostbyname and its first answer taken as it comes, as
// for any IPv4 local address.
bool resolve_local_in(int family, const char* host, cached_address* cached)
{
    if (address_text(host))
        return false;
    int saved_errno = errno;
    struct in_addr v4;
    struct sockaddr_in6 v6;
    bool found = family == AF_INET ? first_ipv4(host, &v4) : first_ipv6(host, 0, &v6);
    if (found && family == AF_INET)
        fill_ipv4(v4, 0, &cached->address, &cached->length);
    else if (found)
        fill_ipv6(v6, 0, &cached->address, &cached->length);
    errno = saved_errno;
    return found;
}

int family_of(const cached_address& cached)
{
    return cached.state == lookup_state::resolved ? cached.address.ss_family : AF_UNSPEC;
}

const char* family_name(int family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

}  // namespace

bool resolve_address(const char* host, std::uint16_t port, struct sockaddr_storage* address, socklen_t* length)
{
    int saved_errno = errno;
    memset(address, 0, sizeof *address);
    struct in_addr v4 = {};
    struct sockaddr_in6 v6 = {};
    int family = AF_UNSPEC;
    if (host[0] == '[') {
        // Brackets hold an IPv6 address and nothing else.
        if (bracketed_ipv6_text(host, &v6))
            family = AF_INET6;
    } else if (digits_and_dots(host)) {
        // The address gethostbyname would fake up, without it reading the
        // resolver's configuration first.
        if (inet_aton(host, &v4))
            family = AF_INET;
    } else if (ipv6_text(host, &v6)) {
        family = AF_INET6;
    } else if (ipv4_by_name(host, &v4)) {
        // A name with an IPv4 address goes there, whatever else it has.
        family = AF_INET;
    } else if (first_ipv6(host, 0, &v6)) {
        family = AF_INET6;
    }
    if (family == AF_INET)
        fill_ipv4(v4, port, address, length);
    else if (family == AF_INET6)
        fill_ipv6(v6, port, address, length);
    errno = saved_errno;
    return family != AF_UNSPEC;
}

bool bare_ipv6_address(const char* host)
{
    int saved_errno = errno;
    struct sockaddr_in6 ignored;
    bool bare = host[0] != '[' && ipv6_text(host, &ignored);
    errno = saved_errno;
    return bare;
}

int socket_family(const client_settings& s)
{
    forget_failure(&cached_local_address);
    forget_failure(&cached_proxy_address);
    if (s.bind_host && cached_local_address.state == lookup_state::not_yet)
        resolve_once(s.bind_host, 0, &cached_local_address);
    // After a failed local lookup the bind step reports it, and the proxy's
    // name is never looked up.
    if (cached_local_address.state != lookup_state::failed && cached_proxy_address.state == lookup_state::not_yet)
        resolve_once(s.proxy_host, static_cast<std::uint16_t>(s.proxy_port), &cached_proxy_address);
    int proxy = family_of(cached_proxy_address);
    int local = family_of(cached_local_address);
    // A local name that has addresses of both families binds to one of the
    // proxy's: -l localhost with an IPv6 proxy means ::1.
    if (proxy != AF_UNSPEC && local != AF_UNSPEC && proxy != local &&
        resolve_local_in(proxy, s.bind_host, &cached_local_address))
        local = proxy;
    if (proxy != AF_UNSPEC && local != AF_UNSPEC && proxy != local) {
        fprintf(stderr, "client: ERROR: Cannot connect to %s:%d (%s) from %s (%s).\n", s.proxy_host, s.proxy_port,
                family_name(proxy), s.bind_host, family_name(local));
        exit(1);
    }
    if (proxy != AF_UNSPEC)
        return proxy;
    return local != AF_UNSPEC ? local : AF_INET;
}

int bind_local_address(int socket_fd, const char* host)
{
    if (cached_local_address.state == lookup_state::not_yet)
        resolve_once(host, 0, &cached_local_address);
    if (cached_local_address.state == lookup_state::failed)
        return lookup_failed;
    return bind(socket_fd, reinterpret_cast<struct sockaddr*>(&cached_local_address.address),
                cached_local_address.length);
}

int connect_to_proxy(int socket_fd, const char* host, std::uint16_t port, struct timeval* start_time)
{
    if (cached_proxy_address.state == lookup_state::not_yet)
        resolve_once(host, port, &cached_proxy_address);
    if (cached_proxy_address.state == lookup_state::failed)
        return lookup_failed;
    connected_proxy_name = host;
    // Taken after the lookup, so a timed exchange never includes name resolution.
    if (start_time)
        current_time(start_time);
    return connect(socket_fd, reinterpret_cast<struct sockaddr*>(&cached_proxy_address.address),
                   cached_proxy_address.length);
}

proxy_names connected_proxy_names()
{
    // The address text is made once, at the first call after the lookup.
    if (!connected_proxy_address[0] && cached_proxy_address.state == lookup_state::resolved) {
        const struct sockaddr_storage& a = cached_proxy_address.address;
        const void* ip = a.ss_family == AF_INET6
                             ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr)
                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr);
        if (!inet_ntop(a.ss_family, ip, connected_proxy_address, sizeof connected_proxy_address))
            connected_proxy_address[0] = '\0';
    }
    return {connected_proxy_name, connected_proxy_address};
}

void current_time(struct timeval* now)
{
    gettimeofday(now, nullptr);
}

long long monotonic_us()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

long long elapsed_usec(struct timeval start, struct timeval end)
{
    return (static_cast<long long>(end.tv_sec) - start.tv_sec) * 1000000
           + (static_cast<long long>(end.tv_usec) - start.tv_usec);
}
