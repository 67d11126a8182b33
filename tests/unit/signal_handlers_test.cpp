// SPDX-License-Identifier: MIT
// The signal handlers run between any two steps of the program. Whatever
// they do, the code they cut into must find errno as it left it: a failed
// call about to be reported, or an interrupted read about to be told from a
// failed one, would otherwise read as something else. Each case runs in a
// child of its own (the handlers and their flag are process-wide).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "client/client.h"

namespace {

// Installs the handler, points standard error at /dev/full so that the
// handler's own write fails (ENOSPC), and raises the signal with errno set
// as an interrupted read leaves it. The handler runs before raise returns,
// on the way out of a call that succeeds and so sets no errno of its own.
// Exits 0 when errno came through, 1 when the handler changed it.
[[noreturn]] void raise_over_a_pending_errno(int signal_number, void (*install)())
{
    std::signal(signal_number, SIG_DFL);  // the interrupt handler goes only where that is the disposition
    install();
    int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, STDERR_FILENO) < 0)
        _exit(2);
    errno = EINTR;
    raise(signal_number);
    _exit(errno == EINTR ? 0 : 1);
}

TEST(signal_handlers, keep_errno_even_when_their_own_write_fails)
{
    struct handler_case {
        const char* name;
        int signal_number;
        void (*install)();
    };
    const handler_case cases[] = {
        {"SIGINT, ping mode", SIGINT, install_interrupt_handler},
        {"SIGPIPE, with an upload file", SIGPIPE, install_broken_pipe_handler},
    };
    for (const handler_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(raise_over_a_pending_errno(c.signal_number, c.install), testing::ExitedWithCode(0), "");
    }
}

}  // namespace
