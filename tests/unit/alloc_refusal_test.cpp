// SPDX-License-Identifier: MIT
// A refused copy of an option ends the process with the allocator's report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "client/client.h"
#include "tests/util/alloc_spy.h"
#include "util/util.h"

namespace {

// Hook for the first test. EXPECT_EXIT matches its pattern against the child's standard error, and
// fputs adds no newline, so the one in the pattern comes from the message itself.
void print_message(const char* message)
{
    fputs(message, stderr);
}

void parse_refusing_first_copy(const char* letter, const char* value)
{
    char name[] = "client";
    char url[] = "/x";
    char option[8];
    snprintf(option, sizeof option, "%s", letter);
    char argument[64];
    snprintf(argument, sizeof argument, "%s", value);
    char* argv[] = {name, option, argument, url, nullptr};
    // 0 rather than 1 makes glibc's getopt start afresh.
    optind = 0;
    client_settings settings;
    // Set last, so that the refusal falls within parse_command_line; this runs in EXPECT_EXIT's
    // child, and the parent's flag stays as it was.
    refuse_next_allocation = true;
    parse_command_line(4, argv, &settings);
}

TEST(fail_fast_copies, report_through_the_hook)
{
    alloc_failure_hook = print_message;
    // PUT and its NUL make 4 bytes; some/file below makes 9 + 1 = 10.
    EXPECT_EXIT(parse_refusing_first_copy("-m", "PUT"), testing::ExitedWithCode(1),
                "^xmalloc: Unable to allocate 4 bytes!\n$");
    EXPECT_EXIT(parse_refusing_first_copy("-P", "some/file"), testing::ExitedWithCode(1),
                "^xmalloc: Unable to allocate 10 bytes!\n$");
    alloc_failure_hook = nullptr;
}

TEST(fail_fast_copies, report_with_perror_without_a_hook)
{
    EXPECT_EXIT(parse_refusing_first_copy("-t", "3"), testing::ExitedWithCode(1), "^malloc: Cannot allocate memory\n$");
}

}  // namespace
