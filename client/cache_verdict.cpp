// SPDX-License-Identifier: MIT
// Whether a cache on the way answered from its store, as its headers say.
//
// The rules are tried in order; each names a header, a reader that turns the
// header's last value into a short lower-case token, and the patterns that
// give a verdict for the token. A header that is there but says nothing the
// rule can read (X-Cache: FOO, a Via without a cache code, Age: soon) does
// not decide: the next rule is tried. Headers that carry no cache result are
// common (every proxy adds a Via, tinyproxy's has no code), and a later rule
// may still know, as X-Varnish does behind Varnish's plain Via.
#include "client/answer_head.h"

#include <cstring>

#include "util/util.h"

namespace {

constexpr std::size_t token_size = 64;

struct verdict_pattern {
    const char* pattern;  // lower case; '*' stands for any run of characters
    cache_verdict verdict;
};

// Turns a header value into a token; false when it cannot be read.
using value_reader = bool (*)(const char* value, char* token);

struct verdict_rule {
    const char* header;
    value_reader reader;
    const verdict_pattern* patterns;  // ended by a row with a null pattern
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_word_char(char c)
{
    c = lower(c);
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Copies length characters of text, lowered, into token; false when they do not fit.
bool make_token(const char* text, std::size_t length, char* token)
{
    if (length == 0 || length >= token_size)
        return false;
    for (std::size_t i = 0; i < length; i++)
        token[i] = lower(text[i]);
    token[length] = '\0';
    return true;
}

bool set_token(char* token, const char* text)
{
    bounded_copy(token, text, token_size);
    return true;
}

// Whether all of text fits the pattern.
bool matches(const char* pattern, const char* text)
{
    if (*pattern == '\0')
        return *text == '\0';
    if (*pattern == '*')
        return matches(pattern + 1, text) || (*text != '\0' && matches(pattern, text + 1));
    return *pattern == *text && matches(pattern + 1, text + 1);
}

// Past the quoted string that starts at p (at its '"').
const char* skip_string(const char* p)
{
    for (p++; *p && *p != '"'; p++)
        if (*p == '\\' && p[1])
            p++;
    return *p ? p + 1 : p;
}

// Cache-Status: the last member, the cache nearest to the client. "hit", or
// "fwd=" and the forward reason; a member with neither cannot be read.
bool read_cache_status(const char* value, char* token)
{
    // The last comma outside a quoted string starts the last member.
    const char* member = value;
    for (const char* p = value; *p;) {
        if (*p == '"') {
            p = skip_string(p);
            continue;
        }
        if (*p == ',')
            member = p + 1;
        p++;
    }
    // Its parameters: ";" key ["=" item]; names and items may be quoted
    // strings that hold a ';' or a '='.
    for (const char* p = member; *p;) {
        if (*p != ';') {
            p = *p == '"' ? skip_string(p) : p + 1;
            continue;
        }
        p++;
        while (is_blank(*p))
            p++;
        const char* key = p;
        while (*p && *p != '=' && *p != ';' && !is_blank(*p))
            p++;
        std::size_t key_length = static_cast<std::size_t>(p - key);
        const char* item = *p == '=' ? ++p : nullptr;
        if (item)
            while (*p && *p != ';' && !is_blank(*p))
                p = *p == '"' ? skip_string(p) : p + 1;
        std::size_t item_length = item ? static_cast<std::size_t>(p - item) : 0;
        char name[token_size];
        if (!make_token(key, key_length, name))
            continue;
        // "hit" alone is true; "hit=?0" says it was not one.
        if (strcmp(name, "hit") == 0 && (!item || (item_length == 2 && strncmp(item, "?1", 2) == 0)))
            return set_token(token, "hit");
        if (strcmp(name, "fwd") == 0 && item && item_length + 4 < token_size) {
            memcpy(token, "fwd=", 4);
            return make_token(item, item_length, token + 4);
        }
    }
    return false;
}

// The first word, such as "HIT" of "HIT from 127.0.0.1" or "TCP_MISS".
bool read_first_word(const char* value, char* token)
{
    std::size_t length = 0;
    while (is_word_char(value[length]))
        length++;
    return make_token(value, length, token);
}

// Via: the cache lookup letter of the last element that carries a Traffic
// Server code, such as "M" of "[cMsSfW]". The code is pairs of a letter
// naming a step and the letter of its result; "c" is the cache lookup.
bool read_via_code(const char* value, char* token)
{
    bool found = false;
    for (const char* open = strchr(value, '['); open; open = strchr(open + 1, '[')) {
        for (const char* p = open + 1; p[0] && p[0] != ']' && p[1] && p[1] != ']'; p += 2)
            if (p[0] == 'c') {
                found = make_token(p + 1, 1, token);
                break;
            }
    }
    return found;
}

// X-Varnish: "1" for one request id (a fetch), "2" for two (the request's
// and the cached object's).
bool read_number_count(const char* value, char* token)
{
    int count = 0;
    for (const char* p = value; *p;) {
        if (is_blank(*p)) {
            p++;
            continue;
        }
        if (*p < '0' || *p > '9')
            return false;
        while (*p >= '0' && *p <= '9')
            p++;
        count++;
    }
    if (count < 1 || count > 2)
        return false;
    return set_token(token, count == 1 ? "1" : "2");
}

// Age: "0" or "positive" for a number of seconds.
bool read_age(const char* value, char* token)
{
    bool positive = false;
    const char* p = value;
    for (; *p >= '0' && *p <= '9'; p++)
        positive = positive || *p != '0';
    if (p == value || *p)
        return false;
    return set_token(token, positive ? "positive" : "0");
}

const verdict_pattern cache_status_patterns[] = {
    {"hit", cache_verdict::hit},
    {"fwd=stale", cache_verdict::stale},
    {"fwd=*", cache_verdict::miss},
    {nullptr, cache_verdict::unknown},
};

// TCP_HIT, TCP_MEM_HIT and the like count as hits; TCP_MISS and
// TCP_REFRESH_MISS as misses, as those who send them mean them.
const verdict_pattern cache_word_patterns[] = {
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
    {nullptr, cache_verdict::unknown},
};

// H fresh hit, R fresh in memory, S stale, M miss, A not acceptable.
const verdict_pattern via_patterns[] = {
    {"h", cache_verdict::hit},
    {"r", cache_verdict::hit},
    {"s", cache_verdict::stale},
    {"m", cache_verdict::miss},
    {"a", cache_verdict::miss},
    {nullptr, cache_verdict::unknown},
};

const verdict_pattern varnish_patterns[] = {
    {"2", cache_verdict::hit},
    {"1", cache_verdict::miss},
    {nullptr, cache_verdict::unknown},
};

// Age 0 comes on fresh hits too, so only a positive age tells.
const verdict_pattern age_patterns[] = {
    {"positive", cache_verdict::hit},
    {nullptr, cache_verdict::unknown},
};

const verdict_rule verdict_rules[] = {
    {"Cache-Status", read_cache_status, cache_status_patterns},
    {"X-Cache", read_first_word, cache_word_patterns},
    {"X-Cache-Status", read_first_word, cache_word_patterns},
    {"CF-Cache-Status", read_first_word, cache_word_patterns},
    {"Via", read_via_code, via_patterns},
    {"X-Varnish", read_number_count, varnish_patterns},
    {"Age", read_age, age_patterns},
};

}  // namespace

cache_reading read_cache_verdict(const answer_head& head)
{
    char value[answer_head_bound];
    for (const verdict_rule& rule : verdict_rules) {
        char token[token_size];
        if (!find_last_field(head, rule.header, value, sizeof value) || !rule.reader(value, token))
            continue;
        for (const verdict_pattern* row = rule.patterns; row->pattern; row++)
            if (matches(row->pattern, token))
                return {row->verdict, rule.header};
    }
    return {};
}

const char* cache_verdict_text(cache_verdict verdict)
{
    switch (verdict) {
    case cache_verdict::hit:
        return "hit";
    case cache_verdict::miss:
        return "miss";
    case cache_verdict::stale:
        return "stale";
    case cache_verdict::unknown:
        break;
    }
    return "unknown";
}
