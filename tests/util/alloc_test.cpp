// SPDX-License-Identifier: MIT
// The fail-fast allocators: size rules on success, and the report and exit
// status when the platform refuses, with and without alloc_failure_hook.

#include "util/util.h"

#include "alloc_spy.h"
#include "child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace {

std::string perror_line(const char* name)
{
    return std::string(name) + ": " + strerror(ENOMEM) + "\n";
}

// Stands in for a program's hook; the library itself must then write nothing.
void hook_to_stdout(const char* message)
{
    fputs(message, stdout);
}

// AddressSanitizer notes each impossible request it refuses on standard error;
// that line is the sanitizer's, not the library's, so it is left out.
std::string without_sanitizer_notes(const std::string& err)
{
    static const char note[] = "WARNING: AddressSanitizer failed to allocate ";
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(start, end - start);
        bool is_note = line.rfind("==", 0) == 0 && line.find(note) != std::string::npos;
        if (!is_note)
            kept += line;
        start = end;
    }
    return kept;
}

bool all_zero(const void* block, std::size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < size; i++) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

TEST(xstrdup, copies_into_a_new_block_of_exact_size)
{
    const char* texts[] = {"", "hello", "a longer text with blanks\tand a tab"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        char* first = xstrdup(text);
        allocation_request asked = last_request;
        char* second = xstrdup(text);
        EXPECT_STREQ("malloc", asked.call);
        EXPECT_EQ(strlen(text) + 1, asked.size);
        EXPECT_STREQ(text, first);
        EXPECT_NE(first, second);
        EXPECT_NE(text, first);
        free(first);
        free(second);
    }
}

struct size_rule_case {
    const char* name;
    std::function<void*()> call;
    allocation_request expected;  // what the platform allocator must be asked
    std::size_t zeroed;           // bytes that must read zero (calloc)
};

TEST(fail_fast_allocators, size_rules)
{
    const size_rule_case cases[] = {
        {"xmalloc of 0 asks for 1", [] { return xmalloc(0); }, {"malloc", nullptr, 0, 1}, 0},
        {"xmalloc of 10", [] { return xmalloc(10); }, {"malloc", nullptr, 0, 10}, 0},
        {"xcalloc count 0", [] { return xcalloc(0, 8); }, {"calloc", nullptr, 1, 8}, 8},
        {"xcalloc count -5", [] { return xcalloc(-5, 8); }, {"calloc", nullptr, 1, 8}, 8},
        {"xcalloc INT_MIN count", [] { return xcalloc(INT_MIN, 8); }, {"calloc", nullptr, 1, 8}, 8},
        {"xcalloc size 0", [] { return xcalloc(3, 0); }, {"calloc", nullptr, 3, 1}, 3},
        {"xcalloc both 0", [] { return xcalloc(0, 0); }, {"calloc", nullptr, 1, 1}, 1},
        {"xcalloc 4 of 16", [] { return xcalloc(4, 16); }, {"calloc", nullptr, 4, 16}, 64},
        {"xrealloc of null allocates", [] { return xrealloc(nullptr, 5); },
         {"realloc", nullptr, 0, 5}, 0},
        {"xrealloc of null to 0", [] { return xrealloc(nullptr, 0); }, {"realloc", nullptr, 0, 1}, 0},
        {"xstrdup_bounded cuts", [] { return static_cast<void*>(xstrdup_bounded("hello", 3)); },
         {"malloc", nullptr, 0, 3}, 0},
        {"xstrdup_bounded limit 0", [] { return static_cast<void*>(xstrdup_bounded("hello", 0)); },
         {"malloc", nullptr, 0, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        last_request = {};
        void* block = c.call();
        allocation_request asked = last_request;
        ASSERT_NE(nullptr, block);
        EXPECT_STREQ(c.expected.call, asked.call);
        EXPECT_EQ(c.expected.block, asked.block);
        EXPECT_EQ(c.expected.count, asked.count);
        EXPECT_EQ(c.expected.size, asked.size);
        EXPECT_TRUE(all_zero(block, c.zeroed));
        free(block);
    }
}

TEST(xrealloc, to_zero_keeps_a_one_byte_block_instead_of_freeing)
{
    char* block = static_cast<char*>(xmalloc(16));
    memcpy(block, "abc", 4);
    int frees_before = free_calls;
    char* resized = static_cast<char*>(xrealloc(block, 0));
    allocation_request asked = last_request;
    int frees_after = free_calls;
    EXPECT_EQ(frees_before, frees_after);
    EXPECT_EQ(block, asked.block);
    EXPECT_EQ(1u, asked.size);
    ASSERT_NE(nullptr, resized);
    EXPECT_EQ('a', resized[0]);
    char* grown = static_cast<char*>(xrealloc(resized, 4096));
    EXPECT_EQ('a', grown[0]);
    free(grown);
}

struct bounded_dup_case {
    const char* text;
    std::size_t limit;
    const char* copy;
    std::size_t block_size;
};

TEST(xstrdup_bounded, table)
{
    const bounded_dup_case cases[] = {
        {"hello", 3, "he", 3},
        {"hello", 6, "hello", 6},
        {"hello", 7, "hello", 6},
        {"hello", SIZE_MAX, "hello", 6},
        {"hello", 5, "hell", 5},
        {"hello", 1, "", 1},
        {"hello", 0, "", 1},  // still a terminated text
        {"hi", 10, "hi", 3},
        {"", 10, "", 1},
        {nullptr, 10, "", 1},  // read as the empty text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.text ? c.text : "(null)") << " limit " << c.limit);
        char* copy = xstrdup_bounded(c.text, c.limit);
        allocation_request asked = last_request;
        EXPECT_STREQ(c.copy, copy);
        EXPECT_EQ(c.block_size, asked.size);
        free(copy);
    }
}

struct refusal_case {
    const char* name;
    std::function<void()> call;
    bool hook;
    std::string out;  // the hook writes its message here
    std::string err;
};

TEST(fail_fast_allocators, refusal_reports_and_exits_with_1)
{
    const auto refused = [](std::function<void()> call) {
        return [call] {
            refuse_next_allocation = true;
            call();
        };
    };
    const auto platform = [](std::function<void()> call) { return call; };
    const refusal_case cases[] = {
        {"xstrdup null, no hook", [] { xstrdup(nullptr); }, false, "",
         "xstrdup: tried to dup a NULL pointer!\n"},
        {"xstrdup null, hook", [] { xstrdup(nullptr); }, true,
         "xstrdup: tried to dup a NULL pointer!\n", ""},
        {"xstrdup refused, hook", refused([] { xstrdup("hello"); }), true,
         "xmalloc: Unable to allocate 6 bytes!\n", ""},
        {"xstrdup refused, no hook", refused([] { xstrdup("hello"); }), false, "",
         perror_line("malloc")},
        {"xmalloc 0 refused, hook", refused([] { xmalloc(0); }), true,
         "xmalloc: Unable to allocate 1 bytes!\n", ""},
        {"xmalloc beyond 2^31, hook", refused([] { xmalloc(3000000000u); }), true,
         "xmalloc: Unable to allocate 3000000000 bytes!\n", ""},
        {"xmalloc refused, no hook", refused([] { xmalloc(40); }), false, "",
         perror_line("malloc")},
        {"xmalloc impossible size, hook", platform([] { xmalloc(SIZE_MAX / 2); }), true,
         "xmalloc: Unable to allocate 9223372036854775807 bytes!\n", ""},
        {"xmalloc impossible size, no hook", platform([] { xmalloc(SIZE_MAX / 2); }), false, "",
         perror_line("malloc")},
        {"xcalloc refused, hook", refused([] { xcalloc(3, 4); }), true,
         "xcalloc: Unable to allocate 3 blocks of 4 bytes!\n", ""},
        {"xcalloc refused, no hook", refused([] { xcalloc(3, 4); }), false, "",
         perror_line("xcalloc")},
        {"xcalloc refused after size rules", refused([] { xcalloc(-5, 0); }), true,
         "xcalloc: Unable to allocate 1 blocks of 1 bytes!\n", ""},
        {"xcalloc size SIZE_MAX", platform([] { xcalloc(INT_MIN, SIZE_MAX); }), true,
         "xcalloc: Unable to allocate 1 blocks of 18446744073709551615 bytes!\n", ""},
        {"xcalloc overflowing product", platform([] { xcalloc(INT_MAX, SIZE_MAX / 2); }), true,
         "xcalloc: Unable to allocate 2147483647 blocks of 9223372036854775807 bytes!\n", ""},
        {"xrealloc of a block to 0 refused, hook",
         [] {
             void* block = xmalloc(8);
             refuse_next_allocation = true;
             xrealloc(block, 0);
         },
         true, "xrealloc: Unable to reallocate 1 bytes!\n", ""},
        {"xrealloc beyond 2^31, hook", refused([] { xrealloc(nullptr, 3000000000u); }), true,
         "xrealloc: Unable to reallocate 3000000000 bytes!\n", ""},
        {"xrealloc refused, no hook", refused([] { xrealloc(nullptr, 64); }), false, "",
         perror_line("realloc")},
        {"xstrdup_bounded refused, hook", refused([] { xstrdup_bounded("hello", 3); }), true,
         "xmalloc: Unable to allocate 3 bytes!\n", ""},
        {"xstrdup_bounded limit 0 refused, hook", refused([] { xstrdup_bounded("hello", 0); }),
         true, "xmalloc: Unable to allocate 1 bytes!\n", ""},
        {"xstrdup_bounded refused, no hook", refused([] { xstrdup_bounded("hello", 9); }), false,
         "", perror_line("malloc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        child_result r = run_in_child([&c] {
            alloc_failure_hook = c.hook ? hook_to_stdout : nullptr;
            c.call();
        });
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, without_sanitizer_notes(r.err));
    }
}

// The hook is looked up at the failure, not remembered from an earlier one.
TEST(fail_fast_allocators, hook_is_read_at_each_failure)
{
    child_result r = run_in_child([] {
        alloc_failure_hook = hook_to_stdout;
        alloc_failure_hook = nullptr;
        refuse_next_allocation = true;
        xmalloc(1);
    });
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(perror_line("malloc"), r.err);
}

struct free_record {
    int calls;
    void* freed;
};

free_record frees_during(const std::function<void()>& body)
{
    int before = free_calls;
    last_freed = &free_calls;  // a pointer no call frees
    body();
    return {free_calls - before, last_freed};
}

TEST(free_if_set, frees_only_a_set_pointer)
{
    free_record none = frees_during([] { free_if_set(nullptr); });
    EXPECT_EQ(0, none.calls);
    void* block = xmalloc(4);
    free_record one = frees_during([block] { free_if_set(block); });
    EXPECT_EQ(1, one.calls);
    EXPECT_EQ(block, one.freed);
}

TEST(free_block, hands_any_pointer_to_free_untested)
{
    void* block = xmalloc(4);
    free_record one = frees_during([block] { free_block(block); });
    EXPECT_EQ(1, one.calls);
    EXPECT_EQ(block, one.freed);
    free_record null = frees_during([] { free_block(nullptr); });
    EXPECT_EQ(1, null.calls);
    EXPECT_EQ(nullptr, null.freed);
}

}  // namespace
