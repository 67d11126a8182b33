// SPDX-License-Identifier: MIT
// --cache-check through the fake proxy playing a cache in front of an
// origin: one that stores, one that ignores reloads, one that passes
// revalidations on, one with no cache at all, and caches that refuse an
// answer for its headers or its size. Each run's lines and conclusions are
// held against what the model cache did (did the origin see the request?),
// and its requests against the design's composition plus one line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "support.h"

namespace e2e {
namespace {

using json = nlohmann::json;

const std::string last_modified = "Sun, 09 Sep 2001 01:46:40 GMT";
const std::string etag = "\"3b9aca00-16\"";
const std::string body = "hello from the origin\n";
// What the origin sends with every answer: fresh for an hour, both validators.
const std::string origin_lines =
    "Cache-Control: max-age=3600\r\nLast-Modified: " + last_modified + "\r\nETag: " + etag + "\r\n";

// A cache in front of an origin, played by the fake on its own thread: it
// stores what it may, answers from its store, and asks the origin where it
// must. Its X-Cache names it as the client addresses the fake, so that the
// client reads the verdict as the proxy's own.
struct model_cache {
    bool has_cache = true;         // false: no store, no X-Cache; everything goes to the origin
    bool honours_reload = true;    // Pragma: no-cache and Cache-Control: no-cache go past the store
    bool answers_itself = true;    // a conditional request on a stored answer is answered from the store
    bool refuses_cookies = false;  // an answer with Set-Cookie is not stored
    std::size_t largest = 0;       // above 0: a larger body is not stored
    std::string headers = origin_lines;  // the origin's header lines
    std::string content = body;

    std::mutex mutex;
    bool stored = false;
    std::vector<bool> to_origin;  // for each request in turn: did it reach the origin?

    bool storable()
    {
        if (headers.find("private") != std::string::npos || headers.find("no-store") != std::string::npos)
            return false;
        if (refuses_cookies && headers.find("Set-Cookie") != std::string::npos)
            return false;
        return largest == 0 || content.size() <= largest;
    }

    // The origin's answer: 304 where a validator matches, else the whole answer.
    std::string origin_answer(const std::string& request)
    {
        bool not_modified = request.find("If-Modified-Since: " + last_modified + "\r\n") != std::string::npos ||
                            request.find("If-None-Match: " + etag + "\r\n") != std::string::npos;
        if (not_modified)
            return "HTTP/1.1 304 Not Modified\r\n" + headers;
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n" + headers;
    }

    std::string answer(const std::string& request)
    {
        std::lock_guard<std::mutex> lock(mutex);
        bool reload = request.find("\r\nPragma: no-cache\r\n") != std::string::npos ||
                      request.find("\r\nCache-Control: no-cache\r\n") != std::string::npos;
        bool conditional = request.find("\r\nIf-") != std::string::npos;
        std::string head;
        bool origin = !has_cache || !stored || (reload && honours_reload) || (conditional && !answers_itself);
        to_origin.push_back(origin);
        if (!has_cache) {
            head = origin_answer(request) + "Via: 1.0 origin-side\r\n";
        } else if (origin) {
            head = origin_answer(request) + "X-Cache: MISS from 127.0.0.1\r\n";
            if (head.compare(9, 3, "200") == 0 && storable())
                stored = true;
        } else {
            head = origin_answer(request) + "Age: 5\r\nX-Cache: HIT from 127.0.0.1\r\n";
        }
        head += "\r\n";
        return head.compare(9, 3, "304") == 0 ? head : head + content;
    }
};

fake_proxy playing(model_cache& cache)
{
    return fake_proxy({{read_request(), respond([&cache](const std::string& r) { return cache.answer(r); }),
                        close_connection()}});
}

// The output with each step's time ("total=12.345 ms"), which no two runs
// share, as T. Read by hand: GCC 12's <regex> warns under -Wall.
std::string without_times(std::string out)
{
    const std::string key = "total=";
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        std::size_t start = at + key.size();
        std::size_t end = out.find(" ms", start);
        if (end == std::string::npos)
            break;
        const std::string number = out.substr(start, end - start);
        std::size_t point = number.find_first_not_of("0123456789");
        if (point > 0 && point != std::string::npos && number[point] == '.' && number.size() - point == 4
            && number.find_first_not_of("0123456789", point + 1) == std::string::npos)
            out.replace(start, end - start, "T");
    }
    return out;
}

struct check_case {
    const char* name;
    void (*set_up)(model_cache*);
    std::string out;       // standard output, times left out
    int status;            // the check's exit status
    std::vector<bool> origin;  // the model's word: which requests reached the origin
};

const std::string the_freshness =
    "freshness: lifetime 3600 s (max-age), age 0 s, left 3600 s; storable by a shared cache; "
    "validators ETag and Last-Modified\n";

const check_case check_cases[] = {
    {"a cache that stores, honours reloads and answers revalidations itself", [](model_cache*) {},
     "step 1 (plain): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 2 (again): status=200, cache=hit(X-Cache), upstream=none, age=5, total=T ms\n"
     "step 3 (Pragma: no-cache): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 4 (Cache-Control: no-cache): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 5 (If-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT): status=304, cache=hit(X-Cache), upstream=none, "
     "age=5, total=T ms\n"
     "step 6 (If-None-Match: \"3b9aca00-16\"): status=304, cache=hit(X-Cache), upstream=none, age=5, total=T ms\n"
     "cached: yes: the proxy answered step 2 from its store (step 2: hit(X-Cache), Age 5)\n"
     "reload: Pragma: no-cache honoured, the proxy went past its store (step 3: miss(X-Cache)); "
     "Cache-Control: no-cache honoured, the proxy went past its store (step 4: miss(X-Cache))\n"
     "revalidation: If-Modified-Since: 304 from the cache (step 5: hit(X-Cache), Age 5); "
     "If-None-Match: 304 from the cache (step 6: hit(X-Cache), Age 5)\n" +
         the_freshness +
         "in short: the proxy keeps this answer and serves repeats from its store; a reload makes it fetch the "
         "answer again; it answers conditional requests from its store.\n",
     0, {true, false, true, true, false, false}},
    {"a cache that ignores reloads and passes revalidations on",
     [](model_cache* c) {
         c->honours_reload = false;
         c->answers_itself = false;
     },
     "step 1 (plain): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 2 (again): status=200, cache=hit(X-Cache), upstream=none, age=5, total=T ms\n"
     "step 3 (Pragma: no-cache): status=200, cache=hit(X-Cache), upstream=none, age=5, total=T ms\n"
     "step 4 (Cache-Control: no-cache): status=200, cache=hit(X-Cache), upstream=none, age=5, total=T ms\n"
     "step 5 (If-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT): status=304, cache=miss(X-Cache), upstream=none, "
     "age=none, total=T ms\n"
     "step 6 (If-None-Match: \"3b9aca00-16\"): status=304, cache=miss(X-Cache), upstream=none, age=none, "
     "total=T ms\n"
     "cached: yes: the proxy answered step 2 from its store (step 2: hit(X-Cache), Age 5)\n"
     "reload: Pragma: no-cache ignored, answered from the store (step 3: hit(X-Cache), Age 5); "
     "Cache-Control: no-cache ignored, answered from the store (step 4: hit(X-Cache), Age 5)\n"
     "revalidation: If-Modified-Since: 304 past the store, the proxy asked the origin (step 5: miss(X-Cache)); "
     "If-None-Match: 304 past the store, the proxy asked the origin (step 6: miss(X-Cache))\n" +
         the_freshness +
         "in short: the proxy keeps this answer and serves repeats from its store; it keeps serving its copy when "
         "asked to reload; it takes conditional requests past its store to the origin.\n",
     0, {true, false, false, false, true, true}},
    {"a proxy with no cache, and an answer without validators",
     [](model_cache* c) {
         c->has_cache = false;
         c->headers = "Cache-Control: max-age=3600\r\n";
     },
     "step 1 (plain): status=200, cache=unknown(), upstream=none, age=none, total=T ms\n"
     "step 2 (again): status=200, cache=unknown(), upstream=none, age=none, total=T ms\n"
     "step 3 (Pragma: no-cache): status=200, cache=unknown(), upstream=none, age=none, total=T ms\n"
     "step 4 (Cache-Control: no-cache): status=200, cache=unknown(), upstream=none, age=none, total=T ms\n"
     "step 5 (If-Modified-Since): skipped, the first answer has no Last-Modified date\n"
     "step 6 (If-None-Match): skipped, the first answer has no ETag to send\n"
     "cached: no: the proxy reports no cache: none of the 4 answers carries a verdict of its own\n"
     "reload: Pragma: no-cache untested, the proxy reports no cache (step 3: unknown()); "
     "Cache-Control: no-cache untested, the proxy reports no cache (step 4: unknown())\n"
     "revalidation: If-Modified-Since: not tried, the first answer has no Last-Modified date; "
     "If-None-Match: not tried, the first answer has no ETag to send\n"
     "freshness: lifetime 3600 s (max-age), age 0 s, left 3600 s; storable by a shared cache; no validators\n"
     "in short: the proxy keeps no cache for this URL, or says nothing of one in its answers (a header of its own "
     "such as X-Cache or Cache-Status would tell).\n",
     1, {true, true, true, true}},
    {"an answer for one user only", [](model_cache* c) { c->headers = "Cache-Control: private\r\nETag: " + etag + "\r\n"; },
     "step 1 (plain): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 2 (again): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 3 (Pragma: no-cache): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 4 (Cache-Control: no-cache): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 5 (If-Modified-Since): skipped, the first answer has no Last-Modified date\n"
     "step 6 (If-None-Match: \"3b9aca00-16\"): status=304, cache=miss(X-Cache), upstream=none, age=none, "
     "total=T ms\n"
     "cached: no: the answer forbids a shared cache to store it: Cache-Control: private (step 2: miss(X-Cache))\n"
     "reload: Pragma: no-cache untested, nothing was stored to reload (step 3: miss(X-Cache)); "
     "Cache-Control: no-cache untested, nothing was stored to reload (step 4: miss(X-Cache))\n"
     "revalidation: If-Modified-Since: not tried, the first answer has no Last-Modified date; "
     "If-None-Match: 304 past the store, the proxy asked the origin (step 6: miss(X-Cache))\n"
     "freshness: no lifetime (no max-age, s-maxage, Expires or Last-Modified), age 0 s; not storable by a shared "
     "cache: private; validator ETag\n"
     "in short: the answer itself forbids shared caches to keep it (private); change that at the origin if it is "
     "to be cached.\n",
     1, {true, true, true, true, true}},
    {"a body over the cache's size limit",
     [](model_cache* c) {
         c->largest = 1000000;
         c->content = std::string(1048576, 'x');
     },
     "step 1 (plain): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 2 (again): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 3 (Pragma: no-cache): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 4 (Cache-Control: no-cache): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 5 (If-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT): status=304, cache=miss(X-Cache), upstream=none, "
     "age=none, total=T ms\n"
     "step 6 (If-None-Match: \"3b9aca00-16\"): status=304, cache=miss(X-Cache), upstream=none, age=none, "
     "total=T ms\n"
     "cached: no: storable, yet not stored (step 2: miss(X-Cache)): the body's 1048576 bytes are over 1000000, the "
     "largest object httpd's disk cache keeps by default and the smallest such default among common caches\n"
     "reload: Pragma: no-cache untested, nothing was stored to reload (step 3: miss(X-Cache)); "
     "Cache-Control: no-cache untested, nothing was stored to reload (step 4: miss(X-Cache))\n"
     "revalidation: If-Modified-Since: 304 past the store, the proxy asked the origin (step 5: miss(X-Cache)); "
     "If-None-Match: 304 past the store, the proxy asked the origin (step 6: miss(X-Cache))\n"
     "freshness: lifetime 3600 s (max-age), age 0 s, left 3600 s; storable by a shared cache; commonly refused "
     "for: size; validators ETag and Last-Modified\n"
     "in short: a shared cache may keep this answer, but this proxy does not: look at its limit on the size of an "
     "object.\n",
     1, {true, true, true, true, true, true}},
    {"an answer that sets a cookie, which the cache will not keep",
     [](model_cache* c) {
         c->refuses_cookies = true;
         c->headers = "Cache-Control: max-age=60\r\nSet-Cookie: id=7\r\n";
     },
     "step 1 (plain): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 2 (again): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 3 (Pragma: no-cache): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 4 (Cache-Control: no-cache): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
     "step 5 (If-Modified-Since): skipped, the first answer has no Last-Modified date\n"
     "step 6 (If-None-Match): skipped, the first answer has no ETag to send\n"
     "cached: no: storable, yet not stored (step 2: miss(X-Cache)): the answer sets a cookie (Set-Cookie), which "
     "many shared caches do not store\n"
     "reload: Pragma: no-cache untested, nothing was stored to reload (step 3: miss(X-Cache)); "
     "Cache-Control: no-cache untested, nothing was stored to reload (step 4: miss(X-Cache))\n"
     "revalidation: If-Modified-Since: not tried, the first answer has no Last-Modified date; "
     "If-None-Match: not tried, the first answer has no ETag to send\n"
     "freshness: lifetime 60 s (max-age), age 0 s, left 60 s; storable by a shared cache; commonly refused for: "
     "set-cookie; no validators\n"
     "in short: a shared cache may keep this answer, but this proxy does not: look at how it treats the answer's "
     "Set-Cookie, Vary or private fields.\n",
     1, {true, true, true, true}},
};

TEST(cache_check, each_kind_of_cache_gets_its_conclusions_and_status)
{
    for (const check_case& c : check_cases) {
        SCOPED_TRACE(c.name);
        model_cache cache;
        c.set_up(&cache);
        fake_proxy proxy = playing(cache);
        run_result r = run_client(via(proxy) + std::vector<std::string>{"--cache-check", "http://origin.test/x"});
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.out, without_times(r.out));
        std::lock_guard<std::mutex> lock(cache.mutex);
        EXPECT_EQ(c.origin, cache.to_origin) << "the requests that reached the origin";
    }
}

// Each step's request is the design's composition of the command line with
// one line more, where the design puts a line of its kind; -v shows each.
TEST(cache_check, each_step_sends_the_composed_request_and_one_line)
{
    model_cache cache;
    fake_proxy proxy = playing(cache);
    run_result r = run_client(via(proxy) + std::vector<std::string>{"-v", "-k", "-H", "X-Probe: 1\\n", "--cache-check",
                                                                     "http://origin.test/x"});
    EXPECT_EQ(0, r.status) << r.err;
    const std::string line = "GET http://origin.test/x HTTP/1.0\r\n";
    const std::string tail = "Proxy-Connection: keep-alive\r\nX-Probe: 1\r\n\r\n";
    const std::vector<std::string> requests = {
        line + "Accept: */*\r\n" + tail,
        line + "Accept: */*\r\n" + tail,
        line + "Pragma: no-cache\r\nAccept: */*\r\n" + tail,
        line + "Cache-Control: no-cache\r\nAccept: */*\r\n" + tail,
        line + "Accept: */*\r\nIf-Modified-Since: " + last_modified + "\r\n" + tail,
        line + "Accept: */*\r\nIf-None-Match: " + etag + "\r\n" + tail,
    };
    ASSERT_EQ(6, proxy.accepted_count());
    std::string echoed;
    for (int n = 1; n <= 6; n++) {
        EXPECT_EQ(requests[n - 1], proxy.received(n)) << "step " << n;
        if (n != 2)
            echoed += "headers: '" + requests[n - 1] + "'\n";
    }
    EXPECT_EQ(echoed, r.err) << "the request as composed, then each step's that differs from it";

    // Without -k and with -a, the same places.
    model_cache again;
    fake_proxy other = playing(again);
    r = run_client(via(other) + std::vector<std::string>{"-a", "--cache-check", "http://origin.test/x"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(line + "Cache-Control: no-cache\r\n\r\n", other.received(4));
    EXPECT_EQ(line + "If-None-Match: " + etag + "\r\n\r\n", other.received(6));
}

// --json writes the check as one object: the steps, each with its answer's
// freshness, and the conclusions as words.
TEST(cache_check, json_writes_one_object_with_the_steps_and_the_conclusions)
{
    model_cache cache;
    cache.honours_reload = false;
    fake_proxy proxy = playing(cache);
    run_result r = run_client(via(proxy) + std::vector<std::string>{"--json", "--cache-check", "http://origin.test/x"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    ASSERT_EQ(1u, lines_of(r.out).size()) << r.out;
    json check = json::parse(r.out).at("cache_check");
    EXPECT_EQ("http://origin.test/x", check.at("url"));
    EXPECT_TRUE(check.at("ok").get<bool>());
    EXPECT_TRUE(check.at("error").is_null());
    const json& steps = check.at("steps");
    ASSERT_EQ(6u, steps.size());
    const char* verdicts[] = {"miss", "hit", "hit", "hit", "hit", "hit"};
    const char* requests[] = {"plain", "again", "pragma", "cache-control", "if-modified-since", "if-none-match"};
    for (int k = 0; k < 6; k++) {
        SCOPED_TRACE(k + 1);
        EXPECT_EQ(k + 1, steps[k].at("step").get<int>());
        EXPECT_EQ(requests[k], steps[k].at("request"));
        EXPECT_TRUE(steps[k].at("made").get<bool>());
        EXPECT_EQ(verdicts[k], steps[k].at("cache"));
        EXPECT_EQ("X-Cache", steps[k].at("cache_evidence"));
        EXPECT_EQ(k < 4 ? 200 : 304, steps[k].at("status").get<int>());
        EXPECT_EQ(3600, steps[k].at("freshness").at("lifetime_s").get<long long>());
        EXPECT_GT(steps[k].at("total_us").get<long long>(), 0);
    }
    EXPECT_TRUE(steps[0].at("header").is_null());
    EXPECT_EQ("If-None-Match: " + etag, steps[5].at("header"));
    EXPECT_TRUE(steps[0].at("age_s").is_null());
    EXPECT_EQ(5, steps[1].at("age_s").get<int>());
    EXPECT_EQ(json::parse(R"({"cached":true,"why":"hit","proxy_reports_cache":true,"storable":true,"reasons":[],
        "facts":[],"reload":{"pragma":"ignored","cache_control":"ignored"},
        "revalidation":{"if_modified_since":{"status":304,"from":"cache"},
                        "if_none_match":{"status":304,"from":"cache"}}})"),
              check.at("conclusions"));

    model_cache refused;
    refused.headers = "Cache-Control: private, max-age=60\r\n";
    fake_proxy other = playing(refused);
    r = run_client(via(other) + std::vector<std::string>{"--json", "--cache-check", "http://origin.test/x"});
    EXPECT_EQ(1, r.status);
    check = json::parse(r.out).at("cache_check");
    EXPECT_FALSE(check.at("steps")[4].at("made").get<bool>());
    EXPECT_TRUE(check.at("steps")[4].at("skipped").get<bool>());
    EXPECT_EQ(json::parse(R"({"cached":false,"why":"forbidden","proxy_reports_cache":true,"storable":false,
        "reasons":["private"],"facts":[],"reload":{"pragma":"untested","cache_control":"untested"},
        "revalidation":{"if_modified_since":null,"if_none_match":null}})"),
              check.at("conclusions"));
}

// The --json object of a check that ended at a failure: not ok, the
// failure's text, no conclusions, and the steps before it made, none skipped.
void expect_ended(const std::string& out, const std::string& error, int made)
{
    json check = json::parse(out).at("cache_check");
    EXPECT_FALSE(check.at("ok").get<bool>());
    EXPECT_EQ(error, check.at("error"));
    EXPECT_TRUE(check.at("conclusions").is_null());
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(k < made, check.at("steps")[k].at("made").get<bool>()) << "step " << k + 1;
        EXPECT_FALSE(check.at("steps")[k].at("skipped").get<bool>()) << "not reached is not skipped";
    }
}

// A failed exchange ends the check with its message and status 1: the
// steps before it stay, and nothing is concluded.
TEST(cache_check, a_failed_exchange_ends_the_check)
{
    for (bool as_json : {false, true}) {
        SCOPED_TRACE(as_json ? "--json" : "text");
        model_cache cache;
        auto cache_answer = respond([&cache](const std::string& r) { return cache.answer(r); });
        fake_proxy proxy({{read_request(), cache_answer, close_connection()},
                          {read_request(), cache_answer, stop_listening(), close_connection()}});
        std::vector<std::string> args = {"--cache-check", "http://origin.test/x"};
        if (as_json)
            args.insert(args.begin(), "--json");
        run_result r = run_client(via(proxy) + args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(2, proxy.accepted_count());
        std::string refused = "Cannot connect to 127.0.0.1:" + proxy.port_text() + ": Connection refused";
        EXPECT_EQ("client: ERROR: " + refused + "\n", r.err);
        if (!as_json) {
            EXPECT_EQ("step 1 (plain): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
                      "step 2 (again): status=200, cache=hit(X-Cache), upstream=none, age=5, total=T ms\n",
                      without_times(r.out));
            continue;
        }
        expect_ended(r.out, refused, 2);
    }

    // --fail makes an error status a failed exchange, here the first.
    fake_proxy missing({answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")});
    run_result r = run_client(via(missing) + std::vector<std::string>{"--fail", "--cache-check", "/x"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("client: ERROR: answer status 404\n", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(1, missing.accepted_count());
}

// A validator line that would take the request past its limit ends the check
// as a failed exchange does, with the message a request too long has, and
// the steps before it stay. The URL leaves room for step 4's reload line (25
// characters with its CR LF) but not for step 5's (50).
TEST(cache_check, a_validator_past_the_request_limit_ends_the_check)
{
    // "GET ", " HTTP/1.0\r\n", "Accept: */*\r\n" and the closing CR LF: 30.
    const std::string url = "http://origin.test/" + std::string(5050 - 19, 'x');
    const std::string too_long = "request longer than 5119 characters.";
    for (bool as_json : {false, true}) {
        SCOPED_TRACE(as_json ? "--json" : "text");
        model_cache cache;
        fake_proxy proxy = playing(cache);
        std::vector<std::string> args = {"--cache-check", url};
        if (as_json)
            args.insert(args.begin(), "--json");
        run_result r = run_client(via(proxy) + args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(4, proxy.accepted_count());
        EXPECT_EQ("client: ERROR: " + too_long + "\n", r.err);
        if (!as_json) {
            EXPECT_EQ("step 1 (plain): status=200, cache=miss(X-Cache), upstream=none, age=none, total=T ms\n"
                      "step 2 (again): status=200, cache=hit(X-Cache), upstream=none, age=5, total=T ms\n"
                      "step 3 (Pragma: no-cache): status=200, cache=miss(X-Cache), upstream=none, age=none, "
                      "total=T ms\n"
                      "step 4 (Cache-Control: no-cache): status=200, cache=miss(X-Cache), upstream=none, "
                      "age=none, total=T ms\n",
                      without_times(r.out));
            continue;
        }
        expect_ended(r.out, too_long, 4);
    }
}

// What would add a line to every request, or make the run another kind of
// run, is refused before anything is sent.
TEST(cache_check, options_that_change_its_requests_are_refused)
{
    temp_dir dir;
    std::string file = dir.file("body", "x");
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-g", "2"}, "client: ERROR: --cache-check makes its own requests: not with -g.\n"},
        {{"-P", file}, "client: ERROR: --cache-check makes its own requests: not with -P.\n"},
        {{"-t", "1"}, "client: ERROR: --cache-check makes its own requests: not with -t.\n"},
        {{"-r"}, "client: ERROR: --cache-check makes its own requests: not with -r.\n"},
        {{"-i", "1000000000"}, "client: ERROR: --cache-check makes its own requests: not with -i.\n"},
        {{"--tunnel"}, "client: ERROR: --cache-check makes its own requests: not with --tunnel.\n"},
        {{"--details"}, "client: ERROR: --cache-check makes its own requests: not with --details.\n"},
        {{"--metrics=m.prom"}, "client: ERROR: --cache-check makes its own requests: not with --metrics.\n"},
        {{"-m", "POST"}, "client: ERROR: --cache-check asks with GET or HEAD, not POST.\n"},
        {{"-t", "-1"}, "client: ERROR: --cache-check asks with GET or HEAD, not TRACE.\n"},
    };
    fake_proxy proxy({answer("HTTP/1.1 200 OK\r\n\r\n")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        run_result r = run_client(via(proxy) + c.args + std::vector<std::string>{"--cache-check", "/x"});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.message, r.err);
        EXPECT_EQ("", r.out);
    }
    EXPECT_EQ(0, proxy.accepted_count());
}

}  // namespace
}  // namespace e2e
