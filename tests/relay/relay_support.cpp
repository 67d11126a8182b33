#include "relay_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef CLIENT_PATH
#error "CLIENT_PATH must name the binary under test"
#endif

namespace relay_test {

namespace {

using clock = std::chrono::steady_clock;

int ms_until(clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
}

std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

std::string pattern_bytes(std::size_t count)
{
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; i += 8) {
        std::uint64_t word = mix(i / 8);
        for (std::size_t k = 0; k < 8 && i + k < count; k++)
            bytes[i + k] = static_cast<char>(word >> (8 * k));
    }
    // Every byte value at least once, NUL first, whatever the size.
    for (std::size_t v = 0; v < 256 && v < count; v++)
        bytes[v] = static_cast<char>(v);
    return bytes;
}

std::string answer_of(std::size_t body_size)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body_size) + "\r\n\r\n" + pattern_bytes(body_size);
}

std::uint64_t checksum(const std::string& bytes)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

std::size_t first_difference(const std::string& a, const std::string& b)
{
    auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (ia == a.end() && ib == b.end())
        return std::string::npos;
    return static_cast<std::size_t>(ia - a.begin());
}

// ------------------------------------------------------------------ peer

relay_peer::relay_peer(std::vector<peer_plan> plans) : plans_(std::move(plans))
{
    if (pipe2(wake_, O_CLOEXEC) < 0)
        return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) < 0 || listen(fd, 8) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) < 0) {
        if (fd >= 0)
            close(fd);
        return;
    }
    listen_fd_ = fd;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

relay_peer::~relay_peer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    if (wake_[1] >= 0) {
        char byte = 0;
        ssize_t ignored = write(wake_[1], &byte, 1);
        (void)ignored;
    }
    if (thread_.joinable())
        thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

bool relay_peer::wait_for(const std::function<bool(const std::vector<connection_log>&)>& ok,
                          std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ok(log_); });
}

bool relay_peer::wait_finished(std::size_t connections, std::chrono::milliseconds limit)
{
    return wait_for([&](const std::vector<connection_log>& log) {
        return log.size() >= connections && log[connections - 1].finished;
    }, limit);
}

std::vector<connection_log> relay_peer::log()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void relay_peer::update(const std::function<void(connection_log&)>& change, std::size_t index)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        change(log_[index]);
    }
    changed_.notify_all();
}

// False once the peer is told to stop or the deadline passes.
bool relay_peer::wait_ready(int fd, short events, clock::time_point deadline)
{
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
        int ready = poll(fds, 2, ms_until(deadline));
        if (fds[1].revents)
            return false;
        if (ready > 0)
            return true;
        if (clock::now() >= deadline)
            return false;
    }
}

void relay_peer::serve()
{
    for (std::size_t index = 0;; index++) {
        if (!wait_ready(listen_fd_, POLLIN, clock::now() + 24h))
            return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.emplace_back();
        }
        play(index, fd);
        close(fd);
        update([](connection_log& c) { c.finished = true; }, index);
    }
}

void relay_peer::play(std::size_t index, int fd)
{
    const peer_plan& plan = plans_[std::min(index, plans_.size() - 1)];
    clock::time_point started = clock::now();
    if (!read_request(index, fd) || !send_answer(index, fd, plan))
        return;
    if (plan.hold) {
        update([](connection_log& c) { c.held = true; }, index);
        await_client_close(index, fd);
        return;
    }
    // The client's timing covers this wait, so it never measures 0 ms.
    pollfd wake = {wake_[0], POLLIN, 0};
    while (clock::now() < started + plan.min_span && !wake.revents)
        poll(&wake, 1, 1);
    if (plan.reset_after) {
        if (!wait_acknowledged(fd)) {
            update([](connection_log& c) { c.failure = "the client did not take the bytes before the reset"; },
                   index);
            return;
        }
        linger abort_on_close = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        return;  // the caller's close sends the reset
    }
    shutdown(fd, SHUT_WR);
    await_client_close(index, fd);
}

bool relay_peer::read_request(std::size_t index, int fd)
{
    std::string request;
    std::size_t needed = std::string::npos;
    clock::time_point deadline = clock::now() + wait_limit;
    char buffer[65536];
    while (needed == std::string::npos || request.size() < needed) {
        if (!wait_ready(fd, POLLIN, deadline))
            break;
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0 && !(count < 0 && errno == EAGAIN))
            break;
        if (count > 0)
            request.append(buffer, count);
        std::size_t head_end = request.find("\r\n\r\n");
        if (needed == std::string::npos && head_end != std::string::npos) {
            std::string head = request.substr(0, head_end + 2);
            std::string lower = head;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            std::size_t at = lower.find("\r\ncontent-length: ");
            needed = head_end + 4 + (at == std::string::npos ? 0 : std::stoull(head.substr(at + 18)));
        }
    }
    bool whole = needed != std::string::npos && request.size() >= needed;
    update([&](connection_log& c) {
        c.request = request;
        if (!whole)
            c.failure = "incomplete request";
    }, index);
    return whole;
}

bool relay_peer::send_answer(std::size_t index, int fd, const peer_plan& plan)
{
    std::size_t total = plan.stream_total ? plan.stream_total : plan.answer.size();
    if (plan.reset_after)
        total = std::min(total, plan.reset_after);
    std::size_t sent = 0;
    clock::time_point deadline = clock::now() + wait_limit;
    while (sent < total) {
        if (!wait_ready(fd, POLLOUT, deadline))
            break;
        std::size_t at = sent % plan.answer.size();
        std::size_t length = std::min({plan.answer.size() - at, total - sent, std::size_t{1} << 20});
        ssize_t count = send(fd, plan.answer.data() + at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && errno == EAGAIN)
            continue;
        if (count <= 0)
            break;  // the client went away
        sent += count;
        update([&](connection_log& c) { c.sent = sent; }, index);
    }
    update([&](connection_log& c) { c.answer_sent = sent == total; }, index);
    return sent == total;
}

// Every byte sent has been acknowledged, so it sits with the client's kernel
// and a reset cannot take it back.
bool relay_peer::wait_acknowledged(int fd)
{
    clock::time_point deadline = clock::now() + wait_limit;
    pollfd wake = {wake_[0], POLLIN, 0};
    for (;;) {
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) < 0)
            return false;
        if (queued == 0)
            return true;
        if (clock::now() >= deadline || poll(&wake, 1, 1) != 0)
            return false;
    }
}

void relay_peer::await_client_close(std::size_t index, int fd)
{
    clock::time_point deadline = clock::now() + wait_limit;
    char buffer[4096];
    while (wait_ready(fd, POLLIN, deadline)) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0 || (count < 0 && errno == EAGAIN))
            continue;
        bool clean = count == 0;
        update([&](connection_log& c) {
            c.client_closed = true;
            c.closed_cleanly = clean;
        }, index);
        return;
    }
}

// ------------------------------------------------------------------ client

const char* client_path()
{
    return CLIENT_PATH;
}

std::vector<std::string> client_args(const relay_peer& peer, const std::vector<std::string>& extra)
{
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", peer.port_text()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://origin.test/answer");
    return args;
}

client_run start_client(const std::vector<std::string>& args, int child_stdout, int out_reader,
                        const child_limits& limits)
{
    client_run run;
    run.deadline = clock::now() + wait_limit;
    run.out_fd = out_reader;
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) < 0)
        return run;
    std::vector<char*> argv;
    std::string name = "client";
    argv.push_back(name.data());
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: the parent has threads.
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(child_stdout, 1) < 0 || dup2(err_pipe[1], 2) < 0)
            _exit(126);
        if (limits.file_size != RLIM_INFINITY) {
            rlimit limit = {limits.file_size, limits.file_size};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        signal(SIGXFSZ, limits.ignore_file_size_signal ? SIG_IGN : SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        close_range(3, ~0U, 0);
        execv(client_path(), argv.data());
        _exit(127);
    }
    close(err_pipe[1]);
    run.pid = pid;
    run.err_fd = err_pipe[0];
    // Read whenever something waits, so a full pipe never stalls the child.
    for (int fd : {run.out_fd, run.err_fd})
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (pid < 0) {
        close(run.err_fd);
        run.err_fd = -1;
    }
    return run;
}

namespace {

// Reads what is there; closes the descriptor at its end (EIO: a pty whose
// other side is closed).
void read_into(int* fd, std::string* into)
{
    char buffer[65536];
    for (;;) {
        ssize_t count = read(*fd, buffer, sizeof buffer);
        if (count > 0) {
            into->append(buffer, count);
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        close(*fd);
        *fd = -1;
        return;
    }
}

void note_end(client_run& run)
{
    if (run.exited || run.pid < 0)
        return;
    int status;
    if (waitpid(run.pid, &status, WNOHANG) != run.pid)
        return;
    run.exited = true;
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
}

}  // namespace

void pump(client_run& run, int ms)
{
    pollfd fds[2];
    int count = 0;
    for (int fd : {run.out_fd, run.err_fd})
        if (fd >= 0)
            fds[count++] = {fd, POLLIN, 0};
    if (count == 0) {
        pollfd none{-1, 0, 0};
        poll(&none, 0, ms);
    } else if (poll(fds, count, ms) > 0) {
        for (int i = 0; i < count; i++) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == run.out_fd)
                read_into(&run.out_fd, &run.out);
            else
                read_into(&run.err_fd, &run.err);
        }
    }
    note_end(run);
}

void finish(client_run& run)
{
    if (run.pid < 0)
        return;
    while (!run.exited || run.out_fd >= 0 || run.err_fd >= 0) {
        if (clock::now() >= run.deadline) {
            if (!run.exited) {
                run.timed_out = true;
                kill(run.pid, SIGKILL);
                waitpid(run.pid, nullptr, 0);
                run.exited = true;
            }
            for (int* fd : {&run.out_fd, &run.err_fd})
                if (*fd >= 0) {
                    close(*fd);
                    *fd = -1;
                }
            return;
        }
        pump(run, 10);
    }
}

bool wait_blocked_receiving(client_run& run, std::chrono::milliseconds limit)
{
    const long receiving[] = {
#ifdef SYS_recvfrom
        SYS_recvfrom,
#endif
#ifdef SYS_recv
        SYS_recv,
#endif
#ifdef SYS_recvmsg
        SYS_recvmsg,
#endif
        SYS_read, SYS_splice};
    std::string stat_path = "/proc/" + std::to_string(run.pid) + "/stat";
    std::string syscall_path = "/proc/" + std::to_string(run.pid) + "/syscall";
    clock::time_point deadline = clock::now() + limit;
    while (clock::now() < deadline) {
        pump(run, 1);
        if (run.exited)
            return false;
        std::ifstream stat_file(stat_path);
        std::string stat_text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
        std::size_t after_name = stat_text.rfind(") ");
        bool sleeping = after_name != std::string::npos && stat_text.compare(after_name + 2, 1, "S") == 0;
        long number = -1;
        std::ifstream syscall_file(syscall_path);
        syscall_file >> number;
        if (sleeping && std::find(std::begin(receiving), std::end(receiving), number) != std::end(receiving))
            return true;
    }
    return false;
}

std::vector<timing_line> timing_lines(const std::string& err)
{
    std::vector<timing_line> lines;
    std::istringstream in(err);
    std::string text;
    while (std::getline(in, text)) {
        long long iteration, seconds, thousandths;
        double throughput;
        int end = -1;
        if (sscanf(text.c_str(), "%*d-%*d-%*d %*d:%*d:%*d [%lld]: %lld.%3lld secs, %lf KB/s%n", &iteration, &seconds,
                   &thousandths, &throughput, &end) != 4 ||
            end != static_cast<int>(text.size()))
            continue;
        long long ms = seconds * 1000 + thousandths;
        lines.push_back({iteration, ms, std::llround(throughput * static_cast<double>(ms))});
    }
    return lines;
}

}  // namespace relay_test
