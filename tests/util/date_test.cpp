// SPDX-License-Identifier: MIT
// HTTP date text and parsing, and the access-log time stamp, in several zones.

#include "util/date.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr time_t last_accepted = 3155759999;  // Tue, 31 Dec 2069 23:59:59 GMT

// Each zone with an instant whose offset shows that the zone really took effect
// (an unknown TZ silently reads as UTC).
struct zone_probe {
    const char* tz;
    time_t instant;
    long offset;  // seconds east of UTC at instant
};

const zone_probe parse_zones[] = {
    {"UTC0", 928947942, 0},
    {"America/New_York", 928947942, -4 * 3600},       // daylight saving of one hour
    {"Asia/Kolkata", 928947942, 5 * 3600 + 1800},     // a half-hour offset
    {"Australia/Lord_Howe", 1641038400, 11 * 3600},   // daylight saving of half an hour
    {"Europe/Moscow", 1338552000, 4 * 3600},          // standard offset changed in 2011 and 2014
};

class date_test : public testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        had_tz = tz != nullptr;
        if (had_tz)
            saved_tz = tz;
        use_tz("UTC0");
    }

    void TearDown() override
    {
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    static void use_tz(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }

    // Switches to the zone and checks that it is the one asked for.
    static testing::AssertionResult use_zone(const zone_probe& zone)
    {
        use_tz(zone.tz);
        struct tm local;
        if (!localtime_r(&zone.instant, &local))
            return testing::AssertionFailure() << "no local time in " << zone.tz;
        if (local.tm_gmtoff != zone.offset)
            return testing::AssertionFailure()
                   << zone.tz << " is not in effect (offset " << local.tm_gmtoff
                   << "); is the time-zone database installed?";
        return testing::AssertionSuccess();
    }

    bool had_tz = false;
    std::string saved_tz;
};

// --- http_date_text -------------------------------------------------------

TEST_F(date_test, http_date_text_is_utc_in_every_zone)
{
    const struct {
        time_t when;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
        {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {last_accepted, "Tue, 31 Dec 2069 23:59:59 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        // a year beyond the breakdown's int: the breakdown fails, the text is empty
        {LLONG_MAX, ""},
        {LLONG_MIN, ""},
    };
    for (const auto& zone : parse_zones) {
        SCOPED_TRACE(zone.tz);
        ASSERT_TRUE(use_zone(zone));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.when);
            EXPECT_STREQ(c.text, http_date_text(c.when));
        }
    }
}

TEST_F(date_test, http_date_text_overwrites_one_buffer)
{
    const char* first = http_date_text(0);
    const char* second = http_date_text(784111777);
    EXPECT_EQ(first, second);
    EXPECT_STREQ("Sun, 06 Nov 1994 08:49:37 GMT", first);
    EXPECT_STREQ("", http_date_text(LLONG_MAX));
    EXPECT_STREQ("", first);
}

// --- parse_http_date ------------------------------------------------------

TEST(month_abbrevs, twelve_english_abbreviations)
{
    const char* expected[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    ASSERT_EQ(std::size(expected), std::size(month_abbrevs));
    for (std::size_t i = 0; i < std::size(expected); i++)
        EXPECT_STREQ(expected[i], month_abbrevs[i]);
}

struct parse_case {
    const char* text;
    time_t when;
};

const parse_case parse_cases[] = {
    // the three forms
    {"Wed, 09 Jun 1999 17:05:42 GMT", 928947942},
    {"Wednesday, 09-Jun-99 17:05:42 GMT", 928947942},
    {"Wed Jun  9 17:05:42 1999", 928947942},
    {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
    {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
    {"Sun Nov  6 08:49:37 1994", 784111777},
    // one-digit days in the comma forms, with and without a blank after the comma
    {"Wed, 9 Jun 1999 17:05:42 GMT", 928947942},
    {"Wednesday, 9-Jun-99 17:05:42 GMT", 928947942},
    {"Wed,9 Jun 1999 17:05:42 GMT", 928947942},
    {"Wed,09 Jun 1999 17:05:42 GMT", 928947942},
    {"Wed,    09 Jun 1999 17:05:42 GMT", 928947942},
    {"Wed,\t09 Jun 1999 17:05:42 GMT", -1},  // only blanks are skipped
    // asctime: the day fills two positions
    {"Wed Jun 09 17:05:42 1999", 928947942},
    {"Wed Jun 9 17:05:42 1999", -1},
    {"   Wed Jun  9 17:05:42 1999", 928947942},
    {"Wed Jun  9 17:05:42  1999", 928947942},  // the year reads like atoi
    {"Wed Jun  9 17:05:42 +1999", 928947942},
    {"Wed Jun  9 17:05:42 -1999", -1},
    {"Wed Jun  9 17:05:42 99999999999999999999999", -1},
    {"Wed Jun  9 17:05:42 -99999999999999999999999", -1},
    {"Wed Jun  9 17:05:42 18446744073709553615", -1},  // 2^64 + 1999: a wrap would read 1999
    {"Wed Jun  9 17:05:42 19991", -1},
    // month names in any case; an unknown month fails
    {"Wed, 09 jun 1999 17:05:42 GMT", 928947942},
    {"Wed, 09 JUN 1999 17:05:42 GMT", 928947942},
    {"Wed, 09 jUN 1999 17:05:42 GMT", 928947942},
    {"Wed, 09 Jux 1999 17:05:42 GMT", -1},
    {"Wed, 09 xxx 1999 17:05:42 GMT", -1},
    {"Wed, 09 \xc3\xa9t 1999 17:05:42 GMT", -1},
    {"Mon, 01 Dec 2008 12:00:00 GMT", 1228132800},
    // neither the weekday, nor the separators, nor the zone are read
    {"Xxx, 09 Jun 1999 17:05:42 PST", 928947942},
    {"Wed, 09/Jun/1999 17.05.42", 928947942},
    {"Wed Jun  9 17:05:42 1999 GMT", 928947942},
    // the minimum lengths from the anchor
    {"Wed, 09 Jun 1999 17:05:42", 928947942},
    {"Wednesday, 09-Jun-99 17:05:42", 928947942},
    {"Wed, 09 Jun 1999 17:05:4", -1},
    {"Wednesday, 09-Jun-99 17:05:4", -1},
    {"Wed Jun  9 17:05:42 0199", -1},
    {"", -1},
    {",", -1},
    {"   ", -1},
    {"Wed, ", -1},
    // the year window 1970 to 2069 in every form
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
    {"Thu Jan  1 00:00:00 1970", 0},
    {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
    {"Wed Dec 31 23:59:59 1969", -1},
    {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
    {"Thursday, 31-Dec-20 23:59:59 GMT", 1609459199},
    {"Thu, 31 Dec 2020 23:59:59 GMT", 1609459199},
    {"Friday, 01-Jan-21 00:00:00 GMT", 1609459200},
    {"Fri, 01 Jan 2021 00:00:00 GMT", 1609459200},
    {"Fri Jan  1 00:00:00 2021", 1609459200},
    {"Sun, 21 Dec 2025 08:46:00 GMT", 1766306760},
    {"Sunday, 21-Dec-25 08:46:00 GMT", 1766306760},
    {"Wednesday, 31-Dec-69 23:59:59 GMT", last_accepted},
    {"Tue, 31 Dec 2069 23:59:59 GMT", last_accepted},
    {"Tue Dec 31 23:59:59 2069", last_accepted},
    {"Wed, 01 Jan 2070 00:00:00 GMT", -1},
    {"Wed Jan  1 00:00:00 2070", -1},
    {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
    // a year in another form's width
    {"Wed, 09 Jun 99 17:05:42 GMT", -1},  // read as the year 9901
    {"Wednesday, 09-Jun-1999 17:05:42 GMT", -1},
    {"Wed Jun  9 17:05:42 99", -1},
    {"Wed, 09 Jun 19x9 17:05:42 GMT", -1},
    // the year fields are two-character fields too: the second character is
    // counted from '0' untested, and only the window stands behind it
    {"Wed, 09 Jun 199: 17:05:42 GMT", 960570342},      // "9:" counts 100: 1900 + 100
    {"Mon, 22 Jun 198T 19:47:36 GMT", 1466624856},     // "8T" counts 116: 2016
    {"Wed, 09 Jun 200/ 17:05:42 GMT", 928947942},      // "0/" counts -1: 1999
    {"Wed, 09 Jun 206: 17:05:42 GMT", -1},             // 2070
    {"Wednesday, 09-Jun-9: 17:05:42 GMT", 960570342},  // 100, past 69: 1900 + 100
    {"Wednesday, 09-Jun- / 17:05:42 GMT", 928947942},  // -1, not past 69: 2000 - 1
    {"Wednesday, 09-Jun-   17:05:42 GMT", 455648742},  // "  " counts -16: 2000 - 16
    // a '-' anywhere after the comma selects the RFC 850 positions
    {"Wed, 09 Jun 1999 17:05:42 -0500", -1},
    // fields at the edges of their ranges
    {"Wed, 09 Jun 1999 24:00:00 GMT", -1},
    {"Wed, 09 Jun 1999 23:59:59 GMT", 928972799},
    {"Wed, 09 Jun 1999 17:60:42 GMT", -1},
    {"Wed, 09 Jun 1999 17:05:60 GMT", -1},
    {"Wed, 00 Jun 1999 17:05:42 GMT", -1},
    {"Wed, 32 Jun 1999 17:05:42 GMT", -1},
    {"Wednesday, 32-Jun-99 17:05:42 GMT", -1},
    {"Wed Jun 32 17:05:42 1999", -1},
    {"Wed Jun  0 17:05:42 1999", -1},
    {"Wed Jun  9 24:05:42 1999", -1},
    {"Wed, 09 Jun 1999 7:05:42 GMT", -1},  // a one-digit hour shifts the positions
    // a day past the month's end carries into the next month
    {"Sat, 31 Apr 1999 10:00:00 GMT", 925552800},
    {"Sat, 01 May 1999 10:00:00 GMT", 925552800},
    {"Mon, 29 Feb 1999 12:00:00 GMT", 920289600},  // 1 Mar 1999
    {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},  // a leap day
    {"Sat, 31 Dec 2069 23:59:59 GMT", last_accepted},
    {"Sat, 31 Nov 2069 00:00:00 GMT", 3153081600},  // 1 Dec 2069
    // UTC fields that are missing or doubled local times in the test zones
    {"Sun, 14 Mar 2021 02:30:00 GMT", 1615689000},
    {"Sun, 03 Oct 2021 02:15:00 GMT", 1633227300},
    {"Sat, 01 Jan 2022 12:00:00 GMT", 1641038400},
    {"Fri, 01 Jul 2022 12:00:00 GMT", 1656676800},
    {"Fri, 01 Jun 2012 12:00:00 GMT", 1338552000},
    {"Sun, 26 Oct 2014 02:30:00 GMT", 1414290600},
    {"Fri, 31 Dec 1999 20:00:00 GMT", 946670400},
};

TEST_F(date_test, parse_http_date_reads_utc_fields_in_every_zone)
{
    for (const auto& zone : parse_zones) {
        SCOPED_TRACE(zone.tz);
        ASSERT_TRUE(use_zone(zone));
        EXPECT_EQ(-1, parse_http_date(nullptr));
        for (const auto& c : parse_cases) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(c.when, parse_http_date(c.text));
        }
    }
}

// The parser reports failure by its result alone: errno is the caller's, also
// when an asctime year is too large for any integer.
TEST_F(date_test, parse_http_date_leaves_errno_alone)
{
    for (const auto& c : parse_cases) {
        SCOPED_TRACE(c.text);
        errno = EILSEQ;
        parse_http_date(c.text);
        EXPECT_EQ(EILSEQ, errno);
    }
    errno = EILSEQ;
    parse_http_date(nullptr);
    EXPECT_EQ(EILSEQ, errno);
}

// A text must be read only up to its terminator: a date that is cut anywhere
// fails, whatever the memory after it would have said.
TEST_F(date_test, parse_http_date_never_reads_past_a_cut_text)
{
    const char* dates[] = {
        "Wed, 09 Jun 1999 17:05:42 GMT",
        "Wednesday, 09-Jun-99 17:05:42 GMT",
        "Wed Jun  9 17:05:42 1999",
        "Wed, 9 Jun 1999 17:05:42 GMT",
    };
    for (const char* date : dates) {
        std::size_t full = strlen(date);
        for (std::size_t length = 0; length <= full; length++) {
            std::string cut(date, length);
            SCOPED_TRACE(cut);
            // an exactly-sized heap copy, so the sanitizers see any overread
            char* text = new char[length + 1];
            memcpy(text, cut.c_str(), length + 1);
            time_t result = parse_http_date(text);
            delete[] text;
            EXPECT_TRUE(result == -1 || result == 928947942);
        }
    }
}

// The instants the generated texts are made of: every day of the window at a
// time that moves through the day, and the first and last second of every year.
std::vector<time_t> window_instants()
{
    std::vector<time_t> instants;
    for (time_t when = 0; when <= last_accepted; when += 86400 + 3607)
        instants.push_back(when);
    for (int year = 1970; year <= 2069; year++) {
        struct tm first = {};
        first.tm_year = year - 1900;
        first.tm_mday = 1;
        time_t start = timegm(&first);
        instants.push_back(start);
        if (start > 0)
            instants.push_back(start - 1);
    }
    instants.push_back(last_accepted);
    return instants;
}

TEST_F(date_test, parse_http_date_reads_back_http_date_text)
{
    std::vector<time_t> instants = window_instants();
    for (const auto& zone : parse_zones) {
        SCOPED_TRACE(zone.tz);
        ASSERT_TRUE(use_zone(zone));
        int failures = 0;
        for (time_t when : instants) {
            const char* text = http_date_text(when);
            time_t back = parse_http_date(text);
            if (back != when && failures++ < 10)
                ADD_FAILURE() << text << " read as " << back << ", written from " << when;
        }
        EXPECT_EQ(0, failures);
    }
}

// The texts are written by strftime from the C library's breakdown, so they do
// not share the parser's idea of the fields.
TEST_F(date_test, parse_http_date_reads_forms_written_by_strftime)
{
    const char* formats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",
        "%A, %d-%b-%y %H:%M:%S GMT",
        "%a %b %e %H:%M:%S %Y",
        "%a, %e %b %Y %H:%M:%S GMT",  // blank-padded day
        "%A, %e-%b-%y %H:%M:%S GMT",
        "%a,%e %b %Y %H:%M:%S GMT",
        "%a %b %d %H:%M:%S %Y GMT",
        "%a, %d %b %Y %H:%M:%S",
    };
    std::vector<time_t> instants = window_instants();
    for (const auto& zone : parse_zones) {
        SCOPED_TRACE(zone.tz);
        ASSERT_TRUE(use_zone(zone));
        for (const char* format : formats) {
            SCOPED_TRACE(format);
            int failures = 0;
            for (time_t when : instants) {
                struct tm fields;
                ASSERT_NE(nullptr, gmtime_r(&when, &fields));
                char text[64];
                ASSERT_NE(0u, strftime(text, sizeof text, format, &fields));
                time_t back = parse_http_date(text);
                if (back != when && failures++ < 10)
                    ADD_FAILURE() << text << " read as " << back << ", written from " << when;
            }
            EXPECT_EQ(0, failures);
        }
    }
}

TEST_F(date_test, parse_http_date_reads_a_date_of_today)
{
    time_t now = time(nullptr);
    ASSERT_LE(now, last_accepted) << "the accepted years have run out";
    EXPECT_EQ(now, parse_http_date(http_date_text(now)));
}

// --- log_time_text --------------------------------------------------------

struct log_time_case {
    const char* tz;
    time_t when;
    const char* text;
};

TEST_F(date_test, log_time_text_gives_local_time_and_offset)
{
    const log_time_case cases[] = {
        {"UTC0", 928947942, "09/Jun/1999:17:05:42 +0000"},
        {"XXA-2", 928947942, "09/Jun/1999:19:05:42 +0200"},
        {"XXB5", 928947942, "09/Jun/1999:12:05:42 -0500"},
        {"XXC-5:30", 928947942, "09/Jun/1999:22:35:42 +0530"},
        {"XXD3:30", 928947942, "09/Jun/1999:13:35:42 -0330"},
        {"XXE0:30", 928947942, "09/Jun/1999:16:35:42 -0030"},
        {"XXF-14", 928947942, "10/Jun/1999:07:05:42 +1400"},
        {"XXG12", 928947942, "09/Jun/1999:05:05:42 -1200"},
        {"XXH-5:45", 928947942, "09/Jun/1999:22:50:42 +0545"},
        // both sides of a year end, and of a leap year's end
        {"XXB5", 946692000, "31/Dec/1999:21:00:00 -0500"},
        {"XXI-5", 946677600, "01/Jan/2000:03:00:00 +0500"},
        {"XXI-5", 978300000, "01/Jan/2001:03:00:00 +0500"},
        {"XXD3:30", 978310800, "31/Dec/2000:21:30:00 -0330"},
        {"XXE0:30", 946684800, "31/Dec/1999:23:30:00 -0030"},
        {"XXC-5:30", 946670400, "01/Jan/2000:01:30:00 +0530"},
        {"XXF-14", 946634400, "01/Jan/2000:00:00:00 +1400"},
        {"XXG12", 946692000, "31/Dec/1999:14:00:00 -1200"},
        // zones of the database, with daylight saving
        {"America/New_York", 928947942, "09/Jun/1999:13:05:42 -0400"},
        {"America/New_York", 946692000, "31/Dec/1999:21:00:00 -0500"},
        {"Asia/Kolkata", 928947942, "09/Jun/1999:22:35:42 +0530"},
        {"Australia/Lord_Howe", 1641038400, "01/Jan/2022:23:00:00 +1100"},
        {"Australia/Lord_Howe", 1656676800, "01/Jul/2022:22:30:00 +1030"},
        {"Europe/Moscow", 1338552000, "01/Jun/2012:16:00:00 +0400"},
        {"Europe/Moscow", 1656676800, "01/Jul/2022:15:00:00 +0300"},
        {"UTC0", last_accepted, "31/Dec/2069:23:59:59 +0000"},
        // no breakdown of the instant: the empty text
        {"UTC0", LLONG_MAX, ""},
        {"XXB5", LLONG_MIN, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tz << " " << c.when);
        use_tz(c.tz);
        EXPECT_STREQ(c.text, log_time_text(&c.when));
    }
    EXPECT_STREQ("", log_time_text(nullptr));
}

// The zone in force at the call counts, also after a change of TZ.
TEST_F(date_test, log_time_text_follows_a_change_of_zone)
{
    const time_t when = 928947942;
    EXPECT_STREQ("09/Jun/1999:17:05:42 +0000", log_time_text(&when));
    setenv("TZ", "XXB5", 1);  // no tzset: the routine must still see it
    EXPECT_STREQ("09/Jun/1999:12:05:42 -0500", log_time_text(&when));
}

TEST_F(date_test, log_time_text_overwrites_one_buffer)
{
    const time_t first_when = 0;
    const time_t second_when = 928947942;
    const char* first = log_time_text(&first_when);
    EXPECT_STREQ("01/Jan/1970:00:00:00 +0000", first);
    const char* second = log_time_text(&second_when);
    EXPECT_EQ(first, second);
    EXPECT_STREQ("09/Jun/1999:17:05:42 +0000", first);
}

}  // namespace
