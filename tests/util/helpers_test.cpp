// SPDX-License-Identifier: MIT
// Strings, error text, time differences and numbers of the general module.

#include "util/util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// One row for bounded_copy. The limit counts the terminator, so "hello" with limit 5 leaves "hell"
// and needs 6 to fit whole. The destination is a std::string because the expected bytes contain a
// zero in the middle.
struct bounded_copy_case {
    const char* name;
    const char* source;
    std::size_t limit;
    std::string destination;  // all eight bytes afterwards; 'X' was there before
};

TEST(bounded_copy, table)
{
    using namespace std::string_literals;
    // The s suffix takes the length from the literal, so bytes behind an embedded \0 stay in the
    // expected string. Without it the conversion would stop at the first zero and the untouched
    // tail would go unchecked. Each row must spell out exactly eight bytes.
    const bounded_copy_case cases[] = {
        {"cut to limit - 1", "hello", 3, "he\0XXXXX"s},
        {"one short of fitting", "hello", 5, "hell\0XXX"s},
        {"exact fit", "hello", 6, "hello\0XX"s},
        {"room to spare, rest untouched", "hi", 8, "hi\0XXXXX"s},
        {"limit 1 writes only the terminator", "hello", 1, "\0XXXXXXX"s},
        {"limit 0 writes nothing", "hello", 0, "XXXXXXXX"s},
        {"null source gives the empty text", nullptr, 5, "\0XXXXXXX"s},
        {"null source, limit 0", nullptr, 0, "XXXXXXXX"s},
        {"empty source", "", 8, "\0XXXXXXX"s},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since all rows share the same expectations.
        SCOPED_TRACE(c.name);
        char destination[8];
        // The filler makes any write beyond the copied text and its terminator show up, as well as
        // a write with limit 0.
        memset(destination, 'X', sizeof destination);
        EXPECT_EQ(destination, bounded_copy(destination, c.source, c.limit));
        // The explicit size carries the comparison past the terminator to all eight bytes.
        EXPECT_EQ(c.destination, std::string(destination, sizeof destination));
    }
    // With no destination the result is null whatever the source and the limit.
    EXPECT_EQ(nullptr, bounded_copy(nullptr, "hello", 5));
    EXPECT_EQ(nullptr, bounded_copy(nullptr, nullptr, 0));
}

TEST(count_leading_class, counts_leading_white_space)
{
    // Only the run at the start counts: "\t\tvalue  " gives 2, its trailing blanks being ignored.
    // Null and empty texts give 0.
    const struct {
        const char* text;
        int count;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"abc", 0},
        {"   ", 3},
        {" a ", 1},
        {" \t\n\v\f\rx", 6},
        {"\t\tvalue  ", 2},
        {"\xa0x", 0},  // no-break space is not white space in the C locale
        {"_ x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(c.count, count_leading_class(c.text));
    }
}

TEST(lowercase_in_place, lowers_only_upper_case_letters)
{
    const struct {
        const char* text;
        const char* lowered;
    } cases[] = {
        {"MiXeD 123", "mixed 123"},
        {"", ""},
        {"ABCXYZ", "abcxyz"},
        {"@[`{ already lower", "@[`{ already lower"},  // neighbours of the letter ranges
        {"\xc0\xc9\xde", "\xc0\xc9\xde"},  // not upper case in the C locale
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The function writes into its argument and string literals must not be modified, so each
        // row works on its own array. A new row has to fit in 64 bytes with its terminator, or
        // snprintf cuts it.
        char text[64];
        snprintf(text, sizeof text, "%s", c.text);
        lowercase_in_place(text);
        EXPECT_STREQ(c.lowered, text);
    }
    // Nothing to compare here: the call passes by returning.
    lowercase_in_place(nullptr);
}

TEST(errno_text, formats_known_numbers_and_names_the_rest_unknown)
{
    const struct {
        int number;
        std::string text;
    } cases[] = {
        {0, std::string("(0) ") + strerror(0)},
        {ENOENT, std::string("(2) ") + strerror(ENOENT)},
        {ENOMEM, std::string("(12) ") + strerror(ENOMEM)},
        {EHWPOISON, "(133) " + std::string(strerror(EHWPOISON))},  // the last one glibc names
        {EHWPOISON + 1, "Unknown"},
        {41, "Unknown"},  // a gap in the numbering
        {-1, "Unknown"},
        {INT_MIN, "Unknown"},
        {INT_MAX, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        // Set directly before the call that reads it, because building the trace message may
        // itself change errno.
        errno = c.number;
        EXPECT_EQ(c.text, errno_text());
    }
}

TEST(errno_text, one_buffer_that_unknown_leaves_alone)
{
    errno = ENOENT;
    const char* first = errno_text();
    // Copies the characters, since the next call overwrites the buffer that first points to.
    std::string first_text = first;
    errno = EACCES;
    const char* second = errno_text();
    // Both are plain pointers, so this compares addresses, not texts.
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::string("(13) ") + strerror(EACCES), second);
    // Here the contents are compared: first now shows the EACCES text, which differs from the
    // saved ENOENT copy.
    EXPECT_NE(first_text, first);
    errno = -1;
    EXPECT_STREQ("Unknown", errno_text());
    // The "Unknown" result came from elsewhere, so second still reads as the EACCES text.
    EXPECT_EQ(std::string("(13) ") + strerror(EACCES), second);
}

// One pair of stamps with the three differences expected of it. The int counts can wrap, while
// seconds, a double, keeps the true size: for 2148 seconds usec is 2148000000 - 4294967296 =
// -2146967296, yet seconds is 2148.0.
struct interval_case {
    const char* name;
    struct timeval start;
    struct timeval end;
    int msec;
    int usec;
    double seconds;
};

// The distance between these two ends is 2^64 - 1, too large for a signed 64-bit integer. Modulo
// 2^32 it equals -1, hence the expected -1000 ms and -1000000 us.
constexpr long long max_sec = LLONG_MAX;
constexpr long long min_sec = LLONG_MIN;

TEST(time_differences, table)
{
    const interval_case cases[] = {
        {"equal stamps", {10, 0}, {10, 0}, 0, 0, 0.0},
        {"within a second", {10, 0}, {10, 999999}, 999, 999999, 0.999999},
        {"across a second", {10, 999999}, {11, 0}, 1, 1, 0.000001},
        // only the microsecond difference is truncated: 1999.5 ms reads 2000
        {"truncates the microseconds alone", {10, 1000}, {12, 500}, 2000, 1999500, 1.9995},
        {"end before start", {11, 0}, {10, 500000}, -500, -500000, -0.5},
        {"whole seconds back", {5, 0}, {3, 0}, -2000, -2000000, -2.0},
        {"fractions", {10, 500000}, {12, 250000}, 1750, 1750000, 1.75},
        {"last microsecond in range", {0, 0}, {2147, 483647}, 2147483, INT_MAX, 2147.483647},
        // beyond 32 bits the count wraps modulo 2^32, by definition not by accident
        {"usec wraps past 2^31", {0, 0}, {2148, 0}, 2148000, -2146967296, 2148.0},
        {"msec wraps past 2^31", {0, 0}, {2147484, 0}, -2147483296, 352000, 2147484.0},
        {"whole range of time_t", {min_sec, 0}, {max_sec, 0}, -1000, -1000000, 1.8446744073709552e19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.msec, msec_between(c.start, c.end));
        EXPECT_EQ(c.usec, usec_between(c.start, c.end));
        // The tolerance is 1e-9 up to one second and grows in proportion above that. Near 1.8e19
        // neighbouring doubles lie thousands apart, so a fixed 1e-9 would demand an exact match.
        EXPECT_NEAR(c.seconds, seconds_between(c.start, c.end), 1e-9 * fmax(1.0, fabs(c.seconds)));
    }
}

TEST(safe_divide, zero_divisors_give_minus_one)
{
    // Negative zero compares equal to 0.0, so it gives -1 too instead of an infinity. A tiny
    // divisor such as 1e-300 is still divided by.
    const struct {
        double dividend;
        double divisor;
        double quotient;
    } cases[] = {
        {1, 0.0, -1.0}, {1, -0.0, -1.0}, {0, 0.0, -1.0}, {0, 5, 0.0},
        {-3, 1.5, -2.0}, {5, 2, 2.5}, {1, 1e-300, 1e300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dividend << " / " << c.divisor);
        EXPECT_DOUBLE_EQ(c.quotient, safe_divide(c.dividend, c.divisor));
    }
    // NaN is not equal to zero, so it passes the zero test and comes out of the division as NaN,
    // not as -1.
    EXPECT_TRUE(std::isnan(safe_divide(1, NAN)));
    EXPECT_TRUE(std::isnan(safe_divide(NAN, 2)));
}

TEST(percentages, table)
{
    // A zero whole gives -1 in both forms, the same value as a true share of -1 percent. The row
    // -0.001 of 1 is -0.1 percent, which rounds to 0.
    const struct {
        double part;
        double whole;
        double percent;
        int whole_percent;  // rounded to nearest, halves away from zero
    } cases[] = {
        {1, 4, 25.0, 25},
        {5, 0, -1.0, -1},
        {5, -0.0, -1.0, -1},
        {0, 7, 0.0, 0},
        {-1, 1, -100.0, -100},
        {3, 2, 150.0, 150},
        {1, 3, 100.0 / 3, 33},
        {2, 3, 200.0 / 3, 67},
        {1, 8, 12.5, 13},
        {-1, 8, -12.5, -13},
        {1, 200, 0.5, 1},
        {-0.001, 1, -0.1, 0},
        {1, 1e-300, 1e302, INT_MAX},  // saturates instead of an undefined conversion
        {-1, 1e-300, -1e302, INT_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.part << " of " << c.whole);
        EXPECT_DOUBLE_EQ(c.percent, percent_of(c.part, c.whole));
        EXPECT_EQ(c.whole_percent, percent_of_int(c.part, c.whole));
    }
    EXPECT_TRUE(std::isnan(percent_of(NAN, 4)));
    // An int cannot hold NaN, so the rounded form answers -1 where percent_of passes the NaN on.
    EXPECT_EQ(-1, percent_of_int(NAN, 4));
    EXPECT_EQ(-1, percent_of_int(1, NAN));
}

TEST(int_text, decimal_text_in_one_buffer)
{
    const struct {
        int value;
        const char* text;
    } cases[] = {
        {0, "0"}, {7, "7"}, {-1, "-1"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.text, int_text(c.value));

    // The second call reuses the buffer, so first no longer reads "12" afterwards. A caller that
    // needs two numbers at once has to copy the first.
    const char* first = int_text(12);
    const char* second = int_text(-345);
    EXPECT_EQ(first, second);
    EXPECT_STREQ("-345", first);
}

}  // namespace
