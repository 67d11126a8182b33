// SPDX-License-Identifier: MIT
// Reading the command line into client_settings.
#include "client/client.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "client/check_plugin.h"
#include "client/output.h"
#include "util/util.h"

namespace {

constexpr char option_letters[] = "ah:l:P:i:km:p:rsvt:g:p:I:H:?";

// Long-only options: codes above every letter getopt can return.
enum long_option_code {
    option_help = CHAR_MAX + 1,
    option_version,
    option_timeout,
    option_keep_going,
    option_interval,
    option_details,
    option_json,
    option_fail,
    option_metrics,
    option_metrics_label,
    option_warning,
    option_critical,
    option_tunnel,
    option_cacert,
    option_insecure,
    option_cache_check,
};

// The long options and their --help lines, kept in one table so the two cannot drift.
struct long_option_entry {
    const char* name;
    int has_argument;  // no_argument or required_argument
    int code;
    const char* help;  // the --help line: "--name=VALUE   what it does"
};

const long_option_entry long_option_table[] = {
    {"help", no_argument, option_help, "--help             Print this help and exit."},
    {"version", no_argument, option_version, "--version          Print the version and exit."},
    {"timeout", required_argument, option_timeout,
     "--timeout=SECONDS  Give up a connect, send or wait after SECONDS (e.g. 0.5)."},
    {"keep-going", no_argument, option_keep_going,
     "--keep-going       Ping mode: report a failure on its line and go on."},
    {"interval", required_argument, option_interval,
     "--interval=SECONDS Ping interval, fractions allowed (0: back to back)."},
    {"details", no_argument, option_details,
     "--details          Status, cache verdict and times on every timing line."},
    {"json", no_argument, option_json, "--json             One JSON line per exchange on standard output (-g, -s)."},
    {"fail", no_argument, option_fail, "--fail             An answer status of 400 or more fails the exchange."},
    {"metrics", required_argument, option_metrics,
     "--metrics=FILE     The run's Prometheus metrics into FILE (-: stdout)."},
    {"metrics-label", required_argument, option_metrics_label,
     "--metrics-label=NAME=VALUE  One more label on every metric; repeatable."},
    {"warning", required_argument, option_warning,
     "--warning=RANGE    Check plugin: WARNING outside RANGE (ms; loss:PCT)."},
    {"critical", required_argument, option_critical,
     "--critical=RANGE   Check plugin: CRITICAL outside RANGE (ms; loss:PCT)."},
    {"tunnel", no_argument, option_tunnel,
     "--tunnel           CONNECT to host:port; for https://host/path, TLS to the origin through it."},
    {"cacert", required_argument, option_cacert,
     "--cacert=FILE      With --tunnel: verify the origin against the CAs in FILE."},
    {"insecure", no_argument, option_insecure,
     "--insecure         With --tunnel: do not verify the origin's certificate."},
    {"cache-check", no_argument, option_cache_check,
     "--cache-check      Is url cached, and if not, why: six requests and what they show."},
};

// getopt_long's view of the table above, with its closing null entry.
struct option long_options[std::size(long_option_table) + 1];

void fill_long_options()
{
    for (std::size_t i = 0; i < std::size(long_option_table); i++)
        long_options[i] = {long_option_table[i].name, long_option_table[i].has_argument, nullptr,
                           long_option_table[i].code};
    long_options[std::size(long_option_table)] = {};
}

// getopt_long also takes an unambiguous abbreviation ("--he" for --help);
// the design's parser turned every such word away, so only the whole name
// counts here. The word is the last one consumed, or the one before it when
// the value came as the next word.
bool spelled_out(char* argv[], const struct option& option)
{
    const char* word = argv[optind - 1];
    if (option.has_arg == required_argument && optarg == argv[optind - 1] && optind >= 2)
        word = argv[optind - 2];
    std::size_t length = strlen(option.name);
    return strncmp(word, "--", 2) == 0 && strncmp(word + 2, option.name, length) == 0
           && (word[2 + length] == '\0' || word[2 + length] == '=');
}

// What each letter does, for --help; the design's usage text stays as it is for -?.
const char help_letters_text[] =
    "Usage: %s [options] url\n"
    "Send one HTTP/1.0 request through a caching proxy and copy the answer to standard output.\n"
    "Options:\n"
    "    -h host      Proxy host name or address (default localhost).\n"
    "    -p port      Proxy port (default %d).\n"
    "    -l host      Local address to bind to before connecting.\n"
    "    -m method    Request method (default GET).\n"
    "    -r           Ask the cache to reload (Pragma: no-cache).\n"
    "    -i IMS       If-Modified-Since time, in epoch seconds (0: none).\n"
    "    -t count     TRACE with Max-Forwards: count.\n"
    "    -P file      Send the file as the request body, with Content-length.\n"
    "    -a           Leave out the Accept: header.\n"
    "    -k           Ask for keep-alive.\n"
    "    -H 'string'  Extra header text; each \\n becomes CR LF.\n"
    "    -s           Silent: count the answer, do not print it.\n"
    "    -v           Echo the request on standard error.\n"
    "    -g count     Ping mode: count timed requests (0: until interrupted).\n"
    "    -I interval  Ping interval in whole seconds (default 1).\n"
    "    -?           Print the short usage text.\n";

[[noreturn]] void exit_with_help(const char* invocation_name)
{
    printf(help_letters_text, invocation_name, default_proxy_port);
    for (const long_option_entry& entry : long_option_table)
        printf("    %s\n", entry.help);
    check_standard_output();
    exit(0);
}

[[noreturn]] void exit_with_version()
{
    printf("client %s\n", CLIENT_VERSION);
    check_standard_output();
    exit(0);
}

// --help and --version as the only or last word: the start-up checks would
// otherwise take it for a URL that begins with '-'.
void answer_help_or_version(const char* last, const char* invocation_name)
{
    if (strcmp(last, "--help") == 0)
        exit_with_help(invocation_name);
    if (strcmp(last, "--version") == 0)
        exit_with_version();
}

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

// Why a file cannot be the request body, as an errno value; 0 when it can.
// Only a regular file keeps to the size measured at start and can be read
// again from its start for every exchange; a directory has no bytes to send,
// and a pipe or device would send other bytes than those declared.
int unfit_for_upload(mode_t mode)
{
    if (S_ISREG(mode))
        return 0;
    if (S_ISDIR(mode))
        return EISDIR;
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        return ESPIPE;
    return EINVAL;
}

// The largest pace or time-out in microseconds: -I's bound, the most
// milliseconds a signed 32-bit integer holds.
constexpr long long longest_seconds_us = INT_MAX * 1000LL;

enum class seconds_reading { ok, not_a_number, too_large };

// Seconds written as a decimal number: digits, a point and more digits, one of
// the two runs possibly empty ("10", "0.5", ".25", "3."), nothing else (no
// sign, blanks or exponent). Into microseconds; further decimals round up, so
// a value above 0 stays above 0. The form is checked before the size, so a
// text that is no number never reads as too large for its leading digits.
seconds_reading read_seconds(const char* text, long long* us)
{
    std::size_t whole_digits = strspn(text, "0123456789");
    const char* point = text + whole_digits;
    std::size_t decimals = *point == '.' ? strspn(point + 1, "0123456789") : 0;
    const char* end = *point == '.' ? point + 1 + decimals : point;
    if (whole_digits + decimals == 0 || *end != '\0')
        return seconds_reading::not_a_number;
    long long whole = 0;
    for (const char* p = text; p < point; p++) {
        whole = whole * 10 + (*p - '0');
        if (whole > longest_seconds_us)
            return seconds_reading::too_large;  // no overflow while reading on
    }
    long long fraction = 0;
    long long scale = 100000;  // the value of the next decimal, in microseconds
    bool rest = false;         // a non-zero decimal past the sixth
    for (const char* p = point + 1; p < end; p++) {
        if (scale > 0)
            fraction += (*p - '0') * scale;
        else if (*p != '0')
            rest = true;
        scale /= 10;
    }
    long long value = whole * 1000000 + fraction + (rest ? 1 : 0);
    if (value > longest_seconds_us)
        return seconds_reading::too_large;
    *us = value;
    return seconds_reading::ok;
}

// The value of a long option given in seconds; a bad one ends the process with
// one line that names the option, and status 1.
long long seconds_option(const char* name, const char* text, bool zero_allowed)
{
    long long us = 0;
    seconds_reading reading = read_seconds(text, &us);
    if (reading == seconds_reading::too_large) {
        fprintf(stderr, "client: ERROR: --%s: '%s' is more than %lld.%03lld seconds.\n", name, text,
                longest_seconds_us / 1000000, longest_seconds_us % 1000000 / 1000);
        exit(1);
    }
    if (reading == seconds_reading::not_a_number || (us == 0 && !zero_allowed)) {
        fprintf(stderr, "client: ERROR: --%s: '%s' is not a number of seconds %s.\n", name, text,
                zero_allowed ? "(0 or more)" : "above 0");
        exit(1);
    }
    return us;
}

// Appends text to url (message_size bytes, *used of them taken), keeping it
// terminated; false, url unchanged, when it does not fit.
bool append_text(char* url, std::size_t* used, std::string_view text)
{
    if (text.size() >= message_size - *used)
        return false;
    memcpy(url + *used, text.data(), text.size());
    *used += text.size();
    url[*used] = '\0';
    return true;
}

// --cache-check makes requests of its own: an option that adds to every
// request or turns the run into something else has no place beside it.
// Its answers are read and counted, never printed.
void check_cache_check_options(client_settings* s)
{
    const char* other = s->ping_mode                 ? "-g"
                        : s->upload_path             ? "-P"
                        : s->max_forwards > -1       ? "-t"
                        : s->force_reload            ? "-r"
                        : s->if_modified_since != 0  ? "-i"
                        : s->tunnel                  ? "--tunnel"
                        : s->show_details            ? "--details"
                        : s->monitoring.metrics_path ? "--metrics"
                        : s->monitoring.check_plugin ? "--warning and --critical"
                                                     : nullptr;
    if (other) {
        fprintf(stderr, "client: ERROR: --cache-check makes its own requests: not with %s.\n", other);
        exit(1);
    }
    if (strcmp(s->method, "GET") != 0 && strcmp(s->method, "HEAD") != 0) {
        fprintf(stderr, "client: ERROR: --cache-check asks with GET or HEAD, not %s.\n", s->method);
        exit(1);
    }
    s->print_body = false;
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
    answer_help_or_version(url, argv[0]);
    if (url[0] == '-')
        exit_with_usage(argv[0]);
    if (strlen(url) >= message_size)
        exit_too_long("URL");
    strcpy(s->target_url, url);
}

void parse_command_line(int argc, char* argv[], client_settings* s)
{
    fill_long_options();
    int letter;
    int long_index = -1;
    while ((letter = getopt_long(argc, argv, option_letters, long_options, &long_index)) != -1) {
        if (long_index >= 0 && !spelled_out(argv, long_options[long_index]))
            exit_with_usage(argv[0]);
        long_index = -1;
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
        case option_help: exit_with_help(argv[0]);
        case option_version: exit_with_version();
        case option_timeout: s->timeout_us = seconds_option("timeout", optarg, false); break;
        case option_keep_going: s->keep_going = true; break;
        case option_interval: s->ping_interval_us = seconds_option("interval", optarg, true); break;
        case option_details: s->show_details = true; break;
        case option_json: s->json_lines = true; break;
        case option_fail: s->fail_on_error_status = true; break;
        case option_metrics: set_metrics_path(&s->monitoring, optarg); break;
        case option_metrics_label: add_metrics_label(&s->monitoring, optarg); break;
        case option_warning:
            s->monitoring.check_plugin = true;
            read_threshold_option("warning", optarg, &s->monitoring.warning);
            break;
        case option_critical:
            s->monitoring.check_plugin = true;
            read_threshold_option("critical", optarg, &s->monitoring.critical);
            break;
        case option_tunnel: s->tunnel = true; break;
        case option_cacert: s->ca_file = optarg; break;
        case option_insecure: s->insecure = true; break;
        case option_cache_check: s->cache_check = true; break;
        default: exit_with_usage(argv[0]);
        }
    }
    if (s->cache_check)
        check_cache_check_options(s);
    check_monitoring_options(s->monitoring, s->print_body, s->json_lines);
    // A single exchange has no series to go on with: nothing changes.
    if (!s->ping_mode)
        s->keep_going = false;
    // The JSON lines would be mixed into the answer.
    if (s->json_lines && s->print_body) {
        fputs("client: ERROR: --json needs standard output to itself: use it with -g or -s.\n", stderr);
        exit(1);
    }
    // Without a tunnel there is no TLS for them to change.
    if ((s->ca_file || s->insecure) && !s->tunnel)
        exit_with_error("--cacert and --insecure go with --tunnel.");
}

bool asks_for_check_plugin(int argc, char* argv[])
{
    // Most command lines have neither word: no second parse for them.
    bool named = false;
    for (int i = 1; i < argc; i++)
        named = named || strncmp(argv[i], "--warning", 9) == 0 || strncmp(argv[i], "--critical", 10) == 0;
    if (!named)
        return false;
    // The same parser over a copy, quietly: GNU getopt reorders the words.
    char** copy = static_cast<char**>(xmalloc((argc + 1) * sizeof *copy));
    memcpy(copy, argv, argc * sizeof *copy);
    copy[argc] = nullptr;
    fill_long_options();
    int saved_opterr = opterr;
    opterr = 0;
    bool asks = false;
    int letter, long_index = -1;
    while ((letter = getopt_long(argc, copy, option_letters, long_options, &long_index)) != -1) {
        bool whole = long_index < 0 || spelled_out(copy, long_options[long_index]);
        long_index = -1;
        // Without its value the option is given all the same: getopt names it in optopt.
        if (letter == '?')
            letter = optopt;
        asks = asks || (whole && (letter == option_warning || letter == option_critical));
    }
    opterr = saved_opterr;
    optind = 0;  // glibc: a full reset, so parse_command_line starts afresh
    free(copy);
    return asks;
}

void expand_mgr_url(client_settings* s)
{
    if (strncmp(s->target_url, "mgr:", 4) != 0)
        return;
    char* page = xstrdup(s->target_url + 4);
    // An IPv6 address goes into a URL in brackets; one given with them keeps
    // its own. Either way the % before its zone is written %25, since a bare
    // % in a URL begins an escape.
    const char* host = s->proxy_host;
    bool address = host[0] == '[' || bare_ipv6_address(host);
    bool bracket = host[0] != '[' && address;
    char url[message_size];
    std::size_t used = 0;
    bool fits = append_text(url, &used, bracket ? "cache_object://[" : "cache_object://");
    for (const char* p = host; fits && *p != '\0'; p++)
        fits = append_text(url, &used, address && *p == '%' ? "%25" : std::string_view(p, 1));
    fits = fits && append_text(url, &used, bracket ? "]/" : "/") && append_text(url, &used, page);
    free_if_set(page);
    if (!fits)
        exit_too_long("URL");
    memcpy(s->target_url, url, used + 1);
}

void open_upload_file(client_settings* s, const char* invocation_name)
{
    // Non-blocking: a FIFO without a writer would otherwise hold the open.
    s->upload_fd = open(s->upload_path, O_RDONLY | O_NONBLOCK);
    int open_errno = errno;
    install_broken_pipe_handler();
    struct stat status;
    if (s->upload_fd >= 0 && fstat(s->upload_fd, &status) == 0) {
        open_errno = unfit_for_upload(status.st_mode);
        if (open_errno != 0) {
            close(s->upload_fd);
            s->upload_fd = -1;
        } else {
            s->upload_size = status.st_size;
            fcntl(s->upload_fd, F_SETFL, fcntl(s->upload_fd, F_GETFL) & ~O_NONBLOCK);
        }
    }
    if (s->upload_fd < 0) {
        errno = open_errno;
        fprintf(stderr, "%s: can't open file (%s)\n", invocation_name, errno_text());
        exit(-1);
    }
}
