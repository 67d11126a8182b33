// SPDX-License-Identifier: MIT
// --tunnel's URL and requests: the CONNECT for the proxy and, for an https
// URL, the request for the origin, both composed once before any connection.
#include "client/tunnel.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "client/check_plugin.h"

namespace {

constexpr char https_prefix[] = "https://";
constexpr std::size_t https_prefix_length = sizeof https_prefix - 1;
constexpr int https_port = 443;

// Where the tunnel leads, for the process; set by compose_tunnel_requests.
tunnel_target target;
bool target_set = false;
// The origin's request (https only), sent through the tunnel by every exchange.
char origin_request[message_size];

// Bytes that cannot stand in a host: they would end the CONNECT line or the
// authority, or carry user information this tool does not send that way.
bool fits_in_host(const char* host, std::size_t length)
{
    for (std::size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        if (c <= ' ' || c == 0x7f || strchr("/?#@[]\\", c))
            return false;
    }
    return true;
}

// 1 to 65535 in decimal digits, nothing else; -1 otherwise.
int read_port(const char* text, std::size_t length)
{
    if (length == 0 || length > 5)
        return -1;
    int port = 0;
    for (std::size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        port = port * 10 + (text[i] - '0');
    }
    return port >= 1 && port <= 65535 ? port : -1;
}

bool is_ipv4_text(const char* text)
{
    struct in_addr ignored;
    return inet_pton(AF_INET, text, &ignored) == 1;
}

bool is_ipv6_text(const char* text)
{
    struct in6_addr ignored;
    return inet_pton(AF_INET6, text, &ignored) == 1;
}

// Copies length bytes of text into a message_size buffer, terminated.
void copy_part(char* to, const char* text, std::size_t length)
{
    memcpy(to, text, length);
    to[length] = '\0';
}

// host[:port] or [v6][:port], length bytes of authority, into *t.
const char* read_authority(const char* authority, std::size_t length, tunnel_target* t)
{
    if (memchr(authority, '@', length))
        return "user information (@) is not sent; give credentials with -H";
    const char* port_text = nullptr;
    std::size_t host_length;
    if (authority[0] == '[') {
        const char* close = static_cast<const char*>(memchr(authority, ']', length));
        if (!close)
            return "the IPv6 address lacks its closing bracket";
        host_length = static_cast<std::size_t>(close - authority) + 1;
        copy_part(t->host, authority, host_length);
        copy_part(t->name, authority + 1, host_length - 2);
        if (!is_ipv6_text(t->name))
            return "no IPv6 address in the brackets";
        t->ip_literal = true;
        if (host_length < length && authority[host_length] != ':')
            return "only a port may follow the brackets";
    } else {
        const char* colon = static_cast<const char*>(memchr(authority, ':', length));
        if (colon && memchr(colon + 1, ':', length - (colon + 1 - authority)))
            return "an IPv6 address stands in brackets";
        host_length = colon ? static_cast<std::size_t>(colon - authority) : length;
        if (!fits_in_host(authority, host_length))
            return "the host holds a blank, a control character or one of /?#@[]\\";
        copy_part(t->host, authority, host_length);
        copy_part(t->name, authority, host_length);
        t->ip_literal = is_ipv4_text(t->name);
    }
    if (t->name[0] == '\0')
        return "there is no host";
    if (host_length < length) {
        port_text = authority + host_length + 1;
        t->port = read_port(port_text, length - host_length - 1);
        if (t->port < 0)
            return "the port is not a number from 1 to 65535";
    } else if (t->https) {
        t->port = https_port;
    } else {
        return "host:port needs its port";
    }
    return nullptr;
}

// Whether the header line at line (up to its CR LF or the end) names a
// Proxy-... field, which is the proxy's alone.
bool proxy_field(const char* line) { return strncasecmp(line, "Proxy-", 6) == 0; }

void append_text(char* to, std::size_t* used, const char* text, std::size_t length)
{
    memcpy(to + *used, text, length);
    *used += length;
    to[*used] = '\0';
}

[[noreturn]] void exit_too_long() { exit_with_error("request longer than %zu characters.", message_size - 1); }

// The origin's request: the one a plain request for the path would be, with
// the origin's -H lines, and Host right behind the request line.
void compose_origin_request(const client_settings& s, const char* origin_headers)
{
    client_settings origin = s;
    origin.tunnel = false;
    strcpy(origin.target_url, target.path);
    strcpy(origin.extra_headers, origin_headers);
    // -k asks the origin itself, which reads Connection (the form for port 80).
    origin.proxy_port = 80;
    char composed[message_size];
    compose_request(origin, composed);
    const char* rest = strstr(composed, "\r\n") + 2;
    char host_line[message_size + 32];
    if (target.port == https_port)
        snprintf(host_line, sizeof host_line, "Host: %s\r\n", target.host);
    else
        snprintf(host_line, sizeof host_line, "Host: %s:%d\r\n", target.host, target.port);
    int length = snprintf(origin_request, sizeof origin_request, "%.*s%s%s", static_cast<int>(rest - composed),
                          composed, host_line, rest);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof origin_request)
        exit_too_long();
}

}  // namespace

const char* parse_tunnel_url(const char* url, tunnel_target* t)
{
    *t = {};
    const char* authority = url;
    if (strncasecmp(url, https_prefix, https_prefix_length) == 0) {
        t->https = true;
        authority = url + https_prefix_length;
    } else if (strstr(url, "://")) {
        return "a tunnel leads to host:port or to an https:// URL";
    }
    std::size_t length = t->https ? strcspn(authority, "/?#") : strlen(authority);
    if (length == 0)
        return "there is no host";
    const char* reason = read_authority(authority, length, t);
    if (reason)
        return reason;
    if (t->https) {
        const char* rest = authority + length;
        // Never cut: with "https://" and a host in front, the URL is longer than the target by far.
        snprintf(t->path, sizeof t->path, "%s%s", rest[0] == '/' ? "" : "/", rest);
    }
    return nullptr;
}

void split_extra_headers(const char* headers, char* for_proxy, char* for_origin)
{
    std::size_t proxy_used = 0, origin_used = 0;
    for_proxy[0] = for_origin[0] = '\0';
    bool to_proxy = false;
    for (const char* line = headers; *line;) {
        const char* end = strstr(line, "\r\n");
        std::size_t length = end ? static_cast<std::size_t>(end - line) + 2 : strlen(line);
        // A folded line (begun by a blank) goes where the field it continues went.
        if (line[0] != ' ' && line[0] != '\t')
            to_proxy = proxy_field(line);
        if (to_proxy)
            append_text(for_proxy, &proxy_used, line, length);
        else
            append_text(for_origin, &origin_used, line, length);
        line += length;
    }
}

void compose_tunnel_requests(const client_settings& s, char* request)
{
    const char* reason = parse_tunnel_url(s.target_url, &target);
    if (reason)
        exit_with_error("--tunnel: %s: %s.", s.target_url, reason);
    if (!target.https && s.upload_path)
        exit_with_error("--tunnel host:port sends no request for -P to go with.");
    target_set = true;
    // The proxy sees the CONNECT in the clear: for https it gets only the
    // Proxy-... lines, and the origin the rest, inside TLS.
    char for_proxy[message_size], for_origin[message_size];
    if (target.https) {
        split_extra_headers(s.extra_headers, for_proxy, for_origin);
        compose_origin_request(s, for_origin);
    } else {
        strcpy(for_proxy, s.extra_headers);
    }
    int length =
        snprintf(request, message_size, "CONNECT %s:%d HTTP/1.0\r\n%s\r\n", target.host, target.port, for_proxy);
    if (length < 0 || static_cast<std::size_t>(length) >= message_size)
        exit_too_long();
}

void prepare_tunnel(const client_settings& s)
{
    if (!target.https)
        return;
    if (s.verbosity)
        fprintf(stderr, "headers: '%s'\n", origin_request);
    load_tls(s.ca_file, s.insecure);
    if (s.insecure)
        fputs("client: TLS: --insecure: the origin's certificate is not verified.\n", stderr);
}

const tunnel_target* composed_tunnel_target() { return target_set ? &target : nullptr; }

const char* composed_origin_request() { return origin_request; }
