// SPDX-License-Identifier: MIT
// General helpers: fail-fast allocation, strings, error text, time differences,
// numbers.
#pragma once

#include <sys/time.h>

#include <cstddef>

// Receives the failure message of a fail-fast allocator, instead of perror.
// Null unless some code of the process assigns it; read afresh at every failure.
// The process still ends with status 1 when the hook returns.
extern void (*alloc_failure_hook)(const char* message);

// A new copy of text, owned by the caller; never null. A null text or a refused
// allocation reports (through alloc_failure_hook when set) and exits with status 1.
char* xstrdup(const char* text);

// A new block of size bytes (1 when size is 0), owned by the caller; never null.
// A refusal reports "xmalloc: Unable to allocate N bytes!" to the hook, or
// perror("malloc") without one, and exits with status 1.
void* xmalloc(std::size_t size);

// A new zero-filled block of count elements of size bytes, owned by the caller;
// never null. A count below 1 and a size of 0 each count as 1. A refusal reports
// "xcalloc: Unable to allocate C blocks of N bytes!" to the hook, or
// perror("xcalloc") without one, and exits with status 1.
void* xcalloc(int count, std::size_t size);

// block (which may be null) resized to size bytes (1 when size is 0, so the block
// is never released here); the result may have moved and is never null. A refusal
// reports "xrealloc: Unable to reallocate N bytes!" to the hook, or
// perror("realloc") without one, and exits with status 1; block is then untouched.
void* xrealloc(void* block, std::size_t size);

// At most limit - 1 characters of text and a terminator, in a new block of
// exactly min(strlen(text) + 1, limit) bytes owned by the caller; never null.
// A limit of 0 gives the empty text in a 1-byte block, and so does a null text.
// A refusal reports as xmalloc does and exits with status 1.
char* xstrdup_bounded(const char* text, std::size_t limit);

// Copies at most limit - 1 characters of source into destination and always ends
// the copy with a terminator; bytes after it are not touched. A null source
// leaves the empty text. A limit of 0 or a null destination writes nothing.
// Returns destination, whatever it was.
char* bounded_copy(char* destination, const char* source, std::size_t limit);

// The number of leading white-space characters of text (isspace: blank, tab,
// line feed, vertical tab, form feed, carriage return in the C locale); 0 for a
// null text. White space is the class that callers trim before reading a field.
int count_leading_class(const char* text);

// Lowers, in place, every character of text that isupper() reports as upper
// case, by moving it 32 code points up; other characters stay. A null text is
// left alone.
void lowercase_in_place(char* text);

// Releases block with free() unless it is null.
void free_if_set(void* block);

// Releases block with free(), without testing it first.
void free_block(void* block);

// "(N) text" for the current errno, or "Unknown" for a number the C library has
// no message for. Library-owned text, valid until the next call.
const char* errno_text();

// Whole milliseconds from start to end in signed 32 bits; only the microsecond
// difference is truncated, so the result may exceed the true interval by one.
// An interval beyond the 32-bit range wraps modulo 2^32 (never undefined).
int msec_between(struct timeval start, struct timeval end);

// Microseconds from start to end in signed 32 bits, negative when end is
// earlier. An interval beyond the 32-bit range (about 35.8 minutes) wraps
// modulo 2^32 (never undefined).
int usec_between(struct timeval start, struct timeval end);

// Seconds from start to end as a double, negative when end is earlier.
double seconds_between(struct timeval start, struct timeval end);

// dividend / divisor, or -1.0 when divisor equals zero (also -0.0). A divisor
// that is not a number gives not a number.
double safe_divide(double dividend, double divisor);

// part as a percentage of whole (100 * part / whole), or -1.0 when whole is zero.
double percent_of(double part, double whole);

// percent_of rounded to the nearest whole number, halves away from zero (round),
// so 2 of 3 reads 67 as a person would say it. -1 when whole is zero or the
// percentage is not a number; a percentage beyond int saturates at INT_MIN/INT_MAX.
int percent_of_int(double part, double whole);

// The decimal text of value ("-2147483648" at the longest). Library-owned text,
// valid until the next call.
const char* int_text(int value);
