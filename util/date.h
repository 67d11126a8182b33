// SPDX-License-Identifier: MIT
// HTTP dates and access-log time stamps.
#pragma once

#include <ctime>

// English month abbreviations by month number from 0: "Jan" ... "Dec".
extern const char* const month_abbrevs[12];

// The RFC 1123 date of when ("Sun, 06 Nov 1994 08:49:37 GMT"), or the empty text
// when it cannot be broken down. Library-owned text, valid until the next call.
const char* http_date_text(time_t when);

// Seconds since the epoch for an HTTP date in one of the three HTTP/1.0 forms
// ("Wed, 09 Jun 1999 17:05:42 GMT", "Wednesday, 09-Jun-99 17:05:42 GMT",
// "Wed Jun  9 17:05:42 1999"), always read as UTC whatever the local zone, or -1
// for a null text, a text too short for its form, an unknown month or any field
// out of range. Years 1970 to 2069 are accepted; two-digit years 70-99 are
// 1970-1999 and 00-69 are 2000-2069. A day past the month's end carries into the
// next month (31 Apr is 1 May). Only the fields are read, never past the text;
// errno is left as it was.
time_t parse_http_date(const char* text);

// The access-log time stamp of *when in the local zone with its offset from UTC
// ("09/Jun/1999:19:05:42 +0200"), or the empty text for a null pointer or an
// instant the C library cannot break down. Library-owned text, valid until the
// next call.
const char* log_time_text(const time_t* when);
