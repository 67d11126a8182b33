// General helpers: fail-fast allocation, strings, error text, time differences.
#pragma once

#include <sys/time.h>

#include <cstddef>

// Receives the failure message of a fail-fast allocator, instead of perror.
// Null unless some code of the process assigns it; read afresh at every failure.
extern void (*alloc_failure_hook)(const char* message);

// A new copy of text, owned by the caller; never null. A null text or a refused
// allocation reports (through alloc_failure_hook when set) and exits with status 1.
char* xstrdup(const char* text);

// Releases block with free() unless it is null.
void free_if_set(void* block);

// "(N) text" for the current errno, or "Unknown" for a number the C library has
// no message for. Library-owned text, valid until the next call.
const char* errno_text();

// Whole milliseconds from start to end in signed 32 bits; only the microsecond
// difference is truncated, so the result may exceed the true interval by one.
int msec_between(struct timeval start, struct timeval end);
