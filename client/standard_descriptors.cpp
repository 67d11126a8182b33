// SPDX-License-Identifier: MIT
// Standard input, output and error kept in their places for the whole run.
//
// The system hands out the lowest free descriptor, so a process started with
// 0, 1 or 2 closed would find its connection, upload file or private pipe
// there, and the answer or a diagnostic would go where nothing meant it to.
#include "client/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void guard_standard_descriptors()
{
    // Standard output is opened for reading only, so that writing the answer
    // fails (EBADF) and is reported, as on the closed descriptor. Diagnostics
    // are dropped quietly, as the operator asked by closing standard error;
    // standard input is never read.
    static const int modes[] = {O_RDONLY, O_RDONLY, O_WRONLY};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // Every lower one is open by now, so this lands on fd itself.
        int opened = open("/dev/null", modes[fd]);
        if (opened != fd) {
            perror("client: ERROR: /dev/null");
            exit(1);
        }
    }
}
