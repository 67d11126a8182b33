// SPDX-License-Identifier: MIT
#include "traced_waits.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support.h"

namespace e2e {

std::string usable_strace()
{
    // Asked once: a run under strace costs a start of the client.
    static const std::string usable = [] {
        const char* path = "/usr/bin/strace";
        if (access(path, X_OK) != 0)
            return std::string();
        run_result r = run_client({"--version"}, under_strace({}, path, {}, "/dev/null"));
        return r.status == 0 ? std::string(path) : std::string();
    }();
    return usable;
}

run_options under_strace(run_options options, const std::string& strace, const std::vector<std::string>& flags,
                         const std::string& trace_path)
{
    options.wrapper = {strace};
    options.wrapper.insert(options.wrapper.end(), flags.begin(), flags.end());
    options.wrapper.insert(options.wrapper.end(), {"-o", trace_path});
    options.environment.push_back(asan_options_with("detect_leaks=0"));
    return options;
}

run_options traced_waits(run_options options, const std::string& strace, const std::string& trace_path)
{
    return under_strace(options, strace, {"-T", "-e", "trace=%desc,%network"}, trace_path);
}

std::vector<double> waits_that_ran_out(const std::string& trace_path, double at_least_seconds)
{
    static const char* const ran_out[] = {"-1 EAGAIN", "-1 EWOULDBLOCK", "-1 EINPROGRESS", "-1 ETIMEDOUT",
                                          "0 (Timeout)"};
    std::vector<double> waits;
    std::ifstream in(trace_path);
    for (std::string line; std::getline(in, line);) {
        // "name(arguments) = result <seconds>": the arguments may show data
        // that holds " = " too, the result never does.
        std::size_t equals = line.rfind(" = ");
        std::size_t took = line.rfind(" <");
        if (equals == std::string::npos || took == std::string::npos || took < equals || line.back() != '>')
            continue;
        std::string result = line.substr(equals + 3, took - equals - 3);
        bool timed_out = false;
        for (const char* end : ran_out)
            timed_out = timed_out || result.rfind(end, 0) == 0;
        double seconds = std::strtod(line.c_str() + took + 2, nullptr);
        if (timed_out && seconds >= at_least_seconds)
            waits.push_back(seconds);
    }
    return waits;
}

}  // namespace e2e
