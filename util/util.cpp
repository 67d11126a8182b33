// SPDX-License-Identifier: MIT
#include "util/util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Wraps the C library's allocation, text, errno and time calls so that callers get checked,
// predictable results. The allocators replace degenerate sizes before calling the library, and a
// refused request goes to one reporter that ends the process, so their callers need no null test.
// The time functions subtract in 128 bits, and the two that return int share one narrowing step.
// The failure hook and two static text buffers are the shared state; a hook must be assigned
// before the failure it is to catch.
void (*alloc_failure_hook)(const char* message) = nullptr;

namespace {

constexpr std::size_t alloc_message_size = 128;
constexpr std::size_t error_text_size = 5120;

char alloc_message[alloc_message_size];
char error_text[error_text_size];

// A difference of two time stamps' fields, scaled, needs more than 64 bits
// before it is narrowed; 128 bits hold any of them exactly.
using wide_int = __int128;
// With 64-bit fields a difference stays below 2^65 in size, and scaling by 1000000 (under 2^20)
// keeps it below 2^85, well inside 128 bits.
static_assert(sizeof(time_t) <= 8 && sizeof(suseconds_t) <= 8,
              "time stamp fields must fit the wide arithmetic");

// Shared end of every fail-fast allocator: the hook gets the formatted message,
// otherwise perror names the failing call. Never returns.
[[noreturn]] __attribute__((format(printf, 2, 3)))
void report_alloc_failure(const char* perror_name, const char* format, ...)
{
    if (alloc_failure_hook) {
        va_list values;
        va_start(values, format);
        // Formatting into a static buffer needs no new block from the heap that has just refused
        // one; a message over 127 characters is cut.
        vsnprintf(alloc_message, sizeof alloc_message, format, values);
        va_end(values);
        alloc_failure_hook(alloc_message);
    } else {
        perror(perror_name);
    }
    exit(1);
}

// The true value narrowed to 32 bits, modulo 2^32 (defined since C++20).
int narrow_to_int(wide_int value)
{
    return static_cast<int>(static_cast<unsigned int>(value));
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
        // Leaves directly rather than through report_alloc_failure, whose perror branch would
        // print an errno unrelated to a null argument.
        exit(1);
    }
    std::size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(size));
    if (!copy)
        report_alloc_failure("malloc", "xmalloc: Unable to allocate %zu bytes!\n", size);
    memcpy(copy, text, size);
    return copy;
}

void* xmalloc(std::size_t size)
{
    // malloc(0) may return null, which the test below would take for a failure.
    if (size == 0)
        size = 1;
    void* block = malloc(size);
    if (!block)
        report_alloc_failure("malloc", "xmalloc: Unable to allocate %zu bytes!\n", size);
    return block;
}

void* xcalloc(int count, std::size_t size)
{
    // Must come before the cast: a count of -1 would turn into the largest size_t.
    if (count < 1)
        count = 1;
    if (size == 0)
        size = 1;
    void* block = calloc(static_cast<std::size_t>(count), size);
    if (!block)
        report_alloc_failure("xcalloc", "xcalloc: Unable to allocate %d blocks of %zu bytes!\n",
                             count, size);
    return block;
}

void* xrealloc(void* block, std::size_t size)
{
    // realloc with size 0 may free the block and return null, which would then be reported as a
    // refusal.
    if (size == 0)
        size = 1;
    void* resized = realloc(block, size);
    if (!resized)
        report_alloc_failure("realloc", "xrealloc: Unable to reallocate %zu bytes!\n", size);
    return resized;
}

char* xstrdup_bounded(const char* text, std::size_t limit)
{
    if (!text)
        text = "";
    // Measures the whole text, so it must be terminated even when limit is small. For "hello" and
    // limit 3, size goes from 6 to 3 and the copy is "he".
    std::size_t size = strlen(text) + 1;
    if (limit < size)
        size = limit;
    // A limit of 0 still gets a terminated text: callers read the result as one.
    if (size == 0)
        size = 1;
    char* copy = static_cast<char*>(malloc(size));
    if (!copy)
        report_alloc_failure("malloc", "xmalloc: Unable to allocate %zu bytes!\n", size);
    return bounded_copy(copy, text, size);
}

char* bounded_copy(char* destination, const char* source, std::size_t limit)
{
    // Testing for 0 first keeps limit - 1 in the loop from wrapping to a huge bound.
    if (limit == 0 || !destination)
        return destination;
    std::size_t length = 0;
    if (source) {
        while (length < limit - 1 && source[length] != '\0') {
            destination[length] = source[length];
            length++;
        }
    }
    destination[length] = '\0';
    return destination;
}

int count_leading_class(const char* text)
{
    if (!text)
        return 0;
    int count = 0;
    // isspace is false for the terminator, so the count always stops there.
    while (isspace(static_cast<unsigned char>(text[count])))
        count++;
    return count;
}

void lowercase_in_place(char* text)
{
    if (!text)
        return;
    for (char* at = text; *at != '\0'; at++) {
        // The character functions are undefined for negative values other than EOF, so a plain
        // char above 127 is made unsigned first.
        unsigned char c = static_cast<unsigned char>(*at);
        if (isupper(c))
            *at = static_cast<char>(static_cast<unsigned char>(c + 32));
    }
}

void free_if_set(void* block)
{
    if (block)
        free(block);
}

void free_block(void* block)
{
    free(block);
}

const char* errno_text()
{
    // Saved at once, since the library calls below may change errno.
    int number = errno;
    // glibc names every number it has a message for; the rest read as "Unknown".
    if (number < 0 || (number != 0 && !strerrorname_np(number)))
        return "Unknown";
    snprintf(error_text, sizeof error_text, "(%d) %s", number, strerror(number));
    return error_text;
}

int msec_between(struct timeval start, struct timeval end)
{
    // From 0.999999 s to 1.000000 s this gives 1000 + (-999999 / 1000) = 1000 - 999 = 1 ms, though
    // only 1 µs passed.
    wide_int ms = (static_cast<wide_int>(end.tv_sec) - start.tv_sec) * 1000
                  + (static_cast<wide_int>(end.tv_usec) - start.tv_usec) / 1000;
    return narrow_to_int(ms);
}

int usec_between(struct timeval start, struct timeval end)
{
    wide_int us = (static_cast<wide_int>(end.tv_sec) - start.tv_sec) * 1000000
                  + (static_cast<wide_int>(end.tv_usec) - start.tv_usec);
    // 3000000000 µs (50 minutes) comes back as -1294967296.
    return narrow_to_int(us);
}

double seconds_between(struct timeval start, struct timeval end)
{
    wide_int seconds = static_cast<wide_int>(end.tv_sec) - start.tv_sec;
    wide_int usec = static_cast<wide_int>(end.tv_usec) - start.tv_usec;
    // The microsecond part may be negative: from 1.9 s to 2.1 s it is -0.8 + 1, about 0.2.
    return static_cast<double>(usec) / 1000000.0 + static_cast<double>(seconds);
}
