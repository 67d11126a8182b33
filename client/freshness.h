// SPDX-License-Identifier: MIT
// What an answer's head says about caching it, read as a shared cache reads
// it (RFC 9111): how long it stays fresh and where that came from, how old it
// was when it came, what is left of its freshness, whether a shared cache may
// store it and every reason it may not, what commonly stops real caches even
// where storing is allowed, and the validators it can be revalidated with.
#pragma once

#include <climits>
#include <cstddef>

#include "client/answer_head.h"

// A count of seconds that the head does not give.
constexpr long long no_seconds = LLONG_MIN;

// The part of the interval since Last-Modified that a cache may take as the
// lifetime of an answer without an explicit one: the fraction RFC 9111
// suggests. Real caches differ (some take other fractions, a floor or a cap,
// some no heuristic at all); this is the reading, not a prediction.
constexpr int heuristic_percent = 10;
// Above this body size a common cache refuses to store by default: 1,000,000
// bytes is Apache httpd's default largest object for its disk cache
// (CacheMaxFileSize), the smallest such default among the common caches.
constexpr long long common_object_limit = 1000000;

enum class lifetime_source { none, s_maxage, max_age, expires, heuristic };

// Why RFC 9111 forbids a shared cache to store the answer (or, for vary-star,
// ever to reuse it). Bits of freshness_reading::reasons, in the order their
// words are listed.
enum storage_reason : unsigned {
    reason_method = 1u << 0,         // "method": the request was neither GET nor HEAD
    reason_no_store = 1u << 1,       // "no-store": Cache-Control: no-store
    reason_private = 1u << 2,        // "private": Cache-Control: private, for every field
    reason_status = 1u << 3,         // "status": needs explicit freshness or public, and has neither
    reason_vary_star = 1u << 4,      // "vary-star": Vary: *, which no later request matches
    reason_authorization = 1u << 5,  // "authorization": asked with it; no public, s-maxage, must-revalidate
};

// What commonly stops a real cache although RFC 9111 lets it store the
// answer. Bits of freshness_reading::common_reasons.
enum common_reason : unsigned {
    common_set_cookie = 1u << 0,      // "set-cookie": the answer sets a cookie
    common_no_cache = 1u << 1,        // "no-cache": revalidated before every use (also a Pragma: no-cache alone)
    common_private_fields = 1u << 2,  // "private-fields": private="...", often taken for private as a whole
    common_vary = 1u << 3,            // "vary": Vary on request headers: one copy per variant, or none
    common_size = 1u << 4,            // "size": a body over common_object_limit
};

// Fields whose value could not be read; each is read conservatively. Bits of
// freshness_reading::malformed.
enum malformed_field : unsigned {
    malformed_s_maxage = 1u << 0,       // "s-maxage": lifetime 0, stale at once
    malformed_max_age = 1u << 1,        // "max-age": lifetime 0, stale at once
    malformed_expires = 1u << 2,        // "expires": already expired (lifetime 0) where it counts
    malformed_date = 1u << 3,           // "date": the receipt stands for the answer's date
    malformed_age = 1u << 4,            // "age": left out of the age
    malformed_last_modified = 1u << 5,  // "last-modified": no heuristic, no If-Modified-Since
};

// What the request was, for the reading of its answer.
struct freshness_request {
    const char* method = "GET";
    bool authorization = false;  // it carried an Authorization header
    long long sent_s = 0;        // when it went out, whole seconds since the epoch
    long long received_s = 0;    // when its answer began to come
};

// One answer's reading. All times in whole seconds.
struct freshness_reading {
    bool read = false;  // false: no status line, nothing else is set
    long long lifetime_s = no_seconds;
    lifetime_source source = lifetime_source::none;
    long long age_header_s = no_seconds;    // Age as the answer gives it
    long long apparent_age_s = no_seconds;  // the receipt less Date, at least 0; none without a readable Date
    // The age on arrival (RFC 9111's corrected initial age): the larger of
    // the apparent age and Age plus the time from request to answer.
    long long age_s = 0;
    long long clock_skew_s = no_seconds;  // Date plus Age less the receipt: how far the sender's clock runs ahead
    long long left_s = no_seconds;        // lifetime less age; below 0: stale; none without a lifetime
    bool storable = false;                // by a shared cache: no reasons
    unsigned reasons = 0;                 // storage_reason bits
    unsigned common_reasons = 0;          // common_reason bits
    unsigned malformed = 0;               // malformed_field bits
    bool etag = false;                    // an ETag to send in If-None-Match
    bool last_modified = false;           // a readable Last-Modified to send in If-Modified-Since
    long long body_bytes = -1;            // Content-Length, else as counted; -1: not known
};

// The reading of head (its final head as fed so far), the answer to request;
// counted_body is the body's bytes as received (-1: not known), which a
// readable Content-Length overrides. A head without a status line reads as
// nothing (read false).
freshness_reading read_freshness(const answer_head& head, const freshness_request& request, long long counted_body);

// Seconds since the epoch for an HTTP date in any of its three forms (RFC
// 9110: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994"), with any four-digit year; a two-digit year is
// the latest with those digits that is not more than 50 years after the year
// of reference_s (epoch seconds). Names of days and months in any case, a day
// of one digit too. False for anything else: a day past its month's end, a
// field out of range, text before or after the date, a two-digit year when
// reference_s lies too far off to have a calendar year.
bool read_http_date(const char* text, long long reference_s, long long* seconds);

// The words of the JSON lines and the man page.
const char* lifetime_source_word(lifetime_source source);
// The word of one bit of reasons, common_reasons or malformed; "" for none.
const char* storage_reason_word(unsigned bit);
const char* common_reason_word(unsigned bit);
const char* malformed_field_word(unsigned bit);
