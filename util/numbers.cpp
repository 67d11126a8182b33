// SPDX-License-Identifier: MIT
// Number helpers. Apart from the rest of the module so that a program that
// links util without calling them does not load the mathematics library.
#include <climits>
#include <cmath>
#include <cstdio>

#include "util/util.h"

namespace {

constexpr std::size_t int_text_size = 24;
char int_text_buffer[int_text_size];

}  // namespace

double safe_divide(double dividend, double divisor)
{
    if (divisor == 0.0)
        return -1.0;
    return dividend / divisor;
}

double percent_of(double part, double whole)
{
    return safe_divide(100.0 * part, whole);
}

int percent_of_int(double part, double whole)
{
    // Nearest rather than downward: a share of 2 in 3 is 67 percent to a reader.
    double rounded = round(safe_divide(100.0 * part, whole));
    if (std::isnan(rounded))
        return -1;
    // Converting a double outside int is undefined, so the ends saturate.
    if (rounded >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (rounded <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(rounded);
}

const char* int_text(int value)
{
    snprintf(int_text_buffer, sizeof int_text_buffer, "%d", value);
    return int_text_buffer;
}
