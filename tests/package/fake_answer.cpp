// SPDX-License-Identifier: MIT
// The end-to-end tests' fake proxy as a program of its own, for trying a
// client binary that the tests did not build (the one a package installed).
//
// Usage: fake_answer PORT_FILE REQUESTS_FILE COUNT ANSWER
// Listens on 127.0.0.1 on a free port and writes the port into PORT_FILE
// (whole, by a rename) once it listens; answers each of COUNT connections
// with the bytes of ANSWER after reading its request, and closes. Then writes
// the requests received, one after the other, into REQUESTS_FILE. Exit status
// 0 when all COUNT exchanges were carried out, 1 otherwise (a wait of 20
// seconds each at most).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fake_proxy.h"

namespace {

bool write_file(const std::string& path, const std::string& bytes)
{
    std::string partial = path + ".partial";
    std::ofstream out(partial, std::ios::binary);
    out << bytes;
    out.close();
    return out && std::rename(partial.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 5 || std::atoi(argv[3]) < 1) {
        std::fprintf(stderr, "usage: %s PORT_FILE REQUESTS_FILE COUNT ANSWER\n", argv[0]);
        return 2;
    }
    int count = std::atoi(argv[3]);
    e2e::fake_proxy proxy({e2e::answer(argv[4])});
    if (!proxy.listening_ok() || !write_file(argv[1], proxy.port_text() + "\n")) {
        std::fprintf(stderr, "fake_answer: cannot listen or write %s\n", argv[1]);
        return 1;
    }
    bool ok = true;
    std::string requests;
    for (int n = 1; n <= count && ok; n++) {
        ok = proxy.wait_finished(n);
        requests += proxy.received(n);
        if (!ok)
            std::fprintf(stderr, "fake_answer: exchange %d not finished: %s\n", n,
                         proxy.connection(n).failure.c_str());
    }
    if (!write_file(argv[2], requests))
        ok = false;
    return ok ? 0 : 1;
}
