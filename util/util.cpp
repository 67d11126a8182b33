#include "util/util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void (*alloc_failure_hook)(const char* message) = nullptr;

namespace {

constexpr std::size_t alloc_message_size = 128;
constexpr std::size_t error_text_size = 5120;

char alloc_message[alloc_message_size];
char error_text[error_text_size];

// Shared end of every fail-fast allocator: the hook gets the formatted message,
// otherwise perror names the failing call. Never returns.
[[noreturn]] void report_alloc_failure(const char* perror_name, const char* format, ...)
{
    if (alloc_failure_hook) {
        va_list values;
        va_start(values, format);
        vsnprintf(alloc_message, sizeof alloc_message, format, values);
        va_end(values);
        alloc_failure_hook(alloc_message);
    } else {
        perror(perror_name);
    }
    exit(1);
}

}  // namespace

char* xstrdup(const char* text)
{
    static const char null_message[] = "xstrdup: tried to dup a NULL pointer!\n";
    if (!text) {
        if (alloc_failure_hook)
            alloc_failure_hook(null_message);
        else
            fputs(null_message, stderr);
        exit(1);
    }
    std::size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(size));
    if (!copy)
        report_alloc_failure("malloc", "xmalloc: Unable to allocate %zu bytes!\n", size);
    memcpy(copy, text, size);
    return copy;
}

void free_if_set(void* block)
{
    if (block)
        free(block);
}

const char* errno_text()
{
    int number = errno;
    // glibc names every number it has a message for; the rest read as "Unknown".
    if (number < 0 || (number != 0 && !strerrorname_np(number)))
        return "Unknown";
    snprintf(error_text, sizeof error_text, "(%d) %s", number, strerror(number));
    return error_text;
}

int msec_between(struct timeval start, struct timeval end)
{
    // Computed wide and narrowed, so a wrap is defined rather than undefined.
    long long ms = (static_cast<long long>(end.tv_sec) - start.tv_sec) * 1000
                   + (static_cast<long long>(end.tv_usec) - start.tv_usec) / 1000;
    return static_cast<int>(ms);  // C++20: modulo 2^32
}
