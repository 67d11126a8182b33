// SPDX-License-Identifier: MIT
#include "alloc_spy.h"

#include <cerrno>

allocation_request last_request;
bool refuse_next_allocation = false;
int free_calls = 0;
void* last_freed = nullptr;

extern "C" {

void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void __real_free(void* block);

namespace {

bool refuse_now()
{
    if (!refuse_next_allocation)
        return false;
    refuse_next_allocation = false;
    errno = ENOMEM;
    return true;
}

}  // namespace

void* __wrap_malloc(std::size_t size)
{
    last_request = {"malloc", nullptr, 0, size};
    return refuse_now() ? nullptr : __real_malloc(size);
}

void* __wrap_calloc(std::size_t count, std::size_t size)
{
    last_request = {"calloc", nullptr, count, size};
    return refuse_now() ? nullptr : __real_calloc(count, size);
}

void* __wrap_realloc(void* block, std::size_t size)
{
    last_request = {"realloc", block, 0, size};
    return refuse_now() ? nullptr : __real_realloc(block, size);
}

void __wrap_free(void* block)
{
    free_calls++;
    last_freed = block;
    __real_free(block);
}

// Under AddressSanitizer an impossible request must come back as null, as the
// C library's allocator gives it, rather than stop the process.
const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

}  // extern "C"
