// SPDX-License-Identifier: MIT
// What an answer's head says about caching it: HTTP dates of any year, the
// lifetime and its source, the age against Date and the receipt, and what
// stops a shared cache from storing it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/freshness.h"

namespace {

// The receipt of every answer below: Mon, 21 Dec 2026 12:00:00 GMT.
constexpr long long received = 1797854400;
const std::string date = "Date: Mon, 21 Dec 2026 12:00:00 GMT\r\n";
const std::string an_hour_later = "Mon, 21 Dec 2026 13:00:00 GMT";
const std::string an_hour_before = "Mon, 21 Dec 2026 11:00:00 GMT";

freshness_request request_at(long long sent = received, const char* method = "GET", bool authorization = false)
{
    freshness_request r;
    r.method = method;
    r.authorization = authorization;
    r.sent_s = sent;
    r.received_s = received;
    return r;
}

freshness_reading read(const std::string& answer, const freshness_request& request = request_at(),
                       long long counted_body = -1)
{
    auto head = std::make_unique<answer_head>();
    feed_answer_head(head.get(), answer.data(), answer.size());
    return read_freshness(*head, request, counted_body);
}

// The words of the set bits of a mask, joined by ','.
std::string words(unsigned mask, const char* (*word)(unsigned))
{
    std::string text;
    for (unsigned bit = 1; bit != 0; bit <<= 1)
        if (mask & bit)
            text += (text.empty() ? "" : ",") + std::string(word(bit));
    return text;
}

std::string seconds(long long s) { return s == no_seconds ? "none" : std::to_string(s); }

struct date_case {
    const char* name;
    const char* text;
    bool readable;
    long long seconds;
};

const date_case date_cases[] = {
    {"the preferred form", "Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
    {"the RFC 850 form", "Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
    {"the asctime form, its day padded with a blank", "Sun Nov  6 08:49:37 1994", true, 784111777},
    {"the receipt's own date", "Mon, 21 Dec 2026 12:00:00 GMT", true, received},
    {"a far-future Expires, past util's year window", "Thu, 01 Jan 2099 00:00:00 GMT", true, 4070908800},
    {"names in any case, a one-digit day", "sun, 6 NOV 1994 08:49:37 GMT", true, 784111777},
    {"asctime with its day unpadded", "Sun Nov 6 08:49:37 1994", true, 784111777},
    {"a leap day", "Tue, 29 Feb 2028 00:00:00 GMT", true, 1835395200},
    {"a leap second", "Thu, 31 Dec 2026 23:59:60 GMT", true, 1798761600},
    {"before the epoch", "Wed, 31 Dec 1969 23:59:59 GMT", true, -1},
    {"the last four-digit year", "Fri, 31 Dec 9999 23:59:59 GMT", true, 253402300799},
    {"two digits 50 years ahead: this century", "Wednesday, 01-Jan-76 00:00:00 GMT", true, 3345062400},
    {"two digits 51 years ahead: the last century", "Saturday, 01-Jan-77 00:00:00 GMT", true, 220924800},
    {"29 February of a common year", "Mon, 29 Feb 2027 00:00:00 GMT", false, 0},
    {"31 April", "Thu, 31 Apr 2026 00:00:00 GMT", false, 0},
    {"hour 24", "Mon, 21 Dec 2026 24:00:00 GMT", false, 0},
    {"minute 60", "Mon, 21 Dec 2026 12:60:00 GMT", false, 0},
    {"another zone", "Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
    {"text after the date", "Sun, 06 Nov 1994 08:49:37 GMT x", false, 0},
    {"two digits in the preferred form", "Sun, 06 Nov 94 08:49:37 GMT", false, 0},
    {"an unknown month", "Sun, 06 Nop 1994 08:49:37 GMT", false, 0},
    {"an unknown day", "Sux, 06 Nov 1994 08:49:37 GMT", false, 0},
    {"asctime cut short of its year", "Sun Nov  6 08:49:37", false, 0},
    {"a number", "0", false, 0},
    {"nothing", "", false, 0},
};

TEST(read_http_date, table)
{
    for (const date_case& c : date_cases) {
        SCOPED_TRACE(c.name);
        long long seconds = 12345;
        EXPECT_EQ(read_http_date(c.text, received, &seconds), c.readable) << c.text;
        EXPECT_EQ(seconds, c.readable ? c.seconds : 12345) << c.text;
    }
    long long seconds = 0;
    EXPECT_FALSE(read_http_date(nullptr, received, &seconds));
}

// The lifetime as "SECONDS SOURCE", with " malformed=WORDS" where a value
// could not be read.
struct lifetime_case {
    const char* name;
    std::string head;  // the header lines after "HTTP/1.1 200 OK"
    const char* lifetime;
    int status = 200;
};

std::string lifetime_of(const freshness_reading& r)
{
    std::string text = seconds(r.lifetime_s) + " " + lifetime_source_word(r.source);
    if (r.malformed)
        text += " malformed=" + words(r.malformed, malformed_field_word);
    return text;
}

const lifetime_case lifetime_cases[] = {
    {"max-age", date + "Cache-Control: max-age=3600\r\n", "3600 max-age"},
    {"s-maxage before max-age, in a shared cache", date + "Cache-Control: max-age=60, s-maxage=120\r\n",
     "120 s-maxage"},
    {"max-age before Expires", date + "Cache-Control: max-age=60\r\nExpires: " + an_hour_later + "\r\n",
     "60 max-age"},
    {"Expires less Date", date + "Expires: " + an_hour_later + "\r\n", "3600 expires"},
    {"Expires in the asctime form", date + "Expires: Mon Dec 21 13:00:00 2026\r\n", "3600 expires"},
    {"Expires without Date: less the receipt", "Expires: " + an_hour_later + "\r\n", "3600 expires"},
    {"Expires before Date: expired", date + "Expires: " + an_hour_before + "\r\n", "0 expires"},
    {"a bad Expires: already expired", date + "Expires: 0\r\n", "0 expires malformed=expires"},
    {"a bad max-age: stale at once, and Expires ignored",
     date + "Cache-Control: max-age=abc\r\nExpires: " + an_hour_later + "\r\n", "0 max-age malformed=max-age"},
    {"a negative max-age is a bad one", date + "Cache-Control: max-age=-5\r\n", "0 max-age malformed=max-age"},
    {"max-age without its value", date + "Cache-Control: max-age\r\n", "0 max-age malformed=max-age"},
    {"a bad s-maxage", date + "Cache-Control: s-maxage=1.5, max-age=60\r\n", "0 s-maxage malformed=s-maxage"},
    {"a quoted max-age", date + "Cache-Control: max-age=\"60\"\r\n", "60 max-age"},
    {"the first max-age counts, also on a later line",
     date + "Cache-Control: public, max-age=60\r\nCache-Control: max-age=120\r\n", "60 max-age"},
    {"names in any case, blanks around", date + "Cache-Control:  Public ,MAX-AGE=30 \r\n", "30 max-age"},
    {"a quoted string is no directive", date + "Cache-Control: ext=\"max-age=5, s-maxage=9\", max-age=7\r\n",
     "7 max-age"},
    {"a max-age too large to hold: 2^31", date + "Cache-Control: max-age=99999999999999999999\r\n",
     "2147483648 max-age"},
    {"10 % of the time since Last-Modified", date + "Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n",
     "79785440 heuristic"},
    {"Last-Modified after Date: a heuristic of 0", date + "Last-Modified: " + an_hour_later + "\r\n",
     "0 heuristic"},
    {"no heuristic where the status needs explicit freshness",
     date + "Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n", "none none", 302},
    {"a heuristic on any status marked public",
     date + "Cache-Control: public\r\nLast-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n", "79785440 heuristic", 302},
    {"a bad Last-Modified gives no heuristic", date + "Last-Modified: yesterday\r\n",
     "none none malformed=last-modified"},
    {"a bad Date: the receipt stands for it", "Date: today\r\nExpires: " + an_hour_later + "\r\n",
     "3600 expires malformed=date"},
    {"nothing to go by", date, "none none"},
};

TEST(read_freshness, lifetime)
{
    for (const lifetime_case& c : lifetime_cases) {
        SCOPED_TRACE(c.name);
        freshness_reading r = read("HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + c.head + "\r\n");
        EXPECT_EQ(lifetime_of(r), c.lifetime);
    }
}

// The ages and what is left, as "age=A apparent=P skew=S left=L", and "
// malformed=age" for a bad Age.
struct age_case {
    const char* name;
    std::string head;
    long long sent;
    const char* ages;
};

std::string ages_of(const freshness_reading& r)
{
    std::string text = "age=" + seconds(r.age_s) + " apparent=" + seconds(r.apparent_age_s) +
                       " skew=" + seconds(r.clock_skew_s) + " left=" + seconds(r.left_s);
    if (r.malformed)
        text += " malformed=" + words(r.malformed, malformed_field_word);
    return text;
}

const std::string an_hour = "Cache-Control: max-age=3600\r\n";

const age_case age_cases[] = {
    {"fresh from the origin", date + an_hour, received, "age=0 apparent=0 skew=0 left=3600"},
    {"from a cache, Age and Date agree", "Date: Mon, 21 Dec 2026 11:58:20 GMT\r\nAge: 100\r\n" + an_hour, received,
     "age=100 apparent=100 skew=0 left=3500"},
    {"Age beyond what Date shows: the sender's clock runs ahead", date + "Age: 50\r\n" + an_hour, received,
     "age=50 apparent=0 skew=50 left=3550"},
    {"Date older than Age tells: the larger counts", "Date: Mon, 21 Dec 2026 11:50:00 GMT\r\n" + an_hour, received,
     "age=600 apparent=600 skew=-600 left=3000"},
    {"Date in the future: no apparent age", "Date: Mon, 21 Dec 2026 12:00:30 GMT\r\n" + an_hour, received,
     "age=0 apparent=0 skew=30 left=3600"},
    {"the time from request to answer is added to Age",
     "Date: Mon, 21 Dec 2026 11:59:50 GMT\r\nAge: 10\r\n" + an_hour, received - 2,
     "age=12 apparent=10 skew=0 left=3588"},
    {"no Date: Age alone", "Age: 5\r\n" + an_hour, received, "age=5 apparent=none skew=none left=3595"},
    {"a bad Age is left out", "Date: Mon, 21 Dec 2026 11:59:40 GMT\r\nAge: ten\r\n" + an_hour, received,
     "age=20 apparent=20 skew=-20 left=3580 malformed=age"},
    {"an Age list is a bad Age", date + "Age: 5, 6\r\n" + an_hour, received,
     "age=0 apparent=0 skew=0 left=3600 malformed=age"},
    {"two Age lines are a list too", date + "Age: 0\r\nAge: 5\r\n" + an_hour, received,
     "age=0 apparent=0 skew=0 left=3600 malformed=age"},
    {"stale: less than nothing left", date + "Age: 100\r\nCache-Control: max-age=60\r\n", received,
     "age=100 apparent=0 skew=100 left=-40"},
    {"no lifetime, nothing left to tell", date + "Age: 7\r\n", received, "age=7 apparent=0 skew=7 left=none"},
};

TEST(read_freshness, age)
{
    for (const age_case& c : age_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ages_of(read("HTTP/1.1 200 OK\r\n" + c.head + "\r\n", request_at(c.sent))), c.ages);
    }
}

// Whether a shared cache may store it: "storable" or "not: REASONS", then "
// common: WORDS" for what commonly stops real caches, then " validators:
// etag,last-modified" for those present.
struct storage_case {
    const char* name;
    std::string answer;
    const char* storage;
    freshness_request request = request_at();
    long long counted_body = -1;
};

std::string storage_of(const freshness_reading& r)
{
    if (!r.read)
        return "unread";
    std::string text = r.storable ? "storable" : "not: " + words(r.reasons, storage_reason_word);
    if (r.common_reasons)
        text += " common: " + words(r.common_reasons, common_reason_word);
    if (r.etag || r.last_modified)
        text += std::string(" validators:") + (r.etag ? " etag" : "") + (r.last_modified ? " last-modified" : "");
    return text;
}

const std::string ok = "HTTP/1.1 200 OK\r\n";

const storage_case storage_cases[] = {
    {"a plain answer", ok + date + an_hour + "\r\n", "storable"},
    {"no-store", ok + "Cache-Control: no-store\r\n\r\n", "not: no-store"},
    {"private", ok + "Cache-Control: private, max-age=60\r\n\r\n", "not: private"},
    {"private for some fields: the rest may be stored", ok + "Cache-Control: private=\"Set-Cookie\"\r\n\r\n",
     "storable common: private-fields"},
    {"a status that needs explicit freshness, without it", "HTTP/1.1 302 Found\r\n" + date + "\r\n", "not: status"},
    {"the same with max-age", "HTTP/1.1 302 Found\r\n" + date + an_hour + "\r\n", "storable"},
    {"the same with a bad Expires", "HTTP/1.1 302 Found\r\n" + date + "Expires: -1\r\n\r\n", "not: status"},
    {"the same marked public", "HTTP/1.1 500 Oops\r\nCache-Control: public\r\n\r\n", "storable"},
    {"a heuristically cacheable status without freshness", "HTTP/1.1 404 Not Found\r\n" + date + "\r\n",
     "storable"},
    {"Vary: *", ok + "Vary: *\r\n\r\n", "not: vary-star"},
    {"Vary on a request header", ok + "Vary: Accept-Encoding\r\n\r\n", "storable common: vary"},
    {"Vary with * among others, on two lines", ok + "Vary: Accept-Encoding\r\nVary: User-Agent, *\r\n\r\n",
     "not: vary-star common: vary"},
    {"Set-Cookie", ok + an_hour + "Set-Cookie: id=1\r\n\r\n", "storable common: set-cookie"},
    {"no-cache: stored, revalidated every time", ok + "Cache-Control: no-cache\r\n\r\n", "storable common: no-cache"},
    {"Pragma: no-cache alone", ok + "Pragma: no-cache\r\n\r\n", "storable common: no-cache"},
    {"Pragma: no-cache beside Cache-Control", ok + "Pragma: no-cache\r\n" + an_hour + "\r\n", "storable"},
    {"asked with Authorization", ok + an_hour + "\r\n", "not: authorization", request_at(received, "GET", true)},
    {"asked with Authorization, answered public", ok + "Cache-Control: public, max-age=60\r\n\r\n", "storable",
     request_at(received, "GET", true)},
    {"asked with Authorization, answered s-maxage", ok + "Cache-Control: s-maxage=60\r\n\r\n", "storable",
     request_at(received, "GET", true)},
    {"asked with Authorization, answered must-revalidate", ok + "Cache-Control: must-revalidate\r\n\r\n", "storable",
     request_at(received, "GET", true)},
    {"HEAD", ok + an_hour + "\r\n", "storable", request_at(received, "HEAD")},
    {"POST", ok + an_hour + "\r\n", "not: method", request_at(received, "POST")},
    {"a body over the common limit, by Content-Length", ok + "Content-Length: 1048576\r\n\r\n",
     "storable common: size"},
    {"a body at the limit", ok + "Content-Length: 1000000\r\n\r\n", "storable"},
    {"a body over the limit, as counted", ok + "\r\n", "storable common: size", request_at(), 1048576},
    {"Content-Length before the count", ok + "Content-Length: 22\r\n\r\n", "storable", request_at(), 1048576},
    {"every reason at once",
     "HTTP/1.1 302 Found\r\nCache-Control: no-store, private\r\nVary: *\r\nSet-Cookie: a=b\r\n\r\n",
     "not: method,no-store,private,status,vary-star,authorization common: set-cookie",
     request_at(received, "POST", true)},
    {"both validators", ok + "ETag: \"5b9a-16\"\r\nLast-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n\r\n",
     "storable validators: etag last-modified"},
    {"an unreadable Last-Modified is no validator", ok + "Last-Modified: never\r\n\r\n", "storable"},
    {"no head at all", "hello\r\n\r\n", "unread"},
};

TEST(read_freshness, storage)
{
    for (const storage_case& c : storage_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storage_of(read(c.answer, c.request, c.counted_body)), c.storage);
    }
}

}  // namespace
