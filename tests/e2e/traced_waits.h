// SPDX-License-Identifier: MIT
// The client's waits as strace saw them: which of its calls ended because
// the time it was given ran out, and how long each took. A test that asks
// "did the client wait once, for the bound?" reads that from the calls
// themselves, not from how long a loaded machine took to run the whole
// client.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

namespace e2e {

// The path of an strace that can follow the client here; empty when there is
// none, or when tracing is not allowed.
std::string usable_strace();

// `options`, with the client run under `strace` with `flags` (what to trace
// and how), the trace written to `trace_path`. The leak check of a sanitized
// build, which cannot run under ptrace, is off.
run_options under_strace(run_options options, const std::string& strace, const std::vector<std::string>& flags,
                         const std::string& trace_path);

// under_strace with every call on descriptors and sockets, with the time it
// took: what waits_that_ran_out reads.
run_options traced_waits(run_options options, const std::string& strace, const std::string& trace_path);

// The seconds each call of the trace took that ended because its wait ran
// out (failed with EAGAIN, EINPROGRESS or ETIMEDOUT, or a poll that timed
// out) after at least `at_least_seconds`: a call that fails at once for
// another reason, such as a full non-blocking pipe, takes microseconds.
std::vector<double> waits_that_ran_out(const std::string& trace_path, double at_least_seconds);

}  // namespace e2e
