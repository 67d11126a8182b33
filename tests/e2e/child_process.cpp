// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

namespace e2e {

const char* client_path() { return CLIENT_PATH; }
const char* preload_shim_path() { return PRELOAD_SHIM_PATH; }

namespace {

using clock_type = std::chrono::steady_clock;

long long ms_until(clock_type::time_point t)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - clock_type::now()).count();
    return left < 0 ? 0 : left;
}

// Puts the test's name files in place of the system's, for this process
// only; false when that cannot be done. Only system calls: it runs between
// fork and exec.
bool use_private_name_files(const run_options& options)
{
    if (options.hosts_file.empty())
        return true;
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(options.hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
           mount(options.nsswitch_file.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
}

// Only async-signal-safe calls between fork and exec: the test process has threads.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, int in_fd, int out_fd,
                             int err_fd, const run_options& options)
{
    if (!use_private_name_files(options)) {
        static const char failed[] = "e2e: the private name files could not be put in place\n";
        (void)!write(err_fd, failed, sizeof failed - 1);
        _exit(126);
    }
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (int fd : options.closed_fds)
        close(fd);
    if (options.file_size_limit != RLIM_INFINITY) {
        rlimit limit = {options.file_size_limit, options.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Whatever the test runner was started with, the client starts with the
    // dispositions the case asks for.
    struct sigaction action{};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &action, nullptr);
    action.sa_handler = options.ignore_sigint ? SIG_IGN : SIG_DFL;
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = options.ignore_sigxfsz ? SIG_IGN : SIG_DFL;
    sigaction(SIGXFSZ, &action, nullptr);
    execve(path, argv, envp);
    static const char failed[] = "e2e: execve of the client failed\n";
    (void)!write(2, failed, sizeof failed - 1);
    _exit(127);
}

// The test's environment with TZ set to client_time_zone and then each of
// `extra` (NAME=VALUE) put in place of an entry of the same name.
std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e)
        entries.push_back(*e);
    std::vector<std::string> settings = {std::string("TZ=") + client_time_zone};
    settings.insert(settings.end(), extra.begin(), extra.end());
    for (const std::string& setting : settings) {
        std::string name = setting.substr(0, setting.find('=') + 1);
        std::erase_if(entries, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        entries.push_back(setting);
    }
    return entries;
}

void read_available(int& fd, std::string& into)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        close(fd);
        fd = -1;
        return;
    }
}

// The state letter of /proc/<pid>/stat (S asleep, T stopped, Z zombie, ...);
// 0 when the process is gone.
char process_state(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    std::size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size())
        return 0;
    return line[paren + 2];
}

// Number of the system call the child is blocked in and its first three
// arguments; false when it is running or gone.
bool current_syscall(pid_t pid, long& number, unsigned long (&args)[3])
{
    char path[64];
    if (process_state(pid) != 'S')
        return false;  // not asleep: running, stopped, or a zombie
    std::snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
    std::ifstream syscall_file(path);
    std::string first, arg[3];
    if (!(syscall_file >> first >> arg[0] >> arg[1] >> arg[2]) || first == "running")
        return false;
    number = std::strtol(first.c_str(), nullptr, 10);
    for (int i = 0; i < 3; ++i)
        args[i] = std::strtoul(arg[i].c_str(), nullptr, 16);
    return number >= 0;
}

bool is_socket_fd(pid_t pid, unsigned long fd)
{
    char path[64], target[128];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%lu", static_cast<int>(pid), fd);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return std::strncmp(target, "socket:", 7) == 0;
}

bool one_of(long number, std::initializer_list<long> numbers)
{
    for (long n : numbers)
        if (n == number)
            return true;
    return false;
}

// The call writes to descriptor fd (splice: its output end).
bool writes_to(long number, const unsigned long (&args)[3], unsigned long fd)
{
    if (number == SYS_splice)
        return args[2] == fd;
    return one_of(number, {SYS_write, SYS_writev, SYS_sendto, SYS_sendmsg, SYS_sendfile}) && args[0] == fd;
}

}  // namespace

bool private_name_files_work(const run_options& options)
{
    // glibc asks a running nscd before it reads any file of ours.
    if (options.hosts_file.empty() || access("/var/run/nscd/socket", F_OK) == 0)
        return false;
    pid_t pid = fork();
    if (pid == 0)
        _exit(use_private_name_files(options) ? 0 : 1);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

child_process start_client(const std::vector<std::string>& args, const run_options& options)
{
    child_process child;
    child.deadline = clock_type::now() + options.limit;

    std::vector<std::string> words = options.wrapper;
    words.push_back(options.wrapper.empty() ? options.argv0 : client_path());
    words.insert(words.end(), args.begin(), args.end());
    const char* path = options.wrapper.empty() ? client_path() : options.wrapper.front().c_str();
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Built before the fork: between fork and exec only async-signal-safe calls.
    std::vector<std::string> environment = child_environment(options.environment);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int out_fd;
    if (options.stdout_fd >= 0) {
        out_fd = options.stdout_fd;
    } else if (options.stdout_path.empty()) {
        if (pipe2(out_pipe, O_CLOEXEC) != 0)
            std::abort();
        out_fd = out_pipe[1];
    } else {
        out_fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (options.stderr_fd < 0 && pipe2(err_pipe, O_CLOEXEC) != 0)
        std::abort();
    int err_fd = options.stderr_fd >= 0 ? options.stderr_fd : err_pipe[1];
    if (in_fd < 0 || out_fd < 0)
        std::abort();

    child.wrapped = !options.wrapper.empty();
    child.pid = fork();
    if (child.pid == 0)
        exec_child(path, argv.data(), envp.data(), in_fd, out_fd, err_fd, options);
    if (child.pid < 0)
        std::abort();
    close(in_fd);
    if (options.stdout_fd < 0)
        close(out_fd);
    if (options.stderr_fd < 0)
        close(err_pipe[1]);
    child.out_fd = options.stdout_fd >= 0 ? options.stdout_reader : out_pipe[0];
    child.err_fd = options.stderr_fd >= 0 ? options.stderr_reader : err_pipe[0];
    for (int fd : {child.out_fd, child.err_fd})
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return child;
}

bool pump(child_process& child, int ms)
{
    pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
    if (child.out_fd < 0 && child.err_fd < 0)
        return false;
    int ready = poll(fds, 2, ms);
    if (ready <= 0)
        return true;
    if (child.out_fd >= 0 && fds[0].revents)
        read_available(child.out_fd, child.out);
    if (child.err_fd >= 0 && fds[1].revents)
        read_available(child.err_fd, child.err);
    return child.out_fd >= 0 || child.err_fd >= 0;
}

bool has_ended(const child_process& child)
{
    if (child.reaped)
        return true;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true;
    return info.si_pid == child.pid;
}

bool wait_for_stderr(child_process& child, const std::string& text, std::chrono::milliseconds limit)
{
    auto deadline = clock_type::now() + limit;
    for (;;) {
        if (child.err.find(text) != std::string::npos)
            return true;
        if (ms_until(deadline) == 0)
            return false;
        long long step = ms_until(deadline);
        if (!pump(child, static_cast<int>(step < 50 ? step : 50)) && child.err.find(text) == std::string::npos)
            return false;
    }
}

// The client's process: the child itself, or under a wrapper (strace) the
// wrapper's first child; -1 while there is none.
static pid_t client_pid(const child_process& child)
{
    if (!child.wrapped)
        return child.pid;
    std::string path = "/proc/" + std::to_string(child.pid) + "/task/" + std::to_string(child.pid) + "/children";
    long pid = -1;
    FILE* children = fopen(path.c_str(), "r");
    if (children) {
        if (fscanf(children, "%ld", &pid) != 1)
            pid = -1;
        fclose(children);
    }
    return static_cast<pid_t>(pid);
}

bool is_blocked(const child_process& child, blocked_in what)
{
    long number = -1;
    unsigned long args[3] = {};
    pid_t pid = child.reaped ? -1 : client_pid(child);
    if (pid < 0 || !current_syscall(pid, number, args))
        return false;
    // Reading from or writing to the connection, by whichever call moves the bytes.
    switch (what) {
    case blocked_in::reading:
        return one_of(number, {SYS_read, SYS_readv, SYS_recvfrom, SYS_recvmsg, SYS_splice}) &&
               is_socket_fd(pid, args[0]);
    case blocked_in::writing:
        if (number == SYS_splice)
            return is_socket_fd(pid, args[2]);
        return one_of(number, {SYS_write, SYS_writev, SYS_sendto, SYS_sendmsg, SYS_sendfile}) &&
               is_socket_fd(pid, args[0]);
    case blocked_in::pausing:
        return one_of(number, {SYS_select, SYS_pselect6, SYS_poll, SYS_ppoll, SYS_nanosleep, SYS_clock_nanosleep});
    case blocked_in::writing_stdout:
        return writes_to(number, args, 1);
    case blocked_in::writing_stderr:
        return writes_to(number, args, 2);
    case blocked_in::connecting:
        return number == SYS_connect && is_socket_fd(pid, args[0]);
    }
    return false;
}

// Waits until blocked(child) holds; false on time-out or when the child ended first.
template <class condition> bool wait_until(child_process& child, condition blocked, std::chrono::milliseconds limit)
{
    auto deadline = clock_type::now() + limit;
    for (;;) {
        if (blocked(child))
            return true;
        if (has_ended(child) || ms_until(deadline) == 0)
            return false;
        pump(child, 1);
    }
}

bool wait_until_blocked(child_process& child, blocked_in what, std::chrono::milliseconds limit)
{
    return wait_until(
        child, [what](const child_process& c) { return is_blocked(c, what); }, limit);
}

bool wait_until_writing(child_process& child, int fd, std::size_t length, std::chrono::milliseconds limit)
{
    auto writing = [fd, length](const child_process& c) {
        long number = -1;
        unsigned long args[3] = {};
        return !c.reaped && current_syscall(client_pid(c), number, args) && number == SYS_write &&
               args[0] == static_cast<unsigned long>(fd) && args[2] == length;
    };
    return wait_until(child, writing, limit);
}

bool wait_until_stopped(child_process& child, std::chrono::milliseconds limit)
{
    auto deadline = clock_type::now() + limit;
    for (;;) {
        if (!child.reaped && process_state(child.pid) == 'T')
            return true;
        if (has_ended(child) || ms_until(deadline) == 0)
            return false;
        pump(child, 1);
    }
}

void read_stdout_from(child_process& child, int reader)
{
    fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
    child.out_fd = reader;
}

void read_stderr_from(child_process& child, int reader)
{
    fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
    child.err_fd = reader;
}

void signal_child(const child_process& child, int signal_number)
{
    if (!child.reaped)
        kill(child.pid, signal_number);
}

run_result finish(child_process& child)
{
    if (child.reaped)
        return child.result;
    while (!has_ended(child) && ms_until(child.deadline) > 0) {
        long long step = ms_until(child.deadline);
        if (!pump(child, static_cast<int>(step < 20 ? step : 20))) {
            // Both pipes closed: the child is on its way out.
            pollfd none{};
            poll(&none, 0, 1);
        }
    }
    run_result& r = child.result;
    if (!has_ended(child)) {
        kill(child.pid, SIGKILL);
        r.timed_out = true;
    }
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.reaped = true;
    // What the child wrote before it ended is in the pipes; nobody else holds them.
    auto drain_deadline = clock_type::now() + std::chrono::seconds(5);
    while ((child.out_fd >= 0 || child.err_fd >= 0) && ms_until(drain_deadline) > 0)
        pump(child, 100);
    for (int* fd : {&child.out_fd, &child.err_fd})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.status = -1;
        r.signal = WTERMSIG(status);
    }
    r.out = child.out;
    r.err = child.err;
    return r;
}

run_result run_client(const std::vector<std::string>& args, const run_options& options)
{
    child_process child = start_client(args, options);
    return finish(child);
}

}  // namespace e2e
