// SPDX-License-Identifier: MIT
// Test-only control of the platform allocator as the library sees it. The test
// binary is linked with --wrap for malloc, calloc, realloc and free, so every
// call that util makes comes through here first.
#pragma once

#include <cstddef>

// What the last malloc, calloc or realloc call asked for.
struct allocation_request {
    const char* call = nullptr;  // "malloc", "calloc" or "realloc"
    void* block = nullptr;       // realloc's block argument
    std::size_t count = 0;       // calloc's element count
    std::size_t size = 0;
};

extern allocation_request last_request;

// When set, the next malloc, calloc or realloc fails with ENOMEM (and clears it).
extern bool refuse_next_allocation;

// Calls of free so far, and the pointer of the last one.
extern int free_calls;
extern void* last_freed;
