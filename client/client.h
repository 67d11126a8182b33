// SPDX-License-Identifier: MIT
// The client's settings and the functions that pass between its files.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "client/answer_head.h"
#include "client/freshness.h"
#include "client/monitoring_options.h"

constexpr std::size_t message_size = 5120;  // every fixed buffer of the client
constexpr int default_proxy_port = 3128;
inline constexpr char default_method[] = "GET";

// Everything taken from the command line; filled once at start, then read only.
struct client_settings {
    const char* proxy_host = "localhost";
    int proxy_port = default_proxy_port;
    const char* bind_host = nullptr;
    const char* method = default_method;
    char target_url[message_size] = {};
    char* upload_path = nullptr;
    int upload_fd = -1;
    std::int64_t upload_size = 0;
    int if_modified_since = 0;     // 0: no If-Modified-Since line
    int max_forwards = -1;         // below 0: no Max-Forwards line
    bool force_reload = false;
    bool omit_accept = false;
    bool keep_alive = false;
    int verbosity = 0;
    bool print_body = true;
    bool ping_mode = false;
    int ping_count = 0;            // 0: until interrupted
    int ping_interval_ms = 1000;
    char extra_headers[message_size] = {};
    // Long options; each leaves the design's behaviour alone when not given.
    long long timeout_us = 0;         // --timeout: bound on each wait of an exchange; 0: none
    long long ping_interval_us = -1;  // --interval: pace of ping mode; below 0: ping_interval_ms
    bool keep_going = false;          // --keep-going: a failed exchange does not end the series (ping mode only)
    bool show_details = false;          // --details
    bool json_lines = false;            // --json
    bool fail_on_error_status = false;  // --fail
    // --metrics, --metrics-label, --warning, --critical (monitoring_options.h)
    monitoring_settings monitoring;
    // --tunnel and its TLS options (tunnel.cpp, tls.cpp).
    bool tunnel = false;            // --tunnel: CONNECT, and for an https URL TLS through it
    const char* ca_file = nullptr;  // --cacert: the CA bundle in place of the system's trust store
    bool insecure = false;          // --insecure: the origin's certificate is not verified
    bool cache_check = false;       // --cache-check: the fixed sequence of cache_check.cpp in place of the run
};

// Whether the run reports for monitoring at its end (--metrics, --warning,
// --critical): then a failure that would end the process at once without
// --keep-going ends the series instead, so that the report still comes.
inline bool reports_at_end(const client_settings& s)
{
    return s.monitoring.metrics_path || s.monitoring.check_plugin;
}

// Whether the answer's head is read on its way: only for the long options
// that report on it, so that without them the relay is exactly as before.
inline bool looks_at_answer_head(const client_settings& s)
{
    return s.show_details || s.json_lines || s.fail_on_error_status || reports_at_end(s) || s.cache_check;
}

// Whether the answer's head is also read for its freshness: only for the
// outputs that show it.
inline bool reads_freshness(const client_settings& s) { return s.json_lines || s.cache_check; }

// Set by the SIGINT handler in ping mode; never cleared.
extern volatile sig_atomic_t stop_requested;
// Set by the same handler, and cleared by run_exchange as an exchange begins:
// an interrupt came during the exchange in progress, which then ends at once.
extern volatile sig_atomic_t exchange_interrupted;

// standard_descriptors.cpp: run first. Points each of 0, 1 and 2 that is
// closed at /dev/null, so no descriptor the client opens takes its place; a
// write to a closed standard output still fails. Ends the process with status
// 1 when /dev/null cannot be opened.
void guard_standard_descriptors();

// command_line.cpp: each ends the process on bad input.
[[noreturn]] void exit_with_usage(const char* invocation_name);
void start_up_checks(int argc, char* argv[], client_settings* settings);
void parse_command_line(int argc, char* argv[], client_settings* settings);
void expand_mgr_url(client_settings* settings);
void open_upload_file(client_settings* settings, const char* invocation_name);
// Whether the command line gives --warning or --critical as parse_command_line
// will read it (not, say, as the argument of -m), so that the failures before
// the run can be told the check-plugin way; getopt is left ready for the parse.
bool asks_for_check_plugin(int argc, char* argv[]);

// compose.cpp: the request text into request (message_size bytes); ends the
// process when it would not fit.
void compose_request(const client_settings& settings, char* request);

// connect.cpp: each address is looked up at its first use and kept for the
// process; later calls ignore host and port. Both return 0, lookup_failed when
// the name does not resolve (errno untouched), or -1 with errno from the call.
constexpr int lookup_failed = -2;
// The family the socket must have, from the addresses of bind_host (looked up
// first) and proxy_host, which it resolves at its first call, and again at
// each call after a failed lookup (--keep-going's next attempt): the proxy's,
// else the local one's, else AF_INET. A local name whose first address is of
// the other family is looked up in the proxy's. A failed lookup is left for
// bind_local_address or connect_to_proxy to report. Ends the process with
// status 1 when the two addresses are of different families.
int socket_family(const client_settings& settings);
int bind_local_address(int socket_fd, const char* host);
// Stamps start_time, when given, after the lookup and right before connecting.
int connect_to_proxy(int socket_fd, const char* host, std::uint16_t port, struct timeval* start_time);
// The name connect_to_proxy was last given and the address it connected to
// (as text, "" before the first lookup): how the proxy's own headers name it.
proxy_names connected_proxy_names();
// The wall clock, microseconds included.
void current_time(struct timeval* now);
// The monotonic clock in microseconds: for deadlines and schedules, which a
// step of the wall clock must not move.
long long monotonic_us();
// Microseconds from start to end, negative when end is earlier; in 64 bits,
// where util's 32-bit helper wraps after about 35.8 minutes.
long long elapsed_usec(struct timeval start, struct timeval end);
// The address host names, with port: an IPv6 address (in brackets or not) as
// such; an IPv4 address, or a name that has one, as gethostbyname gives the
// first; a name with IPv6 addresses only, as getaddrinfo gives the first. The
// 127.0.0.1 that the C library makes of a hosts file's ::1 is not an IPv4
// address of the name. False, with errno untouched, when host names none.
bool resolve_address(const char* host, std::uint16_t port, struct sockaddr_storage* address, socklen_t* length);
// True for an IPv6 address written without brackets, which a URL must bracket.
bool bare_ipv6_address(const char* host);

// What one exchange came to. The failures here are the ones an exchange
// survives: each was reported where it happened, the exchange went on as far
// as it could, and the process ends with status 1 once the series is over.
struct exchange_result {
    long long response_bytes = 0;
    bool upload_failed = false;  // the body did not go out whole
    bool read_failed = false;    // a read of the answer failed: it may be cut
    int read_error = 0;          // its errno, reported by the exchange
    bool answer_timed_out = false;  // --timeout ran out waiting for answer bytes
    // The first failure's message without its "client: " (and "ERROR: "),
    // cut at its first line end; nullptr when nothing failed. It stays valid
    // until the next exchange. With --keep-going, the only report of the
    // failure: the driver puts it on the attempt's line.
    const char* failure = nullptr;
    // Only when the head is looked at (looks_at_answer_head):
    struct timeval connected_at = {};   // when the connect completed
    bool connected = false;
    struct timeval first_byte_at = {};  // when the first answer byte was read
    bool first_byte_read = false;
    int status = no_status;             // of the answer's status line
    cache_reading cache;
    freshness_reading freshness;        // only with reads_freshness
    bool status_failed = false;         // --fail: the status is 400 or more
    // The exchange ended at a failure that, without --keep-going and without
    // a report at the end of the run (reports_at_end), ends the process.
    bool abandoned = false;
    // Only with --tunnel (tunnel.cpp):
    struct timeval tunnel_answered_at = {};  // when the proxy's answer to the CONNECT had come whole
    bool tunnel_answered = false;
    struct timeval tls_done_at = {};  // when the TLS handshake completed
    bool tls_done = false;
    const struct tls_facts* tls = nullptr;  // https: what the handshake showed; until the next exchange
    // With --details and --json (wire_time.h), the phases as the kernel
    // measured them, where it could.
    long long handshake_us = -1;          // the handshake's round trip; below 0: none
    bool first_byte_from_kernel = false;  // first_byte_at is its segment's receive stamp
};

// exchange.cpp: one connection. Returns what it came to. Every other failure
// ends the process with its message, unless --keep-going is on or the run
// reports at its end: then the exchange ends there and returns with `failure`
// and `abandoned` set.
exchange_result run_exchange(const client_settings& settings, const char* request, struct timeval* start_time);

// exchange.cpp's steps, shared with the tunnel's part of an exchange.
enum class send_outcome {
    sent,
    failed,       // reported by whoever found it
    interrupted,  // SIGINT: the exchange ends, unreported
    timed_out,    // --timeout ran out waiting for room
};
// What writes all of data to the connection on fd: the socket itself, or TLS through it.
using send_bytes = send_outcome (*)(int fd, const char* data, std::size_t length, long long timeout_us);
// Sends the upload file's first `size` bytes from its start through write_through:
// exactly what the Content-length line declared, also when the file has
// grown since. Failed when a read of the file failed or found it shorter
// than declared, or the connection took no more.
send_outcome send_upload_body(send_bytes write_through, int socket_fd, int file_fd, std::int64_t size,
                              long long timeout_us);
// A failure the exchange survives. Its message (format, ending in a line
// feed) goes to standard error at once, as it always did, unless quiet
// (--keep-going) leaves the report to the driver's line; the first one
// becomes result->failure either way.
__attribute__((format(printf, 3, 4))) void note_failure(bool quiet, exchange_result* result, const char* format, ...);
// A failure that ends the exchange, noted as above. Without --keep-going it
// ends the process with status 1, unless the run reports at its end;
// otherwise the socket (if any) is closed and the result goes back to the
// driver, abandoned.
__attribute__((format(printf, 4, 5))) exchange_result give_up(const client_settings& s, int socket_fd,
                                                              exchange_result result, const char* format, ...);
// give_up with "Timed out after S s STEP HOST:PORT" (the proxy's).
exchange_result timed_out(const client_settings& s, int socket_fd, exchange_result result, const char* step);

// relay.cpp: copies the answer on socket_fd to standard output (or, without
// print_body, only counts it) until the peer closes; buffer (size bytes)
// serves where the bytes cannot stay in the kernel. Adds the bytes received
// to result->response_bytes. An interrupt (exchange_interrupted) ends the
// relay quietly at its next step; a call another signal cut short is made
// again; a read that --timeout ended sets result->answer_timed_out, any other
// failed read result->read_failed and read_error, and ends the relay (the
// exchange reports both). A failed write to standard output ends the
// process with status 1.
void relay_answer(int socket_fd, bool print_body, char* buffer, std::size_t size, exchange_result* result);
// The same for the answer's first bytes, read through buffer while its head
// is incomplete and answer_head_bound not reached, each read relayed as it
// comes; sets first_byte_at and status in result. Returns true when
// more of the answer is to come (relay_answer takes it on, in the kernel),
// false when the answer ended within them.
bool relay_answer_head(int socket_fd, bool print_body, char* buffer, std::size_t size, exchange_result* result);
// Chooses how a printed answer goes to standard output, when that is not yet
// done, so that relay_answer has nothing to set up once the answer is
// coming: a peer that sends faster than the first bytes are taken on sends
// more slowly for the whole answer. Nothing for an answer that is only
// counted. Never fails: a path that does not work falls back when used.
void prepare_answer_output(bool print_body);
// The cache verdict of the head relay_answer_head read, into result->cache;
// called once the answer has been relayed, so that reading it holds up
// nothing of the answer.
void read_answer_verdict(exchange_result* result);
// With reads_freshness: what head, the answer's as read on its way, says
// about caching it, into result->freshness; sent is the start stamp, and
// the settings give the method and whether -H sent an Authorization.
void read_answer_freshness(const client_settings& s, const answer_head& head, struct timeval sent,
                           exchange_result* result);
// The head relay_answer_head read; valid until the next exchange.
const answer_head& relayed_answer_head();
// Empties that head, so that an answer that never begins reads as no head
// at all, not as the answer before it.
void forget_relayed_head();
// relay.cpp's step, shared with relay_answer_head (standard output's own
// writes and checks are in output.h). After a failed read of the answer: true when it is to be made again (a
// signal other than an interrupt cut it short); false when it ends the
// relay, with result->answer_timed_out or read_failed and read_error set.
bool read_again(exchange_result* result);

// time_out.cpp: the waits that --timeout bounds.
// Bounds every blocking connect, send and receive on socket_fd to timeout_us:
// a call that waits that long without moving a byte fails with EAGAIN
// (EINPROGRESS for connect). Returns false, errno set, when the socket
// refuses.
bool bound_socket_waits(int socket_fd, long long timeout_us);
// Waits until socket_fd has room to send, at most timeout_us: 1 when it has,
// 0 when the time ran out, -1 with errno set when a signal cut the wait short.
int wait_for_room(int socket_fd, long long timeout_us);
// "0.500" or "0.000250": seconds with three decimals, six where needed.
struct seconds_text {
    char text[32];
};
seconds_text seconds_of(long long us);

// signals.cpp
void install_broken_pipe_handler();
void install_interrupt_handler();

// ping.cpp: the pure parts are apart from the I/O so they can be checked from values.
struct tm;
// Bytes per millisecond, or -1.0 for an elapsed time of 0.
double throughput_of(long long response_bytes, int elapsed_ms);
// The line for one counted iteration, dated by end_local (the end stamp in local time).
void format_timing_line(char* line, std::size_t size, const struct tm& end_local, long long iteration,
                        int elapsed_ms, double throughput);
// The closing line; the average is total / count, truncated.
void format_summary(char* line, std::size_t size, long long count, int min_ms, long long total_ms, int max_ms);
// The line that stands for a failed attempt with --keep-going: the timing
// line's date, time and number, then "failed: ", the failure's text, tail
// (with --details its fields; "" without) and the line feed. Where that does
// not fit in size bytes the failure's text is cut, at a character's start and
// marked by "...", so that the line keeps its tail and its line feed.
void format_failure_line(char* line, std::size_t size, const struct tm& end_local, long long attempt,
                         const char* failure, const char* tail);
// The line after the summary with --keep-going: attempts, failures, and the
// loss in percent with one decimal, rounded half up.
void format_loss_line(char* line, std::size_t size, long long attempts, long long failed);
// -I's pause before the next iteration, all in microseconds; false when none is due.
bool pause_before_next(long long elapsed_us, long long interval_us, bool another_follows, struct timeval* pause);
// --interval's schedule, in microseconds of the monotonic clock: attempt k
// starts at the first one's start plus k intervals, until one overruns.
struct pace_schedule {
    bool set = false;       // false: the current attempt's own start begins the schedule
    long long next_us = 0;  // when set, the start due for the attempt after the current one
};
// After an attempt that started at start_us (ignored when the schedule is
// set), at now_us, with another attempt to follow: true, with *deadline_us,
// when that one is to wait until then. False when it is to start at once,
// because this attempt ran past its period (or the interval is 0): the
// schedule then begins again from that late start.
bool next_start(pace_schedule* schedule, long long start_us, long long now_us, long long interval_us,
                long long* deadline_us);
// Runs the exchanges and ends the process: status 0, or 1 when an exchange
// had a failed upload or a failed read (each reported when it happened).
[[noreturn]] void run_iterations(const client_settings& settings, const char* request);
