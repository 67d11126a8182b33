// SPDX-License-Identifier: MIT
// --cache-check: a fixed sequence of requests through the proxy that tells
// whether it keeps the answer, and if not why; whether it honours the two
// reload headers; and who answers a revalidation. cache_check.cpp runs the
// steps, cache_conclusions.cpp draws the conclusions from what they showed,
// cache_check_report.cpp writes both.
#pragma once

#include <cstddef>
#include <cstdio>

#include "client/client.h"

enum check_step_kind {
    step_plain,              // 1: a plain fetch
    step_again,              // 2: the same again: was it stored?
    step_pragma,             // 3: Pragma: no-cache, the design's reload
    step_cache_control,      // 4: Cache-Control: no-cache
    step_if_modified_since,  // 5: If-Modified-Since: the first answer's Last-Modified
    step_if_none_match,      // 6: If-None-Match: the first answer's ETag
    check_step_count
};

// Room for a step's own header line: a validator longer than this is not sent.
constexpr std::size_t step_header_size = 1024;

// What one step asked and what its answer showed.
struct check_step {
    bool made = false;                   // false: skipped, or the check ended before it
    bool skipped = false;                // the first answer gave no validator for it
    char header[step_header_size] = "";  // the step's own line without its CR LF; "" for steps 1 and 2
    int status = no_status;
    cache_reading cache;          // the nearest cache's verdict and every layer
    long long total_us = 0;       // from right before the connect to the close
    long long bytes = 0;          // the answer's, head included
    freshness_reading freshness;  // always read: its age_header_s is the answer's Age
};

// The whole check. The steps are in their order; a failed one ends it.
struct check_record {
    check_step steps[check_step_count];
    bool failed = false;
    const char* failure = nullptr;  // the failure's text, as the exchange noted it
};

// Where an answer came from, by the nearest cache's verdict: from its store
// (hit), through it from farther away (miss or stale: the cache asked the
// origin), from beyond a proxy that reports no cache in any answer, or not
// known.
enum class answer_origin { cache, origin, beyond, unknown };

enum class cached_answer {
    hit,                // step 2 was a hit of the proxy
    stale,              // step 2 came from its store, stale
    forbidden,          // the answer forbids a shared cache to store it
    no_cache_reported,  // no answer carries a verdict of the proxy's own
    not_stored,         // storable, and the proxy missed all the same
    unknown,            // step 2 carries no verdict of the proxy's, other answers do
};

enum class reload_answer { honoured, ignored, untested, unknown };

// The facts that point where the proxy's miss of a storable answer comes
// from. Bits of check_conclusions::facts, in the order they are listed.
enum stored_not_fact : unsigned {
    fact_size = 1u << 0,            // "size": the body over common_object_limit
    fact_set_cookie = 1u << 1,      // "set-cookie"
    fact_vary = 1u << 2,            // "vary"
    fact_no_cache = 1u << 3,        // "no-cache": revalidated before every use
    fact_private_fields = 1u << 4,  // "private-fields"
    fact_stale = 1u << 5,           // "stale-on-arrival": no freshness left when it came
    fact_heuristic = 1u << 6,       // "heuristic-lifetime": only a heuristic lifetime
    fact_no_lifetime = 1u << 7,     // "no-lifetime": none at all
    fact_stored_later = 1u << 8,    // "stored-later": a later step was a hit
};

// What the check concludes; see cache_conclusions.cpp.
struct check_conclusions {
    cached_answer cached = cached_answer::unknown;
    bool proxy_reports_cache = false;  // some answer carries a verdict of the proxy's own
    bool forbidden = false;            // the first answer's reasons forbid storing it
    unsigned facts = 0;                // with not_stored: stored_not_fact bits
    reload_answer reload[2] = {reload_answer::unknown, reload_answer::unknown};          // steps 3 and 4
    answer_origin revalidated_by[2] = {answer_origin::unknown, answer_origin::unknown};  // steps 5 and 6, if made
};

// The conclusions from a check that ran to its end.
check_conclusions conclude_check(const check_record& record);
// Where step's answer came from (see answer_origin); reports_cache as in check_conclusions.
answer_origin origin_of(const check_step& step, bool reports_cache);

// The words of the JSON object and the man page.
const char* check_step_word(int step);
const char* cached_answer_word(cached_answer answer);
const char* reload_answer_word(reload_answer answer);
const char* answer_origin_word(answer_origin origin);
const char* stored_not_fact_word(unsigned bit);

// The line of one step (made or skipped) into out: "step 1 (plain): status=200,
// cache=miss(X-Cache), upstream=none, age=none, total=2.891 ms".
void print_check_step(FILE* out, const check_record& record, int step);
// The conclusions' lines into out: cached, reload, revalidation, freshness
// and the one in plain words.
void print_check_conclusions(FILE* out, const check_record& record, const check_conclusions& c);
// The check as one JSON object and a line feed into out; conclusions null
// for a check that failed.
void print_check_json(FILE* out, const char* url, const check_record& record, const check_conclusions* c);

// Runs the check for the settings and the composed request (steps 1 and 2),
// prints it and ends the process: status 0 when step 2 was a hit of the
// nearest cache, 1 otherwise and when an exchange failed (its message is
// on standard error).
[[noreturn]] void run_cache_check(const client_settings& settings, const char* request);

// Whether request with line (no CR LF) added still fits one request. False
// after saying on standard error what compose_check_request would say, that
// text (static) in *failure.
bool request_fits_with(const char* request, const char* line, const char** failure);

// The request of compose_request with reload_line (no CR LF; null: none)
// where -r puts its Pragma line and conditional_line where -i puts its
// If-Modified-Since line; ends the process when it would not fit.
void compose_check_request(const client_settings& settings, char* request, const char* reload_line,
                           const char* conditional_line);
