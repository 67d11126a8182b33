// SPDX-License-Identifier: MIT
// The text of --cache-check: a line per step, then the conclusions, each
// with the evidence it rests on, and one line in plain words; or the same
// as one JSON object.
#include "client/cache_check.h"

#include <cstdio>

#include "client/details.h"
#include "client/json_line.h"

namespace {

// What a step asked, for its line: its own header line, or for the plain ones a word.
const char* request_label(const check_record& record, int k)
{
    if (k == step_plain)
        return "plain";
    if (k == step_again)
        return "again";
    return record.steps[k].header;
}

// The header a step sends, without its value, for a skipped step's line.
const char* header_name(int k) { return k == step_if_modified_since ? "If-Modified-Since" : "If-None-Match"; }

// "miss(X-Cache)" of the step's nearest cache.
struct verdict_text {
    // Held by value, so that a caller can print the text straight from the returned object without
    // freeing anything. snprintf in verdict_of cuts a longer text to 63 characters and still
    // terminates it.
    char text[64];
};

// An unknown verdict has "" as its evidence and so reads "unknown()". The text lives in the
// returned object: used as verdict_of(step).text it lasts only until the end of that full
// expression, so a caller must not keep the pointer.
verdict_text verdict_of(const check_step& step)
{
    verdict_text t;
    snprintf(t.text, sizeof t.text, "%s(%s)", cache_verdict_text(step.cache.verdict), step.cache.evidence);
    return t;
}

// "step 3: miss(X-Cache)", with ", Age 12" where the answer has one.
void print_evidence(FILE* out, const check_record& record, int k)
{
    // k counts from 0 as the enum does, while the printed number counts from 1: step_again, which
    // is 1, prints as "step 2". The caller writes the parentheses around this text and makes sure
    // the step was made.
    const check_step& step = record.steps[k];
    fprintf(out, "step %d: %s", k + 1, verdict_of(step).text);
    if (step.freshness.age_header_s != no_seconds)
        fprintf(out, ", Age %lld", step.freshness.age_header_s);
}

// The words of the set bits of mask, joined by ", ".
void print_word_list(FILE* out, unsigned mask, const char* (*word)(unsigned))
{
    // The bit walks up from 1 until the shift pushes it out of the unsigned and leaves 0, which
    // ends the loop. With mask 5 the words of bits 1 and 4 are printed, with one ", " between
    // them. A mask of 0 prints nothing.
    bool first = true;
    for (unsigned bit = 1; bit != 0; bit <<= 1)
        if (mask & bit) {
            fprintf(out, "%s%s", first ? "" : ", ", word(bit));
            first = false;
        }
}

// Each reason of RFC 9111's that forbids storing, in words, joined by "; ".
void print_reasons(FILE* out, const check_record& record, unsigned reasons)
{
    // The separator starts empty and becomes "; " after the first reason, so it stands only
    // between reasons. It is written after the test for the bit, because an unset bit must leave
    // no trace.
    const char* separator = "";
    for (unsigned bit = 1; bit != 0; bit <<= 1) {
        if (!(reasons & bit))
            continue;
        fputs(separator, out);
        separator = "; ";
        // A reason bit added to the enum needs a case here as well: default prints no words, and
        // the separator before it is already out.
        switch (bit) {
        case reason_method: fputs("the method is neither GET nor HEAD", out); break;
        case reason_no_store: fputs("Cache-Control: no-store", out); break;
        case reason_private: fputs("Cache-Control: private", out); break;
        // The status is that of step 1, because both callers pass the reasons read from the first
        // answer.
        case reason_status:
            fprintf(out,
                    "status %d is stored only with explicit freshness (max-age, s-maxage, Expires) or public, "
                    "and has neither",
                    record.steps[step_plain].status);
            break;
        case reason_vary_star: fputs("Vary: *, which no later request matches", out); break;
        case reason_authorization:
            fputs("the request carried Authorization, and the answer has no public, s-maxage or must-revalidate", out);
            break;
        default: break;
        }
    }
}

// Each fact of a storable answer's miss, in words, joined by "; ".
void print_facts(FILE* out, const check_record& record, unsigned facts)
{
    const freshness_reading& f = record.steps[step_plain].freshness;
    // With no fact set the loop below would print nothing and leave the clause "storable, yet not
    // stored" without a cause, so the absence of facts gets words of its own.
    if (facts == 0) {
        fputs("no fact in the answer explains it: a rule of the proxy's own (what it caches, how large, how long)",
              out);
        return;
    }
    const char* separator = "";
    for (unsigned bit = 1; bit != 0; bit <<= 1) {
        if (!(facts & bit))
            continue;
        fputs(separator, out);
        separator = "; ";
        switch (bit) {
        // Names both the measured size and the limit it was held against, so the reader can
        // compare them with the proxy's own setting.
        case fact_size:
            fprintf(out,
                    "the body's %lld bytes are over %lld, the largest object httpd's disk cache keeps by default "
                    "and the smallest such default among common caches",
                    f.body_bytes, common_object_limit);
            break;
        case fact_set_cookie:
            fputs("the answer sets a cookie (Set-Cookie), which many shared caches do not store", out);
            break;
        case fact_vary:
            fputs("the answer varies on request headers (Vary), which some caches do not store", out);
            break;
        case fact_no_cache: fputs("the answer is to be revalidated before every use (no-cache)", out); break;
        case fact_private_fields:
            fputs("private names some of its fields, and caches often take that for private as a whole", out);
            break;
        // Gives the two numbers behind the fact: a lifetime of 60 s with an age of 75 s, for
        // example, was used up before the answer reached the client.
        case fact_stale:
            fprintf(out, "the answer had no freshness left when it came (lifetime %lld s, age %lld s)", f.lifetime_s,
                    f.age_s);
            break;
        case fact_heuristic:
            fprintf(out,
                    "its only lifetime is a heuristic one (%d %% of the time since Last-Modified), which a "
                    "cache need not take",
                    heuristic_percent);
            break;
        case fact_no_lifetime:
            fputs("it gives no lifetime at all (no max-age, s-maxage, Expires or Last-Modified)", out);
            break;
        case fact_stored_later: fputs("a later step was a hit: the proxy kept it after step 2", out); break;
        default: break;
        }
    }
}

// Two answers are used here. The reasons and facts come from the first answer, which is what a
// cache had to decide on, while the evidence is that of step 2, the first request a stored copy
// could have served. The one newline after the switch ends the line for each case, so no case may
// write its own.
void print_cached(FILE* out, const check_record& record, const check_conclusions& c)
{
    const freshness_reading& f = record.steps[step_plain].freshness;
    switch (c.cached) {
    case cached_answer::hit:
        fputs("cached: yes: the proxy answered step 2 from its store (", out);
        print_evidence(out, record, step_again);
        fputs(")", out);
        // A hit and a forbidden answer do not exclude each other: the verdict tells what the proxy
        // did, the reasons what the answer allows. Both are printed when they disagree.
        if (c.forbidden) {
            fputs("; it keeps the answer although the answer forbids a shared cache to: ", out);
            print_reasons(out, record, f.reasons);
        }
        break;
    case cached_answer::stale:
        fputs("cached: yes, stale: step 2 came from the proxy's store, stale (", out);
        print_evidence(out, record, step_again);
        fputs(")", out);
        break;
    case cached_answer::forbidden:
        fputs("cached: no: the answer forbids a shared cache to store it: ", out);
        print_reasons(out, record, f.reasons);
        fputs(" (", out);
        print_evidence(out, record, step_again);
        // Either text closes the parenthesis opened before the evidence. The longer one adds that
        // the verdict of step 2 is missing because the proxy gives none in any answer, not because
        // of the ban alone.
        fputs(c.proxy_reports_cache ? ")" : "); the proxy reports no cache either", out);
        break;
    // The braces are needed: the case declares initialised variables, and a jump to a later case
    // label may not pass over them within the same scope.
    case cached_answer::no_cache_reported: {
        int made = 0;
        // Counts the answers that really came, as steps 5 and 6 are skipped when the first answer
        // gave no validator. With a Last-Modified but no ETag to send, the line says "none of the
        // 5 answers".
        for (const check_step& step : record.steps)
            made += step.made ? 1 : 0;
        fprintf(out, "cached: no: the proxy reports no cache: none of the %d answers carries a verdict of its own",
                made);
        upstream_text upstream = upstream_of(&record.steps[step_again].cache);
        // Caches beyond the proxy may have reported even though the proxy did not. They are named
        // as farther ones, so that their verdicts are not taken for the proxy's.
        if (record.steps[step_again].cache.layer_count > 0)
            fprintf(out, " (farther caches: %s)", upstream.text);
        break;
    }
    case cached_answer::not_stored:
        fputs("cached: no: storable, yet not stored (", out);
        print_evidence(out, record, step_again);
        fputs("): ", out);
        print_facts(out, record, c.facts);
        break;
    case cached_answer::unknown:
        fputs("cached: no: step 2's answer carries no verdict of the proxy's own, though other answers do", out);
        break;
    }
    putc('\n', out);
}

// Covers steps 3 and 4, whose entries in c.reload have the indexes 0 and 1. The lookup by
// step_pragma + i holds only while the two reload steps stay next to each other, in this order, in
// check_step_kind.
void print_reload(FILE* out, const check_record& record, const check_conclusions& c)
{
    fputs("reload:", out);
    for (int i = 0; i < 2; i++) {
        int k = step_pragma + i;
        fprintf(out, "%s %s ", i ? ";" : "", record.steps[k].header);
        switch (c.reload[i]) {
        case reload_answer::honoured: fputs("honoured, the proxy went past its store", out); break;
        case reload_answer::ignored: fputs("ignored, answered from the store", out); break;
        // A reload can be judged only against a stored copy. The two texts tell apart a proxy that
        // reports its cache but had nothing stored and one that reports no cache at all.
        case reload_answer::untested:
            fputs(c.proxy_reports_cache ? "untested, nothing was stored to reload"
                                        : "untested, the proxy reports no cache",
                  out);
            break;
        case reload_answer::unknown: fputs("unknown, the answer carries no verdict of the proxy's", out); break;
        }
        fputs(" (", out);
        print_evidence(out, record, k);
        fputs(")", out);
    }
    putc('\n', out);
}

// Covers steps 5 and 6, with c.revalidated_by indexed 0 and 1 in the same order. Each clause joins
// two separate findings: what the status says of the validator, and who gave that answer.
void print_revalidation(FILE* out, const check_record& record, const check_conclusions& c)
{
    fputs("revalidation:", out);
    for (int i = 0; i < 2; i++) {
        int k = step_if_modified_since + i;
        const check_step& step = record.steps[k];
        fprintf(out, "%s %s: ", i ? ";" : "", header_name(k));
        // A step that was not made has no status, origin or evidence to show, so its clause ends
        // here. The separator is already written, so the next clause still joins correctly.
        if (!step.made) {
            fputs(k == step_if_modified_since ? "not tried, the first answer has no Last-Modified date"
                                              : "not tried, the first answer has no ETag to send",
                  out);
            continue;
        }
        // 304 means that the validator still matched and no body was sent; 200 means that the
        // whole answer came again. no_status is tested before the last branch, which would
        // otherwise print its -1 as a status.
        if (step.status == 304)
            fputs("304", out);
        else if (step.status == 200)
            fputs("a full answer (200)", out);
        else if (step.status == no_status)
            fputs("an answer without a status", out);
        else
            fprintf(out, "status %d", step.status);
        switch (c.revalidated_by[i]) {
        case answer_origin::cache: fputs(" from the cache", out); break;
        case answer_origin::origin: fputs(" past the store, the proxy asked the origin", out); break;
        case answer_origin::beyond: fputs(" from beyond the proxy, which reports no cache", out); break;
        case answer_origin::unknown: fputs(", from whom is not known", out); break;
        }
        fputs(" (", out);
        print_evidence(out, record, k);
        fputs(")", out);
    }
    putc('\n', out);
}

// Describes the first answer alone, whatever the proxy did with it later. The clauses are appended
// to one line, and the validators' clause, which has a text for each combination, brings the
// newline.
void print_freshness_line(FILE* out, const check_record& record)
{
    const freshness_reading& f = record.steps[step_plain].freshness;
    // Without a head the other members say nothing about the answer, so the line ends here instead
    // of claiming that it has no lifetime or validators.
    if (!f.read) {
        fputs("freshness: the first answer has no head to read\n", out);
        return;
    }
    if (f.source == lifetime_source::none)
        fputs("freshness: no lifetime (no max-age, s-maxage, Expires or Last-Modified)", out);
    else if (f.source == lifetime_source::heuristic)
        fprintf(out, "freshness: lifetime %lld s (heuristic: %d %% of the time since Last-Modified)", f.lifetime_s,
                heuristic_percent);
    else
        fprintf(out, "freshness: lifetime %lld s (%s)", f.lifetime_s, lifetime_source_word(f.source));
    fprintf(out, ", age %lld s", f.age_s);
    // The remaining time is left out when it is not known. Exactly 0 already counts as stale,
    // since an answer is fresh only while its lifetime is greater than its age.
    if (f.left_s != no_seconds)
        fprintf(out, ", left %lld s%s", f.left_s, f.left_s <= 0 ? " (stale)" : "");
    if (f.malformed) {
        fputs("; unreadable: ", out);
        print_word_list(out, f.malformed, malformed_field_word);
    }
    // The reasons are listed only when storing is forbidden. The common reasons below are a
    // separate mask and may follow either text: an answer can be storable by the rules and still
    // be refused by many caches.
    if (f.storable) {
        fputs("; storable by a shared cache", out);
    } else {
        fputs("; not storable by a shared cache: ", out);
        print_word_list(out, f.reasons, storage_reason_word);
    }
    if (f.common_reasons) {
        fputs("; commonly refused for: ", out);
        print_word_list(out, f.common_reasons, common_reason_word);
    }
    if (f.etag && f.last_modified)
        fputs("; validators ETag and Last-Modified\n", out);
    else if (f.etag || f.last_modified)
        fprintf(out, "; validator %s\n", f.etag ? "ETag" : "Last-Modified");
    else
        fputs("; no validators\n", out);
}

// The reload and revalidation clauses of a stored answer's plain line.
void print_stored_clauses(FILE* out, const check_conclusions& c)
{
    // Only the results honoured and ignored lead to a clause, and only when both steps gave one of
    // them. If one is honoured and the other unknown, no branch matches and nothing is said about
    // reloading.
    bool pragma = c.reload[0] == reload_answer::honoured, control = c.reload[1] == reload_answer::honoured;
    bool pragma_ignored = c.reload[0] == reload_answer::ignored,
         control_ignored = c.reload[1] == reload_answer::ignored;
    if (pragma && control)
        fputs("; a reload makes it fetch the answer again", out);
    else if (pragma_ignored && control_ignored)
        fputs("; it keeps serving its copy when asked to reload", out);
    else if (pragma && control_ignored)
        fputs("; it fetches again on Pragma: no-cache, not on Cache-Control: no-cache", out);
    else if (control && pragma_ignored)
        fputs("; it fetches again on Cache-Control: no-cache, not on Pragma: no-cache", out);
    // One of the two conditional steps is enough to set either flag. An answer from the store is
    // tested first and wins: if step 5 was answered by the cache and step 6 by the origin, only
    // the store is mentioned. Where both are beyond or unknown, the clause is left out.
    bool own = c.revalidated_by[0] == answer_origin::cache || c.revalidated_by[1] == answer_origin::cache;
    bool passed = c.revalidated_by[0] == answer_origin::origin || c.revalidated_by[1] == answer_origin::origin;
    if (own)
        fputs("; it answers conditional requests from its store", out);
    else if (passed)
        fputs("; it takes conditional requests past its store to the origin", out);
}

// Turns the same conclusions into one sentence of advice. Each case leaves the sentence open,
// because print_stored_clauses may add to it, and the full stop and newline follow after the
// switch.
void print_plain_words(FILE* out, const check_record& record, const check_conclusions& c)
{
    const freshness_reading& f = record.steps[step_plain].freshness;
    fputs("in short: ", out);
    switch (c.cached) {
    case cached_answer::hit:
        fputs("the proxy keeps this answer and serves repeats from its store", out);
        print_stored_clauses(out, c);
        break;
    case cached_answer::stale:
        fputs("the proxy keeps this answer, but its copy is stale: it revalidates or refetches it", out);
        print_stored_clauses(out, c);
        break;
    case cached_answer::forbidden:
        fputs("the answer itself forbids shared caches to keep it (", out);
        // Uses the short words of the reasons here, as print_cached has already spelled them out
        // in full on the first line of the conclusions.
        print_word_list(out, f.reasons, storage_reason_word);
        fputs("); change that at the origin if it is to be cached", out);
        break;
    case cached_answer::no_cache_reported:
        fputs("the proxy keeps no cache for this URL, or says nothing of one in its answers "
              "(a header of its own such as X-Cache or Cache-Status would tell)",
              out);
        break;
    case cached_answer::not_stored:
        fputs("a shared cache may keep this answer, but this proxy does not: ", out);
        // Several facts may be set, but only the first match gives the advice, so the order of
        // these tests is a ranking. With fact_size and fact_no_lifetime both set, the reader is
        // sent to the size limit. fact_stored_later comes last, so it speaks only when no fact of
        // the answer itself does.
        if (c.facts & fact_size)
            fputs("look at its limit on the size of an object", out);
        else if (c.facts & (fact_set_cookie | fact_vary | fact_private_fields))
            fputs("look at how it treats the answer's Set-Cookie, Vary or private fields", out);
        else if (c.facts & (fact_no_cache | fact_stale | fact_heuristic | fact_no_lifetime))
            fputs("the answer gives it no fresh lifetime to keep it for; give it max-age at the origin", out);
        else if (c.facts & fact_stored_later)
            fputs("it stores an object only once it is asked for again", out);
        else
            fputs("look at its configuration: which URLs it caches, and how", out);
        break;
    case cached_answer::unknown:
        fputs("the answers do not say whether the proxy served step 2 from a store", out);
        break;
    }
    fputs(".\n", out);
}

// Writes one element of the steps array, with its leading comma for every step but the first. The
// step number counts from 1, as in the text report.
void print_step_json(FILE* out, const check_record& record, int k)
{
    const check_step& step = record.steps[k];
    fprintf(out, "%s{\"step\":%d,\"request\":\"%s\",\"header\":", k ? "," : "", k + 1, check_step_word(k));
    // Steps 1 and 2 have no line of their own, and a step without a validator has an empty one;
    // these pass a null pointer instead of "". A step that was never reached because the check
    // failed may still show the line it would have sent.
    print_json_string(out, step.header[0] ? step.header : nullptr);
    fprintf(out, ",\"made\":%s,\"skipped\":%s", step.made ? "true" : "false", step.skipped ? "true" : "false");
    // What only an answer can supply is written as null, or as an empty list for the layers, and
    // the object is closed here. Without this return the default values of the record would be
    // printed as if they had been measured.
    if (!step.made) {
        fputs(",\"status\":null,\"cache\":null,\"cache_evidence\":null,\"cache_layers\":[],\"age_s\":null,"
              "\"total_us\":null,\"bytes\":null,\"freshness\":null}",
              out);
        return;
    }
    fputs(",\"status\":", out);
    // The record marks a missing status with no_status, while the number printer is given
    // not_measured for a missing value, so one marker is exchanged for the other. The age below is
    // treated the same way with no_seconds.
    print_number_or_null(out, step.status == no_status ? not_measured : step.status);
    fputs(",\"cache\":", out);
    print_json_string(out, cache_verdict_text(step.cache.verdict));
    fputs(",\"cache_evidence\":", out);
    print_json_string(out, step.cache.evidence[0] ? step.cache.evidence : nullptr);
    // No comma or key is written for the layers here, unlike for the members around them. The same
    // holds for the freshness below.
    print_cache_layers(out, &step.cache);
    fputs(",\"age_s\":", out);
    print_number_or_null(out, step.freshness.age_header_s == no_seconds ? not_measured : step.freshness.age_header_s);
    fprintf(out, ",\"total_us\":%lld,\"bytes\":%lld", step.total_us, step.bytes);
    print_freshness(out, &step.freshness);
    putc('}', out);
}

// Writes a member of the object that print_check_json has open, so it begins with a comma and
// closes only the braces it opened itself.
void print_conclusions_json(FILE* out, const check_record& record, const check_conclusions& c)
{
    const freshness_reading& f = record.steps[step_plain].freshness;
    // A stale copy counts as cached here, as it did come from the store, although the process ends
    // with status 0 only for a hit. A script that needs the difference finds it in "why".
    fprintf(out, ",\"conclusions\":{\"cached\":%s,\"why\":\"%s\",\"proxy_reports_cache\":%s",
            c.cached == cached_answer::hit || c.cached == cached_answer::stale ? "true" : "false",
            cached_answer_word(c.cached), c.proxy_reports_cache ? "true" : "false");
    // Read from the first answer, not from what the proxy did: "storable" can be false while
    // "cached" is true, when the proxy keeps an answer that forbids it.
    fprintf(out, ",\"storable\":%s", f.storable ? "true" : "false");
    print_json_words(out, "reasons", f.reasons, storage_reason_word);
    print_json_words(out, "facts", c.facts, stored_not_fact_word);
    fprintf(out, ",\"reload\":{\"pragma\":\"%s\",\"cache_control\":\"%s\"}", reload_answer_word(c.reload[0]),
            reload_answer_word(c.reload[1]));
    fputs(",\"revalidation\":{", out);
    for (int i = 0; i < 2; i++) {
        const check_step& step = record.steps[step_if_modified_since + i];
        fprintf(out, "%s\"%s\":", i ? "," : "", i ? "if_none_match" : "if_modified_since");
        // A conditional step that was not made becomes null as a whole, so that it is not mistaken
        // for an exchange whose origin could not be told.
        if (!step.made) {
            fputs("null", out);
            continue;
        }
        fputs("{\"status\":", out);
        print_number_or_null(out, step.status == no_status ? not_measured : step.status);
        fprintf(out, ",\"from\":\"%s\"}", answer_origin_word(c.revalidated_by[i]));
    }
    // Closes the revalidation object and the conclusions object.
    fputs("}}", out);
}

}  // namespace

// Called by the runner as each step ends, or when it is skipped, so a check that fails later has
// already shown the steps before it.
void print_check_step(FILE* out, const check_record& record, int k)
{
    const check_step& step = record.steps[k];
    // Tested before made, because a skipped step has made false as well and would otherwise vanish
    // from the report without its reason.
    if (step.skipped) {
        fprintf(out, "step %d (%s): skipped, the first answer has %s\n", k + 1, header_name(k),
                k == step_if_modified_since ? "no Last-Modified date" : "no ETag to send");
        return;
    }
    if (!step.made)
        return;
    // Both buffers start as "none" and are overwritten only when there is a value. They are large
    // enough for any number of their type, sign and terminator included: a long long needs at most
    // 21 bytes.
    char status[16] = "none";
    if (step.status != no_status)
        snprintf(status, sizeof status, "%d", step.status);
    char age[32] = "none";
    if (step.freshness.age_header_s != no_seconds)
        snprintf(age, sizeof age, "%lld", step.freshness.age_header_s);
    fprintf(out, "step %d (%s): status=%s, cache=%s, upstream=%s, age=%s, total=%s\n", k + 1, request_label(record, k),
            status, verdict_of(step).text, upstream_of(&step.cache).text, age, duration(step.total_us).text);
}

// Needs a check that ran to its end, as the lines read the evidence of steps 2 to 4 without
// testing that they were made. The plain sentence comes last, after the findings it sums up.
void print_check_conclusions(FILE* out, const check_record& record, const check_conclusions& c)
{
    print_cached(out, record, c);
    print_reload(out, record, c);
    print_revalidation(out, record, c);
    print_freshness_line(out, record);
    print_plain_words(out, record, c);
}

// Works for a failed check too: the caller then passes a null c, and "error" holds the failure's
// text.
void print_check_json(FILE* out, const char* url, const check_record& record, const check_conclusions* c)
{
    fputs("{\"cache_check\":{\"url\":", out);
    print_json_string(out, url);
    fprintf(out, ",\"ok\":%s,\"error\":", record.failed ? "false" : "true");
    print_json_string(out, record.failed ? record.failure : nullptr);
    fputs(",\"steps\":[", out);
    // The array holds an entry for each of the six steps even after a failure. If step 3 fails,
    // steps 3 to 6 appear with both "made" and "skipped" false, which sets them apart from steps
    // skipped for want of a validator.
    for (int k = 0; k < check_step_count; k++)
        print_step_json(out, record, k);
    putc(']', out);
    if (c)
        print_conclusions_json(out, record, *c);
    else
        fputs(",\"conclusions\":null", out);
    // Closes the inner and the outer object; the newline makes the whole check a single line of
    // output.
    fputs("}}\n", out);
}
