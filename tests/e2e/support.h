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
    return {"-h", "127.0.0.1", "-p", proxy.port_text()};
}

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A loopback port that nothing listens on: bound once, then released.
inline int unused_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    close(fd);
    return ntohs(a.sin_port);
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

// A sparse upload file of 64 MiB, more than every socket buffer on the way
// holds, so that a client sending it blocks in the body while the fake does
// not read; and the request header that goes with it for GET /up. The path
// is empty when the file could not be made.
struct huge_upload {
    long long size = 64ll << 20;
    std::string path;
    std::string header;
};

inline huge_upload make_huge_upload(const temp_dir& dir)
{
    huge_upload upload;
    upload.path = dir.file("huge", "");
    if (truncate(upload.path.c_str(), upload.size) != 0)
        upload.path.clear();
    upload.header =
        "GET /up HTTP/1.0\r\nContent-length: " + std::to_string(upload.size) + "\r\nAccept: */*\r\n\r\n";
    return upload;
}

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
