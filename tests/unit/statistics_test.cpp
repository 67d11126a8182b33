// SPDX-License-Identifier: MIT
// Round-trip statistics and histogram buckets, from values.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <random>
#include <vector>

#include "client/statistics.h"

namespace {

struct statistics_case {
    const char* name;
    std::vector<long long> values;
    long long min, median, p90, p99, max;
    double stddev;
};

std::vector<long long> one_to(long long n)
{
    std::vector<long long> values(n);
    std::iota(values.begin(), values.end(), 1);
    std::shuffle(values.begin(), values.end(), std::mt19937(7));  // order must not matter
    return values;
}

// Nearest rank: the value at rank ceil(p / 100 * n), 1-based; the spread is
// that of the population.
TEST(statistics_of, table)
{
    const statistics_case cases[] = {
        {"one value", {700}, 700, 700, 700, 700, 700, 0.0},
        {"two values: the median is the lower", {300, 100}, 100, 100, 300, 300, 300, 100.0},
        {"1 to 100", one_to(100), 1, 50, 90, 99, 100, 28.866070047722118},
        {"1 to 10: p99 is the largest", one_to(10), 1, 5, 9, 10, 10, 2.8722813232690143},
        {"1 to 101: ranks round up", one_to(101), 1, 51, 91, 100, 101, 29.154759474226502},
        {"1 to 1000", one_to(1000), 1, 500, 900, 990, 1000, 288.67499025720952},
        {"all equal", {5, 5, 5, 5}, 5, 5, 5, 5, 5, 0.0},
        {"the worked series", {250000, 1250000, 0, 37000}, 0, 37000, 1250000, 1250000, 1250000, 508865.58883461554},
        {"a clock set back", {-500, 1500}, -500, -500, 1500, 1500, 1500, 1000.0},
        {"small spread of large values", {LLONG_MAX, LLONG_MAX - 2}, LLONG_MAX - 2, LLONG_MAX - 2, LLONG_MAX, LLONG_MAX,
         LLONG_MAX, 1.0},
        {"extremes of long long", {LLONG_MIN, LLONG_MAX}, LLONG_MIN, LLONG_MIN, LLONG_MAX, LLONG_MAX, LLONG_MAX,
         9223372036854775807.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<long long> kept = c.values;
        round_trip_statistics s = statistics_of(c.values.data(), c.values.size());
        EXPECT_EQ(c.values.size(), s.count);
        EXPECT_EQ(c.min, s.min_us);
        EXPECT_EQ(c.median, s.median_us);
        EXPECT_EQ(c.p90, s.p90_us);
        EXPECT_EQ(c.p99, s.p99_us);
        EXPECT_EQ(c.max, s.max_us);
        EXPECT_NEAR(c.stddev, s.stddev_us, c.stddev * 1e-12);
        EXPECT_EQ(kept, c.values);  // the caller's order stays
    }
}

TEST(statistics_of, no_values)
{
    round_trip_statistics s = statistics_of(nullptr, 0);
    EXPECT_EQ(0u, s.count);
    EXPECT_EQ(0, s.min_us);
    EXPECT_EQ(0, s.max_us);
    EXPECT_EQ(0.0, s.stddev_us);
}

TEST(nearest_rank, rank_is_rounded_up_and_kept_in_range)
{
    std::vector<long long> sorted = one_to(199);
    std::sort(sorted.begin(), sorted.end());
    struct rank_case {
        std::size_t count;
        int percent;
        long long value;
    } cases[] = {
        {1, 1, 1}, {1, 100, 1}, {99, 50, 50}, {99, 99, 99}, {100, 1, 1}, {100, 100, 100},
        {199, 50, 100}, {199, 90, 180}, {199, 99, 198}, {199, 1, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, nearest_rank(sorted.data(), c.count, c.percent)) << c.count << " " << c.percent;
}

TEST(round_trip_list, grows_and_keeps_every_value)
{
    round_trip_list list;
    for (long long i = 0; i < 5000; i++)
        add_round_trip(&list, i * 3);
    ASSERT_EQ(5000u, list.count);
    EXPECT_GE(list.capacity, list.count);
    for (long long i = 0; i < 5000; i++)
        ASSERT_EQ(i * 3, list.values[i]);
    free_round_trips(&list);
    EXPECT_EQ(nullptr, list.values);
    EXPECT_EQ(0u, list.count);
    add_round_trip(&list, 9);  // usable again after release
    EXPECT_EQ(9, list.values[0]);
    free_round_trips(&list);
}

TEST(histogram_bound, one_two_five)
{
    const unsigned long long expected[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
    for (int k = 0; k < 10; k++)
        EXPECT_EQ(expected[k], histogram_bound(k)) << k;
    EXPECT_EQ(5000000000000000000ULL, histogram_bound(histogram_buckets - 2));
    EXPECT_EQ(10000000000000000000ULL, histogram_bound(histogram_buckets - 1));
}

struct bucket_case {
    const char* name;
    std::vector<long long> values;
    int first, last;
    std::vector<std::pair<int, long long>> counts;  // the buckets that are not empty
    long long min;
};

TEST(histogram_of, table)
{
    const bucket_case cases[] = {
        {"hits and misses", {300, 350, 1500, 4000}, 8, 11, {{8, 2}, {10, 1}, {11, 1}}, 300},
        {"lower bound is inside, upper outside", {199, 200, 499, 500}, 7, 9, {{7, 1}, {8, 2}, {9, 1}}, 199},
        {"below one microsecond", {0, -500, 1}, 0, 1, {{0, 2}, {1, 1}}, -500},
        {"one value", {1000}, 10, 10, {{10, 1}}, 1000},
        {"the largest values", {LLONG_MAX, LLONG_MIN}, 0, histogram_buckets - 1, {{0, 1}, {histogram_buckets - 1, 1}},
         LLONG_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        round_trip_histogram h = histogram_of(c.values.data(), c.values.size());
        EXPECT_EQ(c.first, h.first);
        EXPECT_EQ(c.last, h.last);
        EXPECT_EQ(c.min, h.min_us);
        long long largest = 0;
        std::vector<std::pair<int, long long>> counts;
        for (int k = 0; k < histogram_buckets; k++)
            if (h.counts[k]) {
                counts.emplace_back(k, h.counts[k]);
                largest = std::max(largest, h.counts[k]);
            }
        EXPECT_EQ(c.counts, counts);
        EXPECT_EQ(largest, h.largest_count);
    }
    round_trip_histogram empty = histogram_of(nullptr, 0);
    EXPECT_LT(empty.last, empty.first);
}

}  // namespace
