// SPDX-License-Identifier: MIT
// Small helpers shared by the end-to-end test files.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_proxy.h"

namespace e2e {

// Arguments that point the client at the fake.
inline std::vector<std::string> via(const fake_proxy& proxy)
{
    return {"-h", proxy.host_text(), "-p", proxy.port_text()};
}

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A loopback port that nothing listens on: bound once, then released.
inline int unused_port(loopback which = loopback::ipv4)
{
    sockaddr_storage a{};
    socklen_t size = loopback_address(which, 0, &a);
    int fd = socket(a.ss_family, SOCK_STREAM, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    close(fd);
    return address_port(a);
}

// A host name that cannot resolve and never reaches a name server: the
// resolver refuses a label longer than 63 characters before it sends anything.
inline std::string unresolvable_name()
{
    return std::string(64, 'x') + ".invalid";
}

// A directory of its own for one test, removed with everything in it.
struct temp_dir {
    std::filesystem::path path;
    temp_dir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "client-e2e-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path = pattern;
    }
    ~temp_dir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string file(const std::string& name, const std::string& bytes) const
    {
        std::filesystem::path p = path / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    std::string name(const std::string& name) const { return (path / name).string(); }
};

// Name lookups that see only the hosts lines given: the files for
// run_options::hosts_file and nsswitch_file, in a directory of their own.
struct private_names {
    temp_dir dir;
    run_options options;
    explicit private_names(const std::string& hosts_lines)
    {
        options.hosts_file = dir.file("hosts", hosts_lines);
        options.nsswitch_file = dir.file("nsswitch.conf", "hosts: files\n");
    }
    bool work() const { return private_name_files_work(options); }
};

// Where two byte strings first differ, for a failure message; npos when equal.
inline std::size_t first_difference(const std::string& a, const std::string& b)
{
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return i;
    return a.size() == b.size() ? std::string::npos : n;
}

inline std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace e2e
