// SPDX-License-Identifier: MIT
// Running --cache-check: six exchanges, each made as any request is (the
// settings' -h, -p, -l, -a, -k, -H and --timeout apply), its answer read and
// counted, not printed. Steps 1 and 2 send the request as composed; each of
// the others adds one line where the design's composition puts a line of its
// kind: the reload lines where -r puts Pragma, the validators where -i puts
// If-Modified-Since.
#include "client/cache_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/output.h"

namespace {

// One check per process, too big for the stack of a small thread.
check_record record;
char reload_requests[2][message_size];
char conditional_request[message_size];

constexpr const char* reload_lines[2] = {"Pragma: no-cache", "Cache-Control: no-cache"};

// "Name: value" into the step's header from the first answer's field, its
// value as it came: false when there is none, or none to send as a line of
// its own (a control character in it, or more than the line holds).
bool validator_line(check_step* step, const char* field, const char* name)
{
    char value[step_header_size];
    std::size_t position = 0, length = 0;
    if (!next_field_value(relayed_answer_head(), field, &position, value, sizeof value, &length))
        return false;
    if (length == 0 || length + 1 >= sizeof value)
        return false;
    for (std::size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    int written = snprintf(step->header, sizeof step->header, "%s: %s", name, value);
    return written > 0 && static_cast<std::size_t>(written) < sizeof step->header;
}

// One exchange of the check. False when it failed: the check ends there,
// the step not made, and the failure noted in the record.
bool run_step(const client_settings& s, int k, const char* request)
{
    check_step& step = record.steps[k];
    if (s.verbosity && k >= step_pragma)
        fprintf(stderr, "headers: '%s'\n", request);
    struct timeval start = {};
    exchange_result result = run_exchange(s, request, &start);
    struct timeval end;
    current_time(&end);
    if (result.failure) {
        record.failed = true;
        record.failure = result.failure;
        return false;
    }
    step.made = true;
    step.status = result.status;
    step.cache = result.cache;
    step.freshness = result.freshness;
    step.total_us = elapsed_usec(start, end);
    step.bytes = result.response_bytes;
    if (!s.json_lines) {
        print_check_step(stdout, record, k);
        check_standard_output();  // each line as its step ends
    }
    return true;
}

// The validators of the first answer, while its head is still there: the
// lines of steps 5 and 6, each left empty where it gave none to send.
void take_validators()
{
    check_step& modified = record.steps[step_if_modified_since];
    if (!record.steps[step_plain].freshness.last_modified ||
        !validator_line(&modified, "Last-Modified", "If-Modified-Since"))
        modified.header[0] = '\0';
    check_step& match = record.steps[step_if_none_match];
    if (!validator_line(&match, "ETag", "If-None-Match"))
        match.header[0] = '\0';
}

// Step 5 or 6, or its line saying why it was skipped.
bool run_conditional_step(const client_settings& s, const char* request, int k)
{
    check_step& step = record.steps[k];
    if (step.header[0] == '\0') {
        step.skipped = true;
        if (!s.json_lines)
            print_check_step(stdout, record, k);
        return true;
    }
    if (!request_fits_with(request, step.header, &record.failure)) {
        record.failed = true;  // unlike compose_request, the check's report still follows
        return false;
    }
    compose_check_request(s, conditional_request, nullptr, step.header);
    return run_step(s, k, conditional_request);
}

[[noreturn]] void finish(const client_settings& s)
{
    check_conclusions c;
    if (!record.failed)
        c = conclude_check(record);
    if (s.json_lines)
        print_check_json(stdout, s.target_url, record, record.failed ? nullptr : &c);
    else if (!record.failed)
        print_check_conclusions(stdout, record, c);
    check_standard_output();
    exit(!record.failed && c.cached == cached_answer::hit ? 0 : 1);
}

}  // namespace

void run_cache_check(const client_settings& s, const char* request)
{
    // Composed before the first connection: a request too long ends the
    // check before anything is sent, as it ends any run.
    for (int i = 0; i < 2; i++) {
        compose_check_request(s, reload_requests[i], reload_lines[i], nullptr);
        snprintf(record.steps[step_pragma + i].header, step_header_size, "%s", reload_lines[i]);
    }
    bool going = run_step(s, step_plain, request);
    if (going)
        take_validators();
    going = going && run_step(s, step_again, request);
    for (int i = 0; going && i < 2; i++)
        going = run_step(s, step_pragma + i, reload_requests[i]);
    for (int k = step_if_modified_since; going && k < check_step_count; k++)
        going = run_conditional_step(s, request, k);
    finish(s);
}
