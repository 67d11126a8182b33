// What the relay tests share: a peer that plays the proxy on 127.0.0.1, a
// runner that starts the real binary with a standard output of the test's
// choosing, and ways to compare large answers. Every wait is bounded.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay_test {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds wait_limit = 60s;  // ample under the sanitizers

// ------------------------------------------------------------------ answers

// count bytes in which no 8-byte word repeats (NULs and every other value
// included), so a lost, doubled or swapped chunk changes the checksum.
std::string pattern_bytes(std::size_t count);
// A status line and headers, then pattern_bytes(body_size).
std::string answer_of(std::size_t body_size);
// 64-bit FNV-1a.
std::uint64_t checksum(const std::string& bytes);
// Where two byte strings first differ, for the failure message; npos when equal.
std::size_t first_difference(const std::string& a, const std::string& b);

// ------------------------------------------------------------------ the peer

struct peer_plan {
    std::string answer;             // sent after the whole request
    std::size_t stream_total = 0;   // above 0: answer sent again and again up to this many bytes
    std::size_t reset_after = 0;    // above 0: an abortive close once this many bytes are with the client
    bool hold = false;              // after sending, keep the connection until the client closes it
    std::chrono::milliseconds min_span{0};  // the connection lasts at least this long
};

struct connection_log {
    std::string request;           // head and body as received
    std::size_t sent = 0;          // answer bytes handed to the kernel
    bool answer_sent = false;      // every planned byte was sent
    bool held = false;             // reached the hold with all bytes sent
    bool client_closed = false;    // the client closed its end
    bool closed_cleanly = false;   // ... after reading everything (no reset from it)
    bool finished = false;         // the peer is done with this connection
    std::string failure;           // why a step could not be carried out
};

// A peer on a thread of its own: accepts connections one after another and
// plays plans[i] on connection i (the last plan repeats).
class relay_peer {
public:
    explicit relay_peer(std::vector<peer_plan> plans);
    ~relay_peer();
    relay_peer(const relay_peer&) = delete;
    relay_peer& operator=(const relay_peer&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    std::string port_text() const { return std::to_string(port_); }
    // Waits until ok(log) holds; false at the time-out.
    bool wait_for(const std::function<bool(const std::vector<connection_log>&)>& ok,
                  std::chrono::milliseconds limit = wait_limit);
    bool wait_finished(std::size_t connections, std::chrono::milliseconds limit = wait_limit);
    std::vector<connection_log> log();

private:
    void serve();
    void play(std::size_t index, int fd);
    bool read_request(std::size_t index, int fd);
    bool send_answer(std::size_t index, int fd, const peer_plan& plan);
    bool wait_acknowledged(int fd);
    void await_client_close(std::size_t index, int fd);
    bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);
    void update(const std::function<void(connection_log&)>& change, std::size_t index);

    std::vector<peer_plan> plans_;
    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<connection_log> log_;
    std::thread thread_;
};

// ------------------------------------------------------------------ the client

const char* client_path();

// Arguments that point the client at the peer, then extra, then a URL.
std::vector<std::string> client_args(const relay_peer& peer, const std::vector<std::string>& extra);

struct child_limits {
    rlim_t file_size = RLIM_INFINITY;  // RLIMIT_FSIZE of the child
    bool ignore_file_size_signal = false;  // SIGXFSZ ignored, so the write fails with EFBIG
};

struct client_run {
    pid_t pid = -1;
    int err_fd = -1;
    int out_fd = -1;       // the test's end of standard output (pipe, pty master, socket), or -1
    std::string out, err;
    bool exited = false;
    int status = -1;       // exit status when it exited
    int signal = 0;        // the signal that ended it
    bool timed_out = false;
    std::chrono::steady_clock::time_point deadline;
};

// Starts the client with child_stdout as its standard output; out_reader (the
// test's end, or -1) is read into client_run::out while the child runs. The
// caller keeps and closes child_stdout.
client_run start_client(const std::vector<std::string>& args, int child_stdout, int out_reader,
                        const child_limits& limits = {});
// Reads the child's output for up to ms milliseconds and notes its end.
void pump(client_run& run, int ms);
// Waits (bounded) until the child has ended and its output is read to the end.
void finish(client_run& run);
// Waits until the child is asleep in one of the receiving calls; false at
// the time-out or when it ended.
bool wait_blocked_receiving(client_run& run, std::chrono::milliseconds limit = wait_limit);

// The timing lines of ping mode: the iteration, its milliseconds and the
// bytes they stand for (throughput times milliseconds).
struct timing_line {
    long long iteration;
    long long ms;
    long long bytes;
};
std::vector<timing_line> timing_lines(const std::string& err);

}  // namespace relay_test
