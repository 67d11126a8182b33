// SPDX-License-Identifier: MIT
// --metrics=FILE: the metrics replace the file in one step.
//
// A collector may read the file at any moment, and node_exporter serves
// whatever it finds: the text goes into a temporary file beside it and is
// put in the old one's place, so a reader finds the old file or the new one,
// whole. It is not synced: a scrape never reads half a file either way, the
// next run rewrites it within the minute, and a sync would make a probe on a
// disk wait for that disk on every run (4 to 7 ms here, several times the
// whole run). The temporary name begins with a dot and
// does not end in ".prom", so a textfile collector never reads it.
#include "client/monitoring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/output.h"

namespace {

bool refuse(const char* what, const char* path, int error)
{
    fprintf(stderr, "client: ERROR: --metrics: %s %s: %s\n", what, path, strerror(error));
    return false;
}

// The text into the temporary file fd; false with errno set.
bool fill(int fd, const client_settings& s, const monitor_record& r)
{
    // mkstemp made it 0600; a collector running as another user must read it.
    mode_t mask = umask(0);
    umask(mask);
    FILE* out = fchmod(fd, 0644 & ~mask) == 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    print_metrics(out, s, r);
    bool written = fflush(out) == 0 && !ferror(out);
    int error = errno;
    // The descriptor is the stream's now: fclose closes it.
    if (fclose(out) != 0 && written) {
        written = false;
        error = errno;
    }
    errno = error;
    return written;
}

// Puts the temporary file at path in one step; false with errno set. Over
// an existing regular file the two names are swapped and the old file then
// removed: ext4 starts writing a file out when it is renamed over another
// (its guard for programs that skip the sync), 0.4 ms here, a third of a
// whole probe; the swap is as atomic for a reader and spares that wait.
// Anything else (no file yet, a directory, a file system without the swap)
// takes the plain rename and its own answer.
bool replace(const char* temporary, const char* path)
{
    struct stat old;
    if (lstat(path, &old) == 0 && S_ISREG(old.st_mode)
        && renameat2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
        unlink(temporary);
        return true;
    }
    return rename(temporary, path) == 0;
}

}  // namespace

bool write_metrics(const char* path, const client_settings& s, const monitor_record& r)
{
    if (strcmp(path, "-") == 0) {
        print_metrics(stdout, s, r);
        check_standard_output();
        return true;
    }
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    if (*name == '\0')
        return refuse("cannot write", path, EISDIR);
    char temporary[PATH_MAX];
    int length = snprintf(temporary, sizeof temporary, "%.*s.%s.XXXXXX", static_cast<int>(name - path), path, name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof temporary)
        return refuse("cannot write", path, ENAMETOOLONG);
    int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0)
        return refuse("cannot create a file beside", path, errno);
    if (!fill(fd, s, r)) {
        int error = errno;
        unlink(temporary);
        return refuse("cannot write", path, error);
    }
    if (!replace(temporary, path)) {
        int error = errno;
        unlink(temporary);
        return refuse("cannot replace", path, error);
    }
    return true;
}
