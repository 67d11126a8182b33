// SPDX-License-Identifier: MIT
#include "util/date.h"

#include <cctype>
#include <cstdio>
#include <cstring>

const char* const month_abbrevs[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

namespace {

constexpr std::size_t date_text_size = 128;
constexpr std::size_t log_time_size = 128;
// The date part leaves room for the blank-free offset "+hhmm" and its terminator.
constexpr std::size_t log_date_limit = log_time_size - 6;

// Dates from 2038 on do not fit a 32-bit time_t.
static_assert(sizeof(time_t) >= 8, "HTTP dates up to 2069 need a 64-bit time_t");

constexpr int first_year = 1970;
constexpr int last_year = 2069;
constexpr int last_two_digit_year_of_1900s = 69;  // 70..99 are 1970..1999
constexpr long seconds_per_day = 86400;

char date_text[date_text_size];
char log_time[log_time_size];

// Where each field starts, counted from the anchor, in one of the three forms.
struct date_layout {
    std::size_t min_length;
    int day;
    int month;
    int year;
    int hour;
    int minute;
    int second;
};

constexpr date_layout rfc1123_layout = {20, 0, 3, 7, 12, 15, 18};   // 09 Jun 1999 17:05:42
constexpr date_layout rfc850_layout = {18, 0, 3, 7, 10, 13, 16};    // 09-Jun-99 17:05:42
constexpr date_layout asctime_layout = {24, 8, 4, 20, 11, 14, 17};  // Wed Jun  9 17:05:42 1999

bool is_digit(char c)
{
    return isdigit(static_cast<unsigned char>(c));
}

// A two-character number. The second character is taken as a digit untested, so
// " 6", ",6" and "06" all read 6; the range checks reject what else it lets in.
int two_char_field(const char* at)
{
    if (is_digit(at[0]))
        return 10 * (at[0] - '0') + (at[1] - '0');
    return at[1] - '0';
}

// The decimal number at the start of text as atoi reads it (leading white
// space, a sign, digits up to the first non-digit), 0 for none. Unlike atoi it
// neither overflows nor touches errno: a magnitude past any accepted year
// stops growing, so a number of any length stays out of the window.
long decimal_number(const char* text)
{
    constexpr long beyond_any_year = 1000000;
    while (isspace(static_cast<unsigned char>(*text)))
        text++;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        text++;
    long value = 0;
    for (; is_digit(*text); text++) {
        if (value < beyond_any_year)
            value = 10 * value + (*text - '0');
    }
    return negative ? -value : value;
}

// 0 for "Jan" to 11 for "Dec" in any mix of case, or -1 for no month.
int month_index(const char* at)
{
    char name[3] = {
        static_cast<char>(toupper(static_cast<unsigned char>(at[0]))),
        static_cast<char>(tolower(static_cast<unsigned char>(at[1]))),
        static_cast<char>(tolower(static_cast<unsigned char>(at[2]))),
    };
    for (int month = 0; month < 12; month++) {
        if (memcmp(name, month_abbrevs[month], sizeof name) == 0)
            return month;
    }
    return -1;
}

// Days from 1970-01-01 to the first of the month (1..12) of year, in the
// proleptic Gregorian calendar. Counted from March so that the leap day falls
// at the end of the counted year.
long days_to_month(int year, int month)
{
    long y = year - (month <= 2 ? 1 : 0);
    long era = (y >= 0 ? y : y - 399) / 400;
    long year_of_era = y - era * 400;
    long day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

}  // namespace

const char* http_date_text(time_t when)
{
    date_text[0] = '\0';
    struct tm fields;
    if (!gmtime_r(&when, &fields))
        return date_text;
    strftime(date_text, date_text_size - 1, "%a, %d %b %Y %H:%M:%S GMT", &fields);
    return date_text;
}

time_t parse_http_date(const char* text)
{
    if (!text)
        return -1;

    const char* anchor;
    const date_layout* layout;
    const char* comma = strchr(text, ',');
    if (comma) {
        anchor = comma + 1;
        while (*anchor == ' ')
            anchor++;
        // A one-digit day is read as a two-character field with what precedes it.
        if (is_digit(anchor[0]) && !is_digit(anchor[1]))
            anchor--;
        layout = strchr(anchor, '-') ? &rfc850_layout : &rfc1123_layout;
    } else {
        anchor = text;
        while (*anchor == ' ')
            anchor++;
        layout = &asctime_layout;
    }
    // Every fixed position read below lies within the minimum length.
    if (strlen(anchor) < layout->min_length)
        return -1;

    int day = two_char_field(anchor + layout->day);
    int month = month_index(anchor + layout->month);
    int hour = two_char_field(anchor + layout->hour);
    int minute = two_char_field(anchor + layout->minute);
    int second = two_char_field(anchor + layout->second);

    // The year fields are read like every other two-character field; only the
    // window below stands behind them.
    long year;
    if (layout == &rfc1123_layout) {
        int century = two_char_field(anchor + layout->year);
        int year_in_century = two_char_field(anchor + layout->year + 2);
        year = 100L * century + year_in_century;
    } else if (layout == &rfc850_layout) {
        int two_digit_year = two_char_field(anchor + layout->year);
        year = two_digit_year + (two_digit_year <= last_two_digit_year_of_1900s ? 2000 : 1900);
    } else {
        year = decimal_number(anchor + layout->year);
    }

    if (second < 0 || second > 59 || minute < 0 || minute > 59 || hour < 0 || hour > 23)
        return -1;
    if (day < 1 || day > 31 || month < 0 || year < first_year || year > last_year)
        return -1;

    // The fields are UTC. A day past the month's end simply runs on into the next.
    long days = days_to_month(static_cast<int>(year), month + 1) + (day - 1);
    return static_cast<time_t>(days) * seconds_per_day + hour * 3600 + minute * 60 + second;
}

const char* log_time_text(const time_t* when)
{
    log_time[0] = '\0';
    struct tm utc;
    struct tm local;
    if (!when || !gmtime_r(when, &utc))
        return log_time;
    tzset();  // localtime_r need not read TZ again; localtime would
    if (!localtime_r(when, &local))
        return log_time;

    // Across a year end the days of the year differ by 364 or 365: that is one day.
    int days = local.tm_yday - utc.tm_yday;
    if (days > 1)
        days = -1;
    else if (days < -1)
        days = 1;
    int offset = 1440 * days + 60 * (local.tm_hour - utc.tm_hour) + (local.tm_min - utc.tm_min);

    std::size_t length = strftime(log_time, log_date_limit, "%d/%b/%Y:%H:%M:%S ", &local);
    if (length == 0) {
        log_time[0] = '\0';
        return log_time;
    }
    int magnitude = offset < 0 ? -offset : offset;
    snprintf(log_time + length, sizeof log_time - length, "%c%02d%02d", offset < 0 ? '-' : '+',
             magnitude / 60 % 24, magnitude % 60);
    return log_time;
}
