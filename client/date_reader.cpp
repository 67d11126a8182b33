// SPDX-License-Identifier: MIT
// HTTP dates as the freshness reading needs them. util's parser keeps the
// year window (1970 to 2069) and the leniency of its contract; a cache must
// read more and less than that. More: years past 2069 (a far-future Expires
// would otherwise read as already expired), two-digit years by RFC 9110's
// 50-year rule, a leap second. Less: a day past the month's end, text after
// the date or a zone other than GMT make a date unreadable.
#include "client/freshness.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "util/date.h"

namespace {

const char* const day_names[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

struct cursor {
    const char* at;
};

bool take(cursor* c, char expected)
{
    if (*c->at != expected)
        return false;
    c->at++;
    return true;
}

// count digits exactly, into *value.
bool take_digits(cursor* c, int count, int* value)
{
    int v = 0;
    for (int i = 0; i < count; i++) {
        if (!isdigit(static_cast<unsigned char>(c->at[i])))
            return false;
        v = v * 10 + (c->at[i] - '0');
    }
    c->at += count;
    *value = v;
    return true;
}

// A day of the month: two digits, or one.
bool take_day(cursor* c, int* day)
{
    if (take_digits(c, 2, day))
        return true;
    return take_digits(c, 1, day);
}

// The letters of a day's name, its three-letter form or the whole name, in
// any case; `whole` says which it was.
bool take_day_name(cursor* c, bool* whole)
{
    std::size_t length = 0;
    while (isalpha(static_cast<unsigned char>(c->at[length])))
        length++;
    for (const char* name : day_names) {
        if ((length == 3 || length == strlen(name)) && strncasecmp(c->at, name, length) == 0) {
            *whole = length > 3;
            c->at += length;
            return true;
        }
    }
    return false;
}

// A month's three letters, in any case, as 1 to 12.
bool take_month(cursor* c, int* month)
{
    for (int m = 0; m < 12; m++) {
        if (strncasecmp(c->at, month_abbrevs[m], 3) == 0 && !isalpha(static_cast<unsigned char>(c->at[3]))) {
            c->at += 3;
            *month = m + 1;
            return true;
        }
    }
    return false;
}

// hh:mm:ss; a leap second (60) is taken.
bool take_time(cursor* c, int* hour, int* minute, int* second)
{
    return take_digits(c, 2, hour) && take(c, ':') && take_digits(c, 2, minute) && take(c, ':') &&
           take_digits(c, 2, second) && *hour <= 23 && *minute <= 59 && *second <= 60;
}

bool leap_year(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(long long year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar,
// counted from March so that a leap day ends its year.
long long days_from_epoch(long long year, int month, int day)
{
    long long y = year - (month <= 2 ? 1 : 0);
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long year_of_era = y - era * 400;
    long long day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The calendar year of epoch seconds into *year; false where the C library
// cannot break them down (billions of years away: no clock gives those).
bool year_of(long long seconds, long long* year)
{
    time_t when = static_cast<time_t>(seconds);  // 64 bits: util asserts it
    struct tm utc;
    if (!gmtime_r(&when, &utc))
        return false;
    *year = utc.tm_year + 1900LL;
    return true;
}

// A two-digit year as RFC 9110 reads it: the latest year with those digits
// that is not more than 50 years after the reference year.
long long full_year(int two_digits, long long reference_year)
{
    long long year = reference_year - (((reference_year - two_digits) % 100) + 100) % 100;
    return year + 100 <= reference_year + 50 ? year + 100 : year;
}

}  // namespace

bool read_http_date(const char* text, long long reference_s, long long* seconds)
{
    if (!text)
        return false;
    cursor c = {text};
    bool whole_name = false;
    if (!take_day_name(&c, &whole_name))
        return false;
    int day = 0, month = 0, hour = 0, minute = 0, second = 0;
    long long year = 0;
    if (take(&c, ',')) {
        if (!take(&c, ' ') || !take_day(&c, &day))
            return false;
        if (take(&c, '-')) {  // Sunday, 06-Nov-94 08:49:37 GMT
            int two_digits;
            long long reference_year;
            if (!take_month(&c, &month) || !take(&c, '-') || !take_digits(&c, 2, &two_digits) ||
                !year_of(reference_s, &reference_year))
                return false;
            year = full_year(two_digits, reference_year);
        } else {  // Sun, 06 Nov 1994 08:49:37 GMT
            int four_digits;
            if (!take(&c, ' ') || !take_month(&c, &month) || !take(&c, ' ') || !take_digits(&c, 4, &four_digits))
                return false;
            year = four_digits;
        }
        if (!take(&c, ' ') || !take_time(&c, &hour, &minute, &second) || strcmp(c.at, " GMT") != 0)
            return false;
    } else {  // Sun Nov  6 08:49:37 1994
        int four_digits;
        if (whole_name || !take(&c, ' ') || !take_month(&c, &month) || !take(&c, ' '))
            return false;
        // The day is padded with a blank to two places; one digit alone is taken too.
        if (!take_day(&c, &day) && !(take(&c, ' ') && take_digits(&c, 1, &day)))
            return false;
        if (!take(&c, ' ') || !take_time(&c, &hour, &minute, &second) || !take(&c, ' ') ||
            !take_digits(&c, 4, &four_digits) || *c.at != '\0')
            return false;
        year = four_digits;
    }
    if (day < 1 || day > days_in_month(year, month))
        return false;
    *seconds = days_from_epoch(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}
