// SPDX-License-Identifier: MIT
// Round trips of a series in microseconds, and what can be said of them:
// extremes, nearest-rank percentiles, spread, and a histogram.
#pragma once

#include <cstddef>

// The round trips so far, owned by the caller; starts empty ({}), grows
// without bound, since a series may be endless.
struct round_trip_list {
    long long* values = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
};

// Appends usec to list, growing it with xrealloc (which ends the process with
// status 1 when memory is refused).
void add_round_trip(round_trip_list* list, long long usec);

// Releases the values of list and leaves it empty.
void free_round_trips(round_trip_list* list);

// All zero for an empty list.
struct round_trip_statistics {
    std::size_t count = 0;
    long long min_us = 0;
    long long median_us = 0;  // the nearest-rank 50th percentile, a value of the list
    long long p90_us = 0;
    long long p99_us = 0;
    long long max_us = 0;
    double stddev_us = 0.0;  // population: the spread of these very exchanges
};

// The statistics of count values (in any order; not changed). Sorts a copy
// from xmalloc, which ends the process with status 1 when memory is refused.
round_trip_statistics statistics_of(const long long* values, std::size_t count);

// The nearest-rank percent-th percentile of count sorted values (count > 0,
// percent 1 to 100): the value at 1-based rank ceil(percent / 100 * count).
long long nearest_rank(const long long* sorted, std::size_t count, int percent);

// Buckets bounded by 1, 2, 5, 10, 20, 50 ... microseconds: evenly spaced on
// a log scale, so fast hits and slow misses both show, with bounds a reader
// takes in at once. Bucket 0 holds what is below 1 us (0, or a negative time
// when the clock was set back); bucket k the values from bound k - 1 up to,
// not including, bound k. The last bound, 10^19, is above every long long.
constexpr int histogram_buckets = 58;

struct round_trip_histogram {
    long long counts[histogram_buckets] = {};
    int first = 0;  // the buckets from the smallest value's to the largest's
    int last = -1;  // last < first: no values
    long long min_us = 0;
    long long largest_count = 0;
};

// Bound k (0 to histogram_buckets - 1) in microseconds: the upper end of
// bucket k and the lower end of bucket k + 1.
unsigned long long histogram_bound(int k);

// The histogram of count values.
round_trip_histogram histogram_of(const long long* values, std::size_t count);
