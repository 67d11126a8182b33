// SPDX-License-Identifier: MIT
// Statistics and the histogram of a series' round trips.
#include "client/statistics.h"

#include <cstdlib>
#include <cstring>

#include "util/util.h"

namespace {

constexpr std::size_t first_capacity = 256;

int compare_values(const void* a, const void* b)
{
    long long x = *static_cast<const long long*>(a);
    long long y = *static_cast<const long long*>(b);
    return (x > y) - (x < y);
}

// Newton's iteration from above the root: it falls to it and stops there.
// Our own, because the mathematics library costs every start of the client.
long double square_root(long double value)
{
    if (value <= 0)
        return 0;
    long double root = value > 1 ? value : 1;
    for (int i = 0; i < 1000; i++) {
        long double next = (root + value / root) / 2;
        if (next >= root)
            break;
        root = next;
    }
    return root;
}

// The bucket of value: the first whose upper bound is above it.
int bucket_of(long long value)
{
    if (value < 1)
        return 0;
    int k = 1;
    while (static_cast<unsigned long long>(value) >= histogram_bound(k))
        k++;
    return k;
}

}  // namespace

void add_round_trip(round_trip_list* list, long long usec)
{
    if (list->count == list->capacity) {
        // Doubling: an endless series costs a few copies, not one per value.
        // A capacity whose size overflows is refused by xrealloc's report
        // long before: no machine has 2^60 values' worth of memory.
        std::size_t capacity = list->capacity ? list->capacity * 2 : first_capacity;
        list->values = static_cast<long long*>(xrealloc(list->values, capacity * sizeof *list->values));
        list->capacity = capacity;
    }
    list->values[list->count++] = usec;
}

void free_round_trips(round_trip_list* list)
{
    free_if_set(list->values);
    *list = {};
}

long long nearest_rank(const long long* sorted, std::size_t count, int percent)
{
    // ceil(percent * count / 100) without overflow for any count.
    std::size_t p = static_cast<std::size_t>(percent);
    std::size_t rank = count / 100 * p + (count % 100 * p + 99) / 100;
    if (rank < 1)
        rank = 1;
    if (rank > count)
        rank = count;
    return sorted[rank - 1];
}

round_trip_statistics statistics_of(const long long* values, std::size_t count)
{
    round_trip_statistics s;
    if (count == 0)
        return s;
    long long* sorted = static_cast<long long*>(xmalloc(count * sizeof *sorted));
    memcpy(sorted, values, count * sizeof *sorted);
    qsort(sorted, count, sizeof *sorted, compare_values);
    s.count = count;
    s.min_us = sorted[0];
    s.median_us = nearest_rank(sorted, count, 50);
    s.p90_us = nearest_rank(sorted, count, 90);
    s.p99_us = nearest_rank(sorted, count, 99);
    s.max_us = sorted[count - 1];
    // Two passes in long double: the sum of squares of big values in one pass
    // loses the small spread between them.
    long double sum = 0;
    for (std::size_t i = 0; i < count; i++)
        sum += sorted[i];
    long double mean = sum / count;
    long double squares = 0;
    for (std::size_t i = 0; i < count; i++)
        squares += (sorted[i] - mean) * (sorted[i] - mean);
    s.stddev_us = static_cast<double>(square_root(squares / count));
    free(sorted);
    return s;
}

unsigned long long histogram_bound(int k)
{
    static constexpr unsigned long long steps[] = {1, 2, 5};
    unsigned long long bound = steps[k % 3];
    for (int i = 0; i < k / 3; i++)
        bound *= 10;
    return bound;
}

round_trip_histogram histogram_of(const long long* values, std::size_t count)
{
    round_trip_histogram h;
    if (count == 0)
        return h;
    h.first = histogram_buckets;
    for (std::size_t i = 0; i < count; i++) {
        int k = bucket_of(values[i]);
        h.counts[k]++;
        if (k < h.first)
            h.first = k;
        if (k > h.last)
            h.last = k;
        if (h.counts[k] > h.largest_count)
            h.largest_count = h.counts[k];
        if (i == 0 || values[i] < h.min_us)
            h.min_us = values[i];
    }
    return h;
}
