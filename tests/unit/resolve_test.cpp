// SPDX-License-Identifier: MIT
// resolve_address against the system's own lookup, for texts whose lookup
// never reaches a name server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/client.h"

namespace {

// The address as text with its family, or "none".
std::string address_of(const char* host)
{
    struct sockaddr_storage address;
    socklen_t length = 0;
    if (!resolve_address(host, 8080, &address, &length))
        return "none";
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        EXPECT_EQ(sizeof *v6, length);
        EXPECT_EQ(htons(8080), v6->sin6_port);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return std::string("IPv6 ") + text;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    EXPECT_EQ(AF_INET, address.ss_family);
    EXPECT_EQ(sizeof *v4, length);
    EXPECT_EQ(htons(8080), v4->sin_port);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string("IPv4 ") + text;
}

std::string gethostbyname_of(const char* host)
{
    struct hostent* entry = gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET)
        return "none";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, entry->h_addr_list[0], text, sizeof text);
    return std::string("IPv4 ") + text;
}

TEST(resolve_address, takes_an_ipv4_text_exactly_as_gethostbyname_does)
{
    // Short, octal and whole-number forms; texts inet_aton would read but the
    // lookup does not; digits and dots that are no address.
    for (const char* host : {"127.0.0.1", "127.1", "2130706433", "0177.0.0.1", "0", "4294967295", "127.0.0.01",
                             "127.0.0.1 junk", "127.0.0.1\tjunk", "127.0.0.1\n", "1.2.3.4.5", "256.0.0.1", "08.0.0.1",
                             "4294967296", "", "localhost"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(host)));
        EXPECT_EQ(gethostbyname_of(host), address_of(host));
    }
}

TEST(resolve_address, takes_ipv6_texts_with_or_without_brackets)
{
    struct ipv6_case {
        const char* host;
        const char* address;
    };
    const ipv6_case cases[] = {
        {"::1", "IPv6 ::1"},
        {"[::1]", "IPv6 ::1"},
        {"0:0:0:0:0:0:0:1", "IPv6 ::1"},
        {"::ffff:127.0.0.1", "IPv6 ::ffff:127.0.0.1"},
        {"[::1", "none"},
        {"::1]", "none"},
        {"[[::1]]", "none"},
        {"[::1]:80", "none"},
        {"[127.0.0.1]", "none"},
        {"[]", "none"},
        {"::1 junk", "none"},
    };
    for (const ipv6_case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(c.address, address_of(c.host));
    }
}

TEST(resolve_address, leaves_errno_as_it_was)
{
    for (const char* host : {"127.0.0.1", "::1", "127.0.0.1 junk", "[::1", "localhost"}) {
        SCOPED_TRACE(host);
        errno = EINTR;
        address_of(host);
        EXPECT_EQ(EINTR, errno);
    }
}

}  // namespace
