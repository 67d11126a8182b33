// SPDX-License-Identifier: MIT
// Reading the command line into client_settings.
#include "client/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/util.h"

namespace {

constexpr char option_letters[] = "ah:l:P:i:km:p:rsvt:g:p:I:H:?";

const char usage_text[] =
    "Usage: %s [-arsv] [-i IMS] [-h remote host] [-l local host] [-p port] [-m method] "
    "[-t count] [-I ping-interval] [-H 'strings'] url\n"
    "Options:\n"
    "    -P file      PUT request.\n"
    "    -a           Do NOT include Accept: header.\n"
    "    -r           Force cache to reload URL.\n"
    "    -s           Silent.  Do not print data to stdout.\n"
    "    -v           Verbose. Print outgoing message to stderr.\n"
    "    -i IMS       If-Modified-Since time (in Epoch seconds).\n"
    "    -h host      Retrieve URL from cache on hostname.  Default is localhost.\n"
    "    -l host      Specify a local IP address to bind to.  Default is none.\n"
    "    -p port      Port number of cache.  Default is %d.\n"
    "    -m method    Request method, default is GET.\n"
    "    -t count     Trace count cache-hops\n"
    "    -g count     Ping mode, \"count\" iterations (0 to loop until interrupted).\n"
    "    -I interval  Ping interval in seconds (default 1 second).\n"
    "    -H 'string'  Extra headers to send. Use '\\n' for new lines.\n";

// A decimal number read as atoi reads it (blanks, a sign, digits up to the first
// other character), but clamped to the int range instead of overflowing.
// *has_digits tells whether any digit was read.
int read_number(const char* text, bool* has_digits = nullptr)
{
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (has_digits)
        *has_digits = end != text;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

[[noreturn]] void exit_too_long(const char* what)
{
    fprintf(stderr, "client: ERROR: %s longer than %zu characters.\n", what, message_size - 1);
    exit(1);
}

// The -H text, with each backslash-n turned into CR LF in place; the length
// stays, and no escaping is offered.
void set_extra_headers(char* headers, const char* text)
{
    if (strlen(text) >= message_size)
        exit_too_long("-H text");
    memset(headers, 0, message_size);
    strcpy(headers, text);
    // CR LF cannot form a new pair, so one pass finds every pair that repeated
    // searches from the start would.
    for (char* pair = strstr(headers, "\\n"); pair; pair = strstr(pair + 2, "\\n")) {
        pair[0] = '\r';
        pair[1] = '\n';
    }
}

// Method and upload path are own copies; a later option replaces the earlier one.
void replace_copy(const char** field, const char* text)
{
    if (*field != default_method)
        free_if_set(const_cast<char*>(*field));
    *field = xstrdup(text);
}

void set_ping_interval(client_settings* s, const char* text, const char* invocation_name)
{
    long long interval_ms = read_number(text) * 1000LL;
    if (interval_ms <= 0 || interval_ms > INT_MAX)
        exit_with_usage(invocation_name);
    s->ping_interval_ms = static_cast<int>(interval_ms);
}

}  // namespace

void exit_with_usage(const char* invocation_name)
{
    fprintf(stderr, usage_text, invocation_name, default_proxy_port);
    exit(1);
}

void start_up_checks(int argc, char* argv[], client_settings* s)
{
    if (argc <= 1)
        exit_with_usage(argv[0]);
    const char* url = argv[argc - 1];
    if (url[0] == '-')
        exit_with_usage(argv[0]);
    if (strlen(url) >= message_size)
        exit_too_long("URL");
    strcpy(s->target_url, url);
}

void parse_command_line(int argc, char* argv[], client_settings* s)
{
    int letter;
    while ((letter = getopt(argc, argv, option_letters)) != -1) {
        switch (letter) {
        case 'a': s->omit_accept = true; break;
        case 'h': s->proxy_host = optarg; break;
        case 'l': s->bind_host = optarg; break;
        case 'P':
            free_if_set(s->upload_path);
            s->upload_path = xstrdup(optarg);
            break;
        case 'i': s->if_modified_since = read_number(optarg); break;
        case 'k': s->keep_alive = true; break;
        case 'm': replace_copy(&s->method, optarg); break;
        case 'p': {
            bool has_digits;
            int port = read_number(optarg, &has_digits);
            if (has_digits)
                s->proxy_port = port;
            if (s->proxy_port <= 0)
                s->proxy_port = default_proxy_port;
            break;
        }
        case 'r': s->force_reload = true; break;
        case 's': s->print_body = false; break;
        case 'v': s->verbosity++; break;
        case 't':
            replace_copy(&s->method, "TRACE");
            s->max_forwards = read_number(optarg);
            break;
        case 'g':
            s->ping_mode = true;
            s->ping_count = read_number(optarg);
            s->print_body = false;
            break;
        case 'I': set_ping_interval(s, optarg, argv[0]); break;
        case 'H':
            if (optarg[0] != '\0')
                set_extra_headers(s->extra_headers, optarg);
            break;
        default: exit_with_usage(argv[0]);
        }
    }
}

void expand_mgr_url(client_settings* s)
{
    if (strncmp(s->target_url, "mgr:", 4) != 0)
        return;
    char* page = xstrdup(s->target_url + 4);
    int length = snprintf(s->target_url, message_size, "cache_object://%s/%s", s->proxy_host, page);
    free_if_set(page);
    if (length < 0 || static_cast<std::size_t>(length) >= message_size)
        exit_too_long("URL");
}

void open_upload_file(client_settings* s, const char* invocation_name)
{
    s->upload_fd = open(s->upload_path, O_RDONLY);
    int open_errno = errno;
    install_broken_pipe_handler();
    if (s->upload_fd < 0) {
        errno = open_errno;
        fprintf(stderr, "%s: can't open file (%s)\n", invocation_name, errno_text());
        exit(-1);
    }
    struct stat status;
    if (fstat(s->upload_fd, &status) == 0)
        s->upload_size = status.st_size;
}
