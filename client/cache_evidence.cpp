// SPDX-License-Identifier: MIT
// The readers of the cache headers. Each header's field lines are one list
// in order, and each member gives at most one reading; a member that says
// nothing readable (X-Cache: FOO, Via without a code) gives none. Nothing is
// copied into small fixed buffers, so a member reads the same however long
// its words, reasons or names are.
#include "client/cache_evidence.h"

#include <cstring>

namespace {

// One value store per exchange, for all the headers together: the values
// never hold more than the head they come from.
char values[answer_head_bound];

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_word_char(char c)
{
    c = lower(c);
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_letter(char c)
{
    c = lower(c);
    return c >= 'a' && c <= 'z';
}

// Whether span is text (lower case), in any case.
bool span_is(text_span span, const char* text)
{
    std::size_t length = strlen(text);
    if (span.length != length)
        return false;
    for (std::size_t i = 0; i < length; i++)
        if (lower(span.text[i]) != text[i])
            return false;
    return true;
}

bool span_begins(text_span span, const char* text)
{
    std::size_t length = strlen(text);
    return span.length >= length && span_is({span.text, length}, text);
}

bool span_contains(text_span span, const char* text)
{
    std::size_t length = strlen(text);
    for (std::size_t i = 0; i + length <= span.length; i++)
        if (span_is({span.text + i, length}, text))
            return true;
    return false;
}

text_span trimmed(const char* start, const char* end)
{
    while (start < end && is_blank(*start))
        start++;
    while (end > start && is_blank(end[-1]))
        end--;
    return {start, static_cast<std::size_t>(end - start)};
}

// Past the quoted string that starts at p (at its '"'), not beyond end.
const char* skip_string(const char* p, const char* end)
{
    for (p++; p < end && *p != '"'; p++)
        if (*p == '\\' && p + 1 < end)
            p++;
    return p < end ? p + 1 : end;
}

// Past the comment that starts at p (at its '('), nested ones included.
const char* skip_comment(const char* p, const char* end)
{
    int depth = 0;
    for (; p < end; p++) {
        if (*p == '\\' && p + 1 < end)
            p++;
        else if (*p == '(')
            depth++;
        else if (*p == ')' && --depth == 0)
            return p + 1;
    }
    return end;
}

// The member of a comma-separated list that starts at p: up to the next
// comma outside quoted strings (and, for Via, comments), or end.
const char* member_end(const char* p, const char* end, bool comments)
{
    while (p < end && *p != ',') {
        if (*p == '"')
            p = skip_string(p, end);
        else if (comments && *p == '(')
            p = skip_comment(p, end);
        else
            p++;
    }
    return p;
}

// --- Via ----------------------------------------------------------------------

// A host[:port] or [address]:port without the port and the brackets.
text_span host_part(text_span text)
{
    if (text.length == 0)
        return text;
    if (text.text[0] == '[') {
        const char* close = static_cast<const char*>(memchr(text.text, ']', text.length));
        std::size_t inside = close ? static_cast<std::size_t>(close - text.text) - 1 : text.length - 1;
        return {text.text + 1, inside};
    }
    const char* colon = static_cast<const char*>(memchr(text.text, ':', text.length));
    // A second colon makes it an IPv6 address without brackets: no port to take off.
    if (colon && !memchr(colon + 1, ':', text.length - static_cast<std::size_t>(colon + 1 - text.text)))
        return {text.text, static_cast<std::size_t>(colon - text.text)};
    return text;
}

// The cache lookup letter of a Traffic Server code such as "[cMsSfW]",
// which is pairs of a letter naming a step and the letter of its result;
// "c" is the cache lookup. A bracket that holds anything but letters, blanks
// and ':' (an IPv6 address) is no code.
cache_verdict traffic_server_code(const char* open, const char* end)
{
    const char* close = static_cast<const char*>(memchr(open, ']', static_cast<std::size_t>(end - open)));
    if (!close)
        return cache_verdict::unknown;
    for (const char* p = open + 1; p < close; p++)
        if (!is_letter(*p) && !is_blank(*p) && *p != ':')
            return cache_verdict::unknown;
    for (const char* p = open + 1; p + 1 < close; p += 2) {
        if (p[0] != 'c')
            continue;
        // H fresh hit, R fresh in memory, S stale, M miss, A not acceptable;
        // a blank: no lookup was made.
        switch (p[1]) {
        case 'H':
        case 'R': return cache_verdict::hit;
        case 'S': return cache_verdict::stale;
        case 'M':
        case 'A': return cache_verdict::miss;
        default: return cache_verdict::unknown;
        }
    }
    return cache_verdict::unknown;
}

// The product a Via comment names first, as in "(ApacheTrafficServer/9.2.9 [cMsSfW])".
via_product comment_product(text_span comment)
{
    const char* p = comment.text + 1;
    const char* end = comment.text + comment.length;
    while (p < end && is_blank(*p))
        p++;
    const char* start = p;
    while (p < end && *p != '/' && *p != ')' && !is_blank(*p))
        p++;
    text_span name = {start, static_cast<std::size_t>(p - start)};
    if (span_is(name, "apachetrafficserver") || span_is(name, "trafficserver") || span_is(name, "traffic-server"))
        return via_product::traffic_server;
    if (span_is(name, "varnish"))
        return via_product::varnish;
    return via_product::other;
}

void add_reading(head_evidence* e, int first_of_header, header_reading reading);

// One element: received-protocol, received-by, an optional comment. A Traffic
// Server code counts only inside the comment of a Traffic Server element.
void read_via_element(head_evidence* e, int first_of_header, const char* p, const char* end)
{
    while (p < end && is_blank(*p))
        p++;
    while (p < end && !is_blank(*p))
        p++;  // the protocol
    while (p < end && is_blank(*p))
        p++;
    const char* by = p;
    if (p < end && *p == '[') {
        const char* close = static_cast<const char*>(memchr(p, ']', static_cast<std::size_t>(end - p)));
        p = close ? close + 1 : end;
    }
    while (p < end && !is_blank(*p) && *p != '(')
        p++;
    text_span received_by = {by, static_cast<std::size_t>(p - by)};
    text_span comment;
    while (p < end && is_blank(*p))
        p++;
    if (p < end && *p == '(')
        comment = {p, static_cast<std::size_t>(skip_comment(p, end) - p)};

    if (e->hop_count == via_hop_limit) {
        // The nearest hops matter most: the farthest one goes, and its
        // reading with it (at most one, the first: each element gives one,
        // in hop order), which would otherwise keep its name at no hop.
        memmove(e->hops, e->hops + 1, sizeof e->hops - sizeof e->hops[0]);
        if (e->reading_count > first_of_header && e->readings[first_of_header].hop == 0) {
            memmove(e->readings + first_of_header, e->readings + first_of_header + 1,
                    sizeof e->readings[0] * static_cast<std::size_t>(e->reading_count - first_of_header - 1));
            e->reading_count--;
        }
        for (int i = first_of_header; i < e->reading_count; i++)
            e->readings[i].hop--;
        e->hop_count--;
    }
    via_hop& hop = e->hops[e->hop_count];
    hop = via_hop();
    hop.host = host_part(received_by);
    hop.names_host = received_by.length > 0 && (by[0] == '[' || memchr(hop.host.text, '.', hop.host.length) ||
                                                memchr(hop.host.text, ':', hop.host.length));
    if (comment.length > 0)
        hop.product = comment_product(comment);
    else if (span_is(received_by, "varnish"))
        hop.product = via_product::varnish;
    int index = e->hop_count++;
    if (hop.product != via_product::traffic_server)
        return;
    const char* open = static_cast<const char*>(memchr(comment.text, '[', comment.length));
    cache_verdict code = open ? traffic_server_code(open, comment.text + comment.length) : cache_verdict::unknown;
    if (code != cache_verdict::unknown)
        add_reading(e, first_of_header, {code, cache_header::via, hop.host, index});
}

// A Via line that cannot be read is still a hop, and one whose name is not
// known, so that a hop behind it is never taken for the nearest.
void add_unreadable_hop(head_evidence* e, int first_of_header)
{
    static const char nothing[] = "";
    read_via_element(e, first_of_header, nothing, nothing);
    e->hops[e->hop_count - 1].names_host = true;
}

// --- the members of the other headers ------------------------------------------

struct word_pattern {
    const char* pattern;  // lower case; "*word*" matches any word that holds word
    cache_verdict verdict;
};

// TCP_HIT, TCP_MEM_HIT and the like count as hits; TCP_MISS and
// TCP_REFRESH_MISS as misses, as those who send them mean them.
const word_pattern cache_words[] = {
    {"*hit*", cache_verdict::hit},
    {"stale", cache_verdict::stale},
    {"expired", cache_verdict::stale},
    {"updating", cache_verdict::stale},
    {"revalidated", cache_verdict::stale},
    {"miss", cache_verdict::miss},
    {"bypass", cache_verdict::miss},
    {"pass", cache_verdict::miss},
    {"dynamic", cache_verdict::miss},
    {"*miss*", cache_verdict::miss},
};

bool word_matches(const char* pattern, text_span word)
{
    std::size_t length = strlen(pattern);
    if (pattern[0] == '*' && pattern[length - 1] == '*') {
        char inner[32];
        memcpy(inner, pattern + 1, length - 2);
        inner[length - 2] = '\0';
        return span_contains(word, inner);
    }
    return span_is(word, pattern);
}

// "HIT", "TCP_MEM_HIT from a23-1", "MISS from 127.0.0.1": the first word,
// and the name after "from".
void read_word_member(head_evidence* e, int first_of_header, cache_header header, text_span member)
{
    const char* p = member.text;
    const char* end = member.text + member.length;
    while (p < end && is_word_char(*p))
        p++;
    text_span word = {member.text, static_cast<std::size_t>(p - member.text)};
    header_reading reading;
    reading.header = header;
    for (const word_pattern& row : cache_words)
        if (word.length > 0 && word_matches(row.pattern, word)) {
            reading.verdict = row.verdict;
            break;
        }
    if (reading.verdict == cache_verdict::unknown)
        return;
    while (p < end && is_blank(*p))
        p++;
    if (span_begins({p, static_cast<std::size_t>(end - p)}, "from ") ||
        span_begins({p, static_cast<std::size_t>(end - p)}, "from\t")) {
        p += 4;
        while (p < end && is_blank(*p))
            p++;
        const char* start = p;
        while (p < end && !is_blank(*p))
            p++;
        reading.name = {start, static_cast<std::size_t>(p - start)};
    }
    add_reading(e, first_of_header, reading);
}

// Cache-Status (RFC 9211): NAME *( ";" key [ "=" item ] ). "hit" is a hit
// ("hit=?0" says it was not one), "fwd=stale" stale, any other forward
// reason a miss; the first of them decides, and an empty reason is none.
void read_cache_status_member(head_evidence* e, int first_of_header, text_span member)
{
    const char* p = member.text;
    const char* end = member.text + member.length;
    header_reading reading;
    reading.header = cache_header::cache_status;
    if (p < end && *p == '"') {
        const char* close = skip_string(p, end);
        reading.name = {p + 1, static_cast<std::size_t>(close - p) - (close > p + 1 && close[-1] == '"' ? 2 : 1)};
        p = close;
    } else {
        const char* start = p;
        while (p < end && *p != ';' && !is_blank(*p))
            p++;
        reading.name = {start, static_cast<std::size_t>(p - start)};
    }
    while (p < end) {
        if (*p != ';') {
            p = *p == '"' ? skip_string(p, end) : p + 1;
            continue;
        }
        p++;
        while (p < end && is_blank(*p))
            p++;
        const char* key = p;
        while (p < end && *p != '=' && *p != ';' && !is_blank(*p))
            p++;
        text_span name = {key, static_cast<std::size_t>(p - key)};
        const char* item = p < end && *p == '=' ? ++p : nullptr;
        if (item)
            while (p < end && *p != ';' && !is_blank(*p))
                p = *p == '"' ? skip_string(p, end) : p + 1;
        text_span value = {item, item ? static_cast<std::size_t>(p - item) : 0};
        if (span_is(name, "hit") && (!item || span_is(value, "?1"))) {
            reading.verdict = cache_verdict::hit;
            break;
        }
        if (span_is(name, "fwd") && value.length > 0) {
            reading.verdict = span_is(value, "stale") ? cache_verdict::stale : cache_verdict::miss;
            break;
        }
    }
    if (reading.verdict != cache_verdict::unknown)
        add_reading(e, first_of_header, reading);
}

// X-Varnish: one request id for a fetch, two (the request's and the cached
// object's) for a hit. Each Varnish sets it anew, so it is the nearest
// Varnish's; it is placed later.
void read_varnish_ids(head_evidence* e, int first_of_header, text_span value)
{
    int count = 0;
    for (const char* p = value.text; p < value.text + value.length;) {
        if (is_blank(*p)) {
            p++;
            continue;
        }
        if (*p < '0' || *p > '9')
            return;
        while (p < value.text + value.length && *p >= '0' && *p <= '9')
            p++;
        count++;
    }
    if (count == 1 || count == 2)
        add_reading(e, first_of_header,
                    {count == 2 ? cache_verdict::hit : cache_verdict::miss, cache_header::x_varnish, {}, -1});
}

bool positive_age(text_span value)
{
    bool positive = false;
    std::size_t i = 0;
    for (; i < value.length && value.text[i] >= '0' && value.text[i] <= '9'; i++)
        positive = positive || value.text[i] != '0';
    return i > 0 && i == value.length && positive;
}

// Adds reading to the readings of the header being read (those from
// first_of_header on), dropping its farthest one when it has its fill.
void add_reading(head_evidence* e, int first_of_header, header_reading reading)
{
    if (e->reading_count - first_of_header == readings_per_header) {
        memmove(e->readings + first_of_header, e->readings + first_of_header + 1,
                sizeof e->readings[0] * (readings_per_header - 1));
        e->reading_count--;
    }
    e->readings[e->reading_count++] = reading;
}

}  // namespace

void gather_head_evidence(const answer_head& head, head_evidence* e)
{
    *e = head_evidence();
    std::size_t used = 0;
    for (int h = 0; h <= static_cast<int>(cache_header::age); h++) {
        cache_header header = static_cast<cache_header>(h);
        int first_of_header = e->reading_count;
        std::size_t position = 0, length = 0;
        text_span last_value;
        bool last_readable = false;
        while (next_field_value(head, cache_header_name(header), &position, values + used, sizeof values - used,
                                &length)) {
            text_span value = {values + used, length};
            used += length;
            last_value = value;
            last_readable = !memchr(value.text, '\0', value.length);
            if (!last_readable) {
                if (header == cache_header::via)
                    add_unreadable_hop(e, first_of_header);
                continue;
            }
            if (header == cache_header::x_varnish || header == cache_header::age)
                continue;  // single values: the last line counts
            const char* end = value.text + value.length;
            for (const char* p = value.text; p <= end; p++) {
                const char* stop = member_end(p, end, header == cache_header::via);
                text_span member = trimmed(p, stop);
                if (header == cache_header::via && member.length > 0)
                    read_via_element(e, first_of_header, member.text, member.text + member.length);
                else if (header == cache_header::cache_status && member.length > 0)
                    read_cache_status_member(e, first_of_header, member);
                else if (member.length > 0)
                    read_word_member(e, first_of_header, header, member);
                p = stop;
            }
        }
        if (header == cache_header::x_varnish && last_readable)
            read_varnish_ids(e, first_of_header, last_value);
        if (header == cache_header::age && last_readable)
            e->positive_age = positive_age(last_value);
    }
}

const char* cache_header_name(cache_header header)
{
    switch (header) {
    case cache_header::cache_status: return "Cache-Status";
    case cache_header::x_cache: return "X-Cache";
    case cache_header::x_cache_status: return "X-Cache-Status";
    case cache_header::cf_cache_status: return "CF-Cache-Status";
    case cache_header::via: return "Via";
    case cache_header::x_varnish: return "X-Varnish";
    case cache_header::age: break;
    }
    return "Age";
}

bool same_host(text_span a, text_span b)
{
    a = host_part(a);
    b = host_part(b);
    if (a.length == 0 || a.length != b.length)
        return false;
    for (std::size_t i = 0; i < a.length; i++)
        if (lower(a.text[i]) != lower(b.text[i]))
            return false;
    return true;
}
