// SPDX-License-Identifier: MIT
// Reading an answer's head for freshness and storability as a shared cache
// does (RFC 9111, sections 3 and 4.2), and what commonly stops real caches
// beside that.
//
// Where a value cannot be read, the reading takes the safe side, as RFC 9111
// asks: a bad max-age or s-maxage is a lifetime of 0, a bad Expires an answer
// already expired, a bad Date the receipt's time; a bad Age is left out and a
// bad Last-Modified gives no heuristic. Of a directive or field given twice
// the first counts, as the RFC allows; but two Age lines are one list, as
// "5, 6" on one line is (RFC 9110 5.3), and a list is no Age.
#include "client/freshness.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

// Any field of a head fits whole, so no value is ever read cut short.
char value[answer_head_bound];

// RFC 9111 1.2.2: a delta-seconds too large to hold counts as 2^31.
constexpr long long delta_seconds_ceiling = 2147483648LL;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// delta-seconds: one or more digits and nothing else.
bool read_delta_seconds(const char* text, long long* seconds)
{
    if (!isdigit(static_cast<unsigned char>(*text)))
        return false;
    long long v = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); text++)
        v = v < delta_seconds_ceiling ? v * 10 + (*text - '0') : v;
    if (*text != '\0')
        return false;
    *seconds = v < delta_seconds_ceiling ? v : delta_seconds_ceiling;
    return true;
}

// The first field named name, trimmed, into value; false when there is none.
bool first_field(const answer_head& head, const char* name)
{
    std::size_t position = 0, length = 0;
    return next_field_value(head, name, &position, value, sizeof value, &length);
}

// What the Cache-Control lines say. Of a directive given twice the first counts.
struct cache_control {
    bool no_store = false;
    bool private_whole = false;
    bool private_fields = false;
    bool no_cache = false;
    bool is_public = false;
    bool must_revalidate = false;  // must-revalidate or proxy-revalidate
    bool has_s_maxage = false, s_maxage_ok = false;
    long long s_maxage = 0;
    bool has_max_age = false, max_age_ok = false;
    long long max_age = 0;
};

// Room for a directive's argument: far more than any number a cache reads.
constexpr std::size_t argument_size = 64;

struct directive {
    const char* name;
    std::size_t name_length;
    bool has_argument;
    char argument[argument_size];  // unquoted; cut arguments are marked too_long
    bool too_long;
};

bool named(const directive& d, const char* name)
{
    return d.name_length == strlen(name) && strncasecmp(d.name, name, d.name_length) == 0;
}

// The next directive of a Cache-Control value from *p on, and *p past it:
// a name, and after '=' a token or a quoted string. False at the end.
bool next_directive(const char** p, directive* d)
{
    const char* at = *p;
    while (*at == ',' || is_blank(*at))
        at++;
    if (*at == '\0')
        return false;
    d->name = at;
    while (*at != '\0' && *at != ',' && *at != '=' && !is_blank(*at))
        at++;
    d->name_length = static_cast<std::size_t>(at - d->name);
    d->has_argument = false;
    d->too_long = false;
    d->argument[0] = '\0';
    while (is_blank(*at))
        at++;
    if (*at == '=') {
        d->has_argument = true;
        at++;
        while (is_blank(*at))
            at++;
        std::size_t used = 0;
        auto keep = [&](char c) {
            if (used + 1 < argument_size)
                d->argument[used++] = c;
            else
                d->too_long = true;
        };
        if (*at == '"') {
            for (at++; *at != '\0' && *at != '"'; at++) {
                if (*at == '\\' && at[1] != '\0')
                    at++;
                keep(*at);
            }
            if (*at == '"')
                at++;
        } else {
            for (; *at != '\0' && *at != ',' && !is_blank(*at); at++)
                keep(*at);
        }
        d->argument[used] = '\0';
    }
    // Whatever else stands before the next comma belongs to no directive.
    while (*at != '\0' && *at != ',')
        at++;
    *p = at;
    return true;
}

// One delta-seconds directive, the first of its name only.
void take_seconds(const directive& d, bool* has, bool* ok, long long* seconds)
{
    if (*has)
        return;
    *has = true;
    *ok = d.has_argument && !d.too_long && read_delta_seconds(d.argument, seconds);
}

cache_control read_cache_control(const answer_head& head)
{
    cache_control cc;
    std::size_t position = 0, length = 0;
    directive d;
    while (next_field_value(head, "Cache-Control", &position, value, sizeof value, &length)) {
        const char* p = value;
        while (next_directive(&p, &d)) {
            if (named(d, "no-store"))
                cc.no_store = true;
            else if (named(d, "private"))
                (d.has_argument ? cc.private_fields : cc.private_whole) = true;
            else if (named(d, "no-cache"))
                cc.no_cache = true;
            else if (named(d, "public"))
                cc.is_public = true;
            else if (named(d, "must-revalidate") || named(d, "proxy-revalidate"))
                cc.must_revalidate = true;
            else if (named(d, "s-maxage"))
                take_seconds(d, &cc.has_s_maxage, &cc.s_maxage_ok, &cc.s_maxage);
            else if (named(d, "max-age"))
                take_seconds(d, &cc.has_max_age, &cc.max_age_ok, &cc.max_age);
        }
    }
    return cc;
}

// Whether member (any case) is among the members of every line of the list
// field name; *others, when given, whether any other member is.
bool list_has(const answer_head& head, const char* name, const char* member, bool* others)
{
    bool found = false;
    std::size_t position = 0, length = 0;
    while (next_field_value(head, name, &position, value, sizeof value, &length)) {
        for (const char* at = value; *at != '\0';) {
            while (*at == ',' || is_blank(*at))
                at++;
            const char* start = at;
            while (*at != '\0' && *at != ',')
                at++;
            std::size_t n = static_cast<std::size_t>(at - start);
            while (n > 0 && is_blank(start[n - 1]))
                n--;
            if (n == 0)
                continue;
            if (n == strlen(member) && strncasecmp(start, member, n) == 0)
                found = true;
            else if (others)
                *others = true;
        }
    }
    return found;
}

// RFC 9110 15.1: the statuses a cache may store with a heuristic lifetime.
bool heuristically_cacheable(int status)
{
    static const int statuses[] = {200, 203, 204, 206, 300, 301, 308, 404, 405, 410, 414, 501};
    for (int cacheable : statuses)
        if (status == cacheable)
            return true;
    return false;
}


// A date field, first of its name: false when absent; *bad when present but unreadable.
bool read_date_field(const answer_head& head, const char* name, long long reference_s, long long* seconds, bool* bad)
{
    *bad = false;
    if (!first_field(head, name))
        return false;
    if (read_http_date(value, reference_s, seconds))
        return true;
    *bad = true;
    return false;
}

}  // namespace

freshness_reading read_freshness(const answer_head& head, const freshness_request& request, long long counted_body)
{
    freshness_reading r;
    int status = read_answer_status(head);
    if (status == no_status)
        return r;
    r.read = true;
    long long received = request.received_s;
    cache_control cc = read_cache_control(head);
    bool bad = false;

    long long date = received;
    bool date_ok = read_date_field(head, "Date", received, &date, &bad);
    if (bad)
        r.malformed |= malformed_date;
    if (!date_ok)
        date = received;  // RFC 9110 6.6.1: the receipt stands in for a missing Date
    long long expires = 0;
    bool expires_ok = read_date_field(head, "Expires", received, &expires, &bad);
    bool expires_bad = bad;
    if (bad)
        r.malformed |= malformed_expires;
    long long modified = 0;
    bool modified_ok = read_date_field(head, "Last-Modified", received, &modified, &bad);
    if (bad)
        r.malformed |= malformed_last_modified;
    r.last_modified = modified_ok;
    r.etag = first_field(head, "ETag") && value[0] != '\0';

    if (cc.has_s_maxage && !cc.s_maxage_ok)
        r.malformed |= malformed_s_maxage;
    if (cc.has_max_age && !cc.max_age_ok)
        r.malformed |= malformed_max_age;
    // RFC 9111 4.2.1: s-maxage, else max-age, else Expires less Date, else
    // (RFC 9111 4.2.2) a heuristic, only where the status allows one.
    bool explicit_lifetime = true;
    if (cc.has_s_maxage) {
        r.source = lifetime_source::s_maxage;
        r.lifetime_s = cc.s_maxage_ok ? cc.s_maxage : 0;
        explicit_lifetime = cc.s_maxage_ok;
    } else if (cc.has_max_age) {
        r.source = lifetime_source::max_age;
        r.lifetime_s = cc.max_age_ok ? cc.max_age : 0;
        explicit_lifetime = cc.max_age_ok;
    } else if (expires_ok || expires_bad) {
        r.source = lifetime_source::expires;
        r.lifetime_s = expires_ok && expires > date ? expires - date : 0;
        explicit_lifetime = expires_ok;
    } else {
        explicit_lifetime = false;
        if (modified_ok && (heuristically_cacheable(status) || cc.is_public)) {
            r.source = lifetime_source::heuristic;
            r.lifetime_s = date > modified ? (date - modified) * heuristic_percent / 100 : 0;
        }
    }

    // RFC 9111 4.2.3, with now the receipt: nothing has been resident yet.
    std::size_t age_position = 0, age_length = 0;
    if (next_field_value(head, "Age", &age_position, value, sizeof value, &age_length)) {
        long long age = 0;
        if (read_delta_seconds(value, &age) &&
            !next_field_value(head, "Age", &age_position, value, sizeof value, &age_length))
            r.age_header_s = age;
        else
            r.malformed |= malformed_age;
    }
    long long age_value = r.age_header_s == no_seconds ? 0 : r.age_header_s;
    long long apparent = received > date ? received - date : 0;
    long long delay = received > request.sent_s ? received - request.sent_s : 0;
    if (date_ok) {
        r.apparent_age_s = apparent;
        r.clock_skew_s = date + age_value - received;
    }
    r.age_s = apparent > age_value + delay ? apparent : age_value + delay;
    if (r.lifetime_s != no_seconds)
        r.left_s = r.lifetime_s - r.age_s;

    // RFC 9111 3 (and 3.5, 4.1): what forbids a shared cache to store it.
    if (strcmp(request.method, "GET") != 0 && strcmp(request.method, "HEAD") != 0)
        r.reasons |= reason_method;
    if (cc.no_store)
        r.reasons |= reason_no_store;
    if (cc.private_whole)
        r.reasons |= reason_private;
    if (!heuristically_cacheable(status) && !explicit_lifetime && !cc.is_public)
        r.reasons |= reason_status;
    bool vary = false;
    if (list_has(head, "Vary", "*", &vary))
        r.reasons |= reason_vary_star;
    if (request.authorization && !cc.is_public && !cc.has_s_maxage && !cc.must_revalidate)
        r.reasons |= reason_authorization;
    r.storable = r.reasons == 0;

    // What commonly stops a real cache all the same.
    if (first_field(head, "Set-Cookie"))
        r.common_reasons |= common_set_cookie;
    // RFC 9111 5.4 gives a Pragma in an answer no meaning, but caches still
    // take Pragma: no-cache for Cache-Control: no-cache where there is none.
    bool pragma_no_cache = list_has(head, "Pragma", "no-cache", nullptr);
    if (cc.no_cache || (pragma_no_cache && !first_field(head, "Cache-Control")))
        r.common_reasons |= common_no_cache;
    if (cc.private_fields)
        r.common_reasons |= common_private_fields;
    if (vary)
        r.common_reasons |= common_vary;
    long long length = 0;
    r.body_bytes = first_field(head, "Content-Length") && read_delta_seconds(value, &length) ? length : counted_body;
    if (r.body_bytes > common_object_limit)
        r.common_reasons |= common_size;
    return r;
}

const char* lifetime_source_word(lifetime_source source)
{
    switch (source) {
    case lifetime_source::s_maxage: return "s-maxage";
    case lifetime_source::max_age: return "max-age";
    case lifetime_source::expires: return "expires";
    case lifetime_source::heuristic: return "heuristic";
    case lifetime_source::none: break;
    }
    return "none";
}

const char* storage_reason_word(unsigned bit)
{
    switch (bit) {
    case reason_method: return "method";
    case reason_no_store: return "no-store";
    case reason_private: return "private";
    case reason_status: return "status";
    case reason_vary_star: return "vary-star";
    case reason_authorization: return "authorization";
    default: return "";
    }
}

const char* common_reason_word(unsigned bit)
{
    switch (bit) {
    case common_set_cookie: return "set-cookie";
    case common_no_cache: return "no-cache";
    case common_private_fields: return "private-fields";
    case common_vary: return "vary";
    case common_size: return "size";
    default: return "";
    }
}

const char* malformed_field_word(unsigned bit)
{
    switch (bit) {
    case malformed_s_maxage: return "s-maxage";
    case malformed_max_age: return "max-age";
    case malformed_expires: return "expires";
    case malformed_date: return "date";
    case malformed_age: return "age";
    case malformed_last_modified: return "last-modified";
    default: return "";
    }
}
