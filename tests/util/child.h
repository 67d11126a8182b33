// SPDX-License-Identifier: MIT
// Runs a piece of test code in a child process and collects what it left.
#pragma once

#include <functional>
#include <string>

struct child_result {
    bool exited = false;   // ended by exit/_exit (not a signal, not the time-out)
    int status = -1;       // its exit status when exited
    bool timed_out = false;
    std::string out;       // all it wrote to standard output
    std::string err;       // all it wrote to standard error
};

// Runs body in a forked child with its standard output and error captured. A body
// that returns ends the child with status 99. The child is killed after
// timeout_seconds.
child_result run_in_child(const std::function<void()>& body, int timeout_seconds = 20);
