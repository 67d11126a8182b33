// SPDX-License-Identifier: MIT
// Composing the request text, once, before any connection.
#include "client/cache_check.h"
#include "client/client.h"
#include "client/tunnel.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/date.h"

namespace {

// The text of the error for a request that would not fit (static).
const char* request_too_long()
{
    static char text[64];
    snprintf(text, sizeof text, "request longer than %zu characters.", message_size - 1);
    return text;
}

// Appends a formatted line to request, or ends the process when the request
// would not fit: a request is never cut.
void append_line(char* request, std::size_t* length, const char* format, ...)
{
    char line[message_size];
    va_list values;
    va_start(values, format);
    int added = vsnprintf(line, sizeof line, format, values);
    va_end(values);
    if (added < 0 || *length + added >= message_size) {
        fprintf(stderr, "client: ERROR: %s\n", request_too_long());
        exit(1);
    }
    memcpy(request + *length, line, added + 1);
    *length += added;
}

}  // namespace

bool request_fits_with(const char* request, const char* line, const char** failure)
{
    if (strlen(request) + strlen(line) + 2 < message_size)
        return true;
    *failure = request_too_long();
    fprintf(stderr, "client: ERROR: %s\n", *failure);
    return false;
}

void compose_check_request(const client_settings& s, char* request, const char* reload_line,
                           const char* conditional_line)
{
    std::size_t length = 0;
    request[0] = '\0';
    append_line(request, &length, "%s %s HTTP/1.0\r\n", s.method, s.target_url);
    if (s.force_reload)
        append_line(request, &length, "Pragma: no-cache\r\n");
    if (reload_line)
        append_line(request, &length, "%s\r\n", reload_line);
    if (s.upload_path)
        append_line(request, &length, "Content-length: %lld\r\n", static_cast<long long>(s.upload_size));
    if (!s.omit_accept)
        append_line(request, &length, "Accept: */*\r\n");
    if (s.if_modified_since != 0)
        append_line(request, &length, "If-Modified-Since: %s\r\n", http_date_text(s.if_modified_since));
    if (conditional_line)
        append_line(request, &length, "%s\r\n", conditional_line);
    if (s.max_forwards > -1)
        append_line(request, &length, "Max-Forwards: %d\r\n", s.max_forwards);
    if (s.keep_alive)
        append_line(request, &length, s.proxy_port == 80 ? "Connection: keep-alive\r\n"
                                                         : "Proxy-Connection: keep-alive\r\n");
    append_line(request, &length, "%s", s.extra_headers);
    append_line(request, &length, "\r\n");
}

void compose_request(const client_settings& s, char* request)
{
    if (s.tunnel) {
        compose_tunnel_requests(s, request);
        return;
    }
    compose_check_request(s, request, nullptr, nullptr);
}
