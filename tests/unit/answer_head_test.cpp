// SPDX-License-Identifier: MIT
// Answer heads fed in pieces: the status code and the cache verdict.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/answer_head.h"

namespace {

// What a head reads as: the status, the nearest cache's verdict and every
// layer, each "verdict(evidence)@host", the nearest one marked with '*',
// nearest first and joined by " > ".
struct reading {
    // no_status when the head gives no valid code. The cache fields are read all the same: a
    // status line with the code 2000 still yields a hit from its X-Cache.
    int status;
    cache_verdict verdict;
    std::string evidence;
    std::string layers;
};

bool operator==(const reading& a, const reading& b)
{
    return a.status == b.status && a.verdict == b.verdict && a.evidence == b.evidence && a.layers == b.layers;
}

// gtest finds this operator through the namespace of its argument and prints both readings with it
// when a comparison fails; without it the message would show raw bytes.
std::ostream& operator<<(std::ostream& out, const reading& r)
{
    return out << "status " << r.status << ", " << cache_verdict_text(r.verdict) << "(" << r.evidence << "), layers "
               << r.layers;
}

// Turns the layers into one line, so that a row states order, hosts and the nearest mark in a
// single string. Two layers, the first of them the nearest, give "*miss(X-Cache)@child >
// hit(X-Cache)@parent". An empty host drops the @ part, as in "hit(Age)", and no layers give an
// empty string.
std::string layers_text(const cache_reading& c)
{
    std::string text;
    for (int i = 0; i < c.layer_count; i++) {
        const cache_layer& layer = c.layers[i];
        text += std::string(i ? " > " : "") + (layer.nearest ? "*" : "") + cache_verdict_text(layer.verdict) + "(" +
                layer.evidence + ")" + (layer.host[0] ? std::string("@") + layer.host : "");
    }
    return text;
}

// The proxy as the fake one and the interop peers are addressed.
const proxy_names loopback = {"127.0.0.1", "127.0.0.1"};

// Reads a head without changing it, so it can be called on one that ended, was cut short or never
// got a byte. The proxy names matter only to the cache part, where they settle which layer is the
// nearest.
reading read_head(const answer_head& head, const proxy_names& proxy = loopback)
{
    cache_reading c = read_cache_verdict(head, proxy);
    return {read_answer_status(head), c.verdict, c.evidence, layers_text(c)};
}

// Feeds answer in pieces of at most piece bytes (0: all at once), as long as
// more is wanted, and reads the head.
reading read_answer(const std::string& answer, std::size_t piece = 0, const proxy_names& proxy = loopback)
{
    // make_unique value-initializes the head, and no test here resets a new one before feeding it,
    // so a fresh head must be ready as it stands.
    auto head = std::make_unique<answer_head>();
    // A piece of 0 becomes the whole answer in one call. An empty answer leads to no call at all,
    // so read_head sees the untouched head, and the row "empty answer" expects no_status from it.
    if (piece == 0)
        piece = answer.size() ? answer.size() : 1;
    // The last piece is cut to what is left: 25 bytes in pieces of 10 go in as 10, 10 and 5. The
    // loop stops at the first false, so later pieces, such as those of a body, are not offered.
    for (std::size_t at = 0; at < answer.size(); at += piece)
        if (!feed_answer_head(head.get(), answer.data() + at, std::min(piece, answer.size() - at)))
            break;
    return read_head(*head, proxy);
}

constexpr cache_verdict hit = cache_verdict::hit;
constexpr cache_verdict miss = cache_verdict::miss;
constexpr cache_verdict stale = cache_verdict::stale;
constexpr cache_verdict unknown = cache_verdict::unknown;

// One row: the bytes of an answer, the reading wanted from them and the names the proxy is
// addressed by. The proxy comes last and has a default, so a row leaves it out unless it is about
// another host.
struct head_case {
    const char* name;
    std::string answer;
    reading expected;
    // Which layer is marked nearest depends on this pair. The same two X-Cache members give
    // "*miss(X-Cache)@child" first when the proxy is child, and no nearest layer at all when it is
    // 10.0.0.9.
    proxy_names proxy = loopback;
};

// The tables build their answers from this and the strings below during static initialization,
// which within one source file goes in order of definition. A string moved below a table that uses
// it would be read before it is constructed.
const std::string ok = "HTTP/1.1 200 OK\r\n";

// The CDN-like origin's headers, as the interop peers pass them on.
const std::string cdn = "Cache-Status: ExampleCDN; hit\r\nX-Cache: HIT from cdn-edge.example\r\nCF-Cache-Status: HIT\r\n"
                        "Age: 500\r\n";
// The layers that the CDN's headers give, nearest first. Its Age of 500 is not among them, because
// Age makes a layer only where no other cache has given a reading.
const std::string cdn_layers = "hit(X-Cache)@cdn-edge.example > hit(Cache-Status)@ExampleCDN > hit(CF-Cache-Status)";
// In these brackets the rows turn on the letter after c: M is read as a miss, H and R as a hit, S
// as stale, A as a miss, and a blank as no reading.
const std::string ts_miss = "http/1.1 traffic_server (ApacheTrafficServer/9.2.9 [cMsSfW])";
const std::string ts_hit = "http/1.1 traffic_server (ApacheTrafficServer/9.2.9 [cHs f ])";

// Answers as the real peers sent them: two fetches in a row (tinyproxy has no
// cache), in front of the CDN-like origin, and in two-level hierarchies.
const head_case peer_cases[] = {
    {"Traffic Server first fetch", "HTTP/1.0 200 OK\r\nServer: ATS/9.2.9\r\nAge: 0\r\nVia: " + ts_miss + "\r\n\r\n",
     {200, miss, "Via", "*miss(Via)@traffic_server"}},
    {"Traffic Server repeat", "HTTP/1.0 200 OK\r\nAge: 0\r\nVia: " + ts_hit + "\r\n\r\n",
     {200, hit, "Via", "*hit(Via)@traffic_server"}},
    {"Traffic Server from memory",
     "HTTP/1.0 200 OK\r\nAge: 3\r\nVia: http/1.1 traffic_server (ApacheTrafficServer/9.2.9 [cRs f ])\r\n\r\n",
     {200, hit, "Via", "*hit(Via)@traffic_server"}},
    {"Traffic Server refetch of a stale copy",
     "HTTP/1.0 200 OK\r\nVia: http/1.1 traffic_server (ApacheTrafficServer/9.2.9 [cSsSfU])\r\n\r\n",
     {200, stale, "Via", "*stale(Via)@traffic_server"}},
    {"httpd first fetch",
     ok + "X-Cache: MISS from 127.0.0.1\r\nX-Cache-Detail: \"cache miss: attempting entity save\" from 127.0.0.1\r\n"
          "Via: 1.0 127.0.0.1:18000\r\nConnection: close\r\n\r\n",
     {200, miss, "X-Cache", "*miss(X-Cache)@127.0.0.1"}},
    {"httpd repeat",
     ok + "Age: 0\r\nX-Cache: HIT from 127.0.0.1\r\nVia: 1.0 127.0.0.1:18000\r\nConnection: close\r\n\r\n",
     {200, hit, "X-Cache", "*hit(X-Cache)@127.0.0.1"}},
    {"Varnish first fetch",
     ok + "X-Varnish: 3\r\nAge: 0\r\nVia: 1.1 varnish (Varnish/7.1)\r\nConnection: close\r\n\r\n",
     {200, miss, "X-Varnish", "*miss(X-Varnish)@varnish"}},
    {"Varnish repeat", ok + "X-Varnish: 32770 4\r\nAge: 0\r\nVia: 1.1 varnish (Varnish/7.1)\r\n\r\n",
     {200, hit, "X-Varnish", "*hit(X-Varnish)@varnish"}},
    {"tinyproxy", ok + "Content-Length: 22\r\nVia: 1.0 tinyproxy (tinyproxy/1.11.1)\r\n\r\n", {200, unknown, "", ""}},

    {"Traffic Server missed, behind the CDN", "HTTP/1.0 200 OK\r\n" + cdn + "Via: 1.1 cdn-edge.example, " + ts_miss +
                                                  "\r\n\r\n",
     {200, miss, "Via", "*miss(Via)@traffic_server > " + cdn_layers}},
    {"httpd missed, behind the CDN: its X-Cache replaced the CDN's, its Via is a line of its own",
     ok + "Cache-Status: ExampleCDN; hit\r\nX-Cache: MISS from 127.0.0.1\r\nCF-Cache-Status: HIT\r\nAge: 500\r\n"
          "Via: 1.1 cdn-edge.example\r\nVia: 1.0 127.0.0.1:25717\r\n\r\n",
     {200, miss, "X-Cache", "*miss(X-Cache)@127.0.0.1 > hit(Cache-Status)@ExampleCDN > hit(CF-Cache-Status)"}},
    {"Varnish hit, behind the CDN",
     ok + cdn + "Via: 1.1 cdn-edge.example\r\nX-Varnish: 32770 3\r\nVia: 1.1 varnish (Varnish/7.1)\r\n\r\n",
     {200, hit, "X-Varnish", "*hit(X-Varnish)@varnish > " + cdn_layers}},
    {"tinyproxy, behind the CDN", ok + "Via: 1.1 cdn-edge.example, 1.0 tinyproxy (tinyproxy/1.11.1)\r\n" + cdn + "\r\n",
     {200, unknown, "", cdn_layers}},
    {"privoxy adds no Via: the CDN's element is not its own", ok + cdn + "Via: 1.1 cdn-edge.example\r\n\r\n",
     {200, unknown, "", cdn_layers}},

    {"Traffic Server in front of httpd, first fetch",
     "HTTP/1.0 200 OK\r\nVia: 1.0 127.0.0.1:28381, " + ts_miss +
         "\r\nAge: 1\r\nX-Cache: HIT from 127.0.0.1\r\nX-Cache-Detail: \"cache hit\" from 127.0.0.1\r\n\r\n",
     {200, miss, "Via", "*miss(Via)@traffic_server > hit(X-Cache)@127.0.0.1"}},
    {"httpd in front of Traffic Server, first fetch",
     ok + "Age: 0\r\nVia: " + ts_hit + "\r\nVia: 1.0 127.0.0.1:25632\r\nX-Cache: MISS from 127.0.0.1\r\n\r\n",
     {200, miss, "X-Cache", "*miss(X-Cache)@127.0.0.1 > hit(Via)@traffic_server"}},
    {"Varnish in front of httpd, second fetch",
     ok + "Via: 1.0 127.0.0.1:27113\r\nX-Cache: HIT from 127.0.0.1\r\nX-Varnish: 5 3\r\nAge: 1\r\n"
          "Via: 1.1 varnish (Varnish/7.1)\r\n\r\n",
     {200, hit, "X-Varnish", "*hit(X-Varnish)@varnish > hit(X-Cache)@127.0.0.1"}},
    {"tinyproxy in front of Traffic Server",
     "HTTP/1.0 200 OK\r\nVia: " + ts_hit + ", 1.0 tinyproxy (tinyproxy/1.11.1)\r\nAge: 0\r\n\r\n",
     {200, unknown, "", "hit(Via)@traffic_server"}},
};

// A Via line of a Traffic Server at the proxy's address, count hops ago.
std::string via_behind(int count)
{
    // The Traffic Server comes first, so it is the farthest element, and each hop added is nearer
    // than the one before. A count of 2 gives it followed by hop1.example and hop2.example. With
    // 15 hops the list has 16 elements and the first is still read as a layer; with 16 hops it has
    // 17 and the first is dropped. The two rows that use this function pin the limit there.
    std::string via = "Via: 1.1 127.0.0.1 (ApacheTrafficServer/9 [cHs f ])";
    for (int i = 1; i <= count; i++)
        via += ", 1.1 hop" + std::to_string(i) + ".example";
    return via + "\r\n";
}

// Each header's members, read where they name the proxy, so that they decide.
const head_case rule_cases[] = {
    {"Cache-Status hit", ok + "Cache-Status: 127.0.0.1; hit; ttl=376\r\n\r\n",
     {200, hit, "Cache-Status", "*hit(Cache-Status)@127.0.0.1"}},
    {"Cache-Status stale", ok + "Cache-Status: 127.0.0.1; fwd=stale; fwd-status=304\r\n\r\n",
     {200, stale, "Cache-Status", "*stale(Cache-Status)@127.0.0.1"}},
    {"Cache-Status forward reason", ok + "Cache-Status: 127.0.0.1; fwd=uri-miss; stored\r\n\r\n",
     {200, miss, "Cache-Status", "*miss(Cache-Status)@127.0.0.1"}},
    {"Cache-Status quoted name with a comma and a semicolon",
     ok + "Cache-Status: a; fwd=miss, \"edge, west; fwd=miss\"; hit\r\n\r\n",
     {200, hit, "Cache-Status", "*hit(Cache-Status)@edge, west; fwd=miss > miss(Cache-Status)@a"},
     {"edge, west; fwd=miss", ""}},
    {"Cache-Status hit=?1", ok + "Cache-Status: 127.0.0.1; hit=?1\r\n\r\n",
     {200, hit, "Cache-Status", "*hit(Cache-Status)@127.0.0.1"}},
    {"Cache-Status quoted parameter holds no key", ok + "Cache-Status: 127.0.0.1; detail=\"x; hit\"; fwd=miss\r\n\r\n",
     {200, miss, "Cache-Status", "*miss(Cache-Status)@127.0.0.1"}},
    {"Cache-Status decides before X-Cache for the same cache",
     ok + "X-Cache: HIT from 127.0.0.1\r\nCache-Status: 127.0.0.1; fwd=request\r\n\r\n",
     {200, miss, "Cache-Status", "*miss(Cache-Status)@127.0.0.1"}},
    {"Cache-Status that says neither leaves it to X-Cache",
     ok + "Cache-Status: 127.0.0.1; stored; ttl=10\r\nX-Cache: HIT from 127.0.0.1\r\n\r\n",
     {200, hit, "X-Cache", "*hit(X-Cache)@127.0.0.1"}},
    {"Cache-Status hit=?0 says nothing", ok + "Cache-Status: 127.0.0.1; hit=?0\r\nAge: 5\r\n\r\n",
     {200, unknown, "", "hit(Age)"}},
    {"Cache-Status with a long forward reason",
     ok + "Cache-Status: Edge; fwd=" + std::string(300, 'r') + "\r\n\r\n",
     {200, miss, "Cache-Status", "*miss(Cache-Status)@Edge"}, {"edge", ""}},
    {"Cache-Status with an empty forward reason before hit", ok + "Cache-Status: Edge; fwd=; hit\r\n\r\n",
     {200, hit, "Cache-Status", "*hit(Cache-Status)@Edge"}, {"edge", ""}},
    {"X-Cache TCP_MEM_HIT", ok + "X-Cache: TCP_MEM_HIT from a23-1\r\n\r\n",
     {200, hit, "X-Cache", "*hit(X-Cache)@a23-1"}, {"a23-1", ""}},
    {"X-Cache TCP_REFRESH_MISS", ok + "X-Cache: TCP_REFRESH_MISS from a23-1\r\n\r\n",
     {200, miss, "X-Cache", "*miss(X-Cache)@a23-1"}, {"a23-1", ""}},
    {"X-Cache a word of 64 characters and more",
     ok + "X-Cache: TCP_" + std::string(60, 'X') + "_HIT from 127.0.0.1\r\n\r\n",
     {200, hit, "X-Cache", "*hit(X-Cache)@127.0.0.1"}},
    {"X-Cache STALE", ok + "X-Cache: Stale from 127.0.0.1\r\n\r\n", {200, stale, "X-Cache", "*stale(X-Cache)@127.0.0.1"}},
    {"X-Cache PASS", ok + "X-Cache: pass from 127.0.0.1\r\n\r\n", {200, miss, "X-Cache", "*miss(X-Cache)@127.0.0.1"}},
    {"X-Cache FOO gives no reading", ok + "X-Cache: FOO from 127.0.0.1\r\nAge: 30\r\n\r\n",
     {200, unknown, "", "hit(Age)"}},
    {"X-Cache empty", ok + "X-Cache:\r\nX-Varnish: 7\r\nVia: 1.1 varnish\r\n\r\n",
     {200, miss, "X-Varnish", "*miss(X-Varnish)@varnish"}},
    {"unnamed members name no cache: farther layers of unknown place, nearest first",
     ok + "X-Cache: MISS, HIT\r\nX-Cache-Status: EXPIRED\r\nCF-Cache-Status: DYNAMIC\r\n\r\n",
     {200, unknown, "", "hit(X-Cache) > miss(X-Cache) > stale(X-Cache-Status) > miss(CF-Cache-Status)"}},
    {"X-Cache-Status and CF-Cache-Status words",
     ok + "X-Cache-Status: UPDATING\r\nX-Cache-Status: REVALIDATED\r\nX-Cache-Status: BYPASS\r\n"
          "CF-Cache-Status: HIT\r\n\r\n",
     {200, unknown, "", "miss(X-Cache-Status) > stale(X-Cache-Status) > stale(X-Cache-Status) > "
                        "hit(CF-Cache-Status)"}},
    {"Via: the nearest element's code decides, farther ones are layers",
     ok + "Via: 1.1 ts (ApacheTrafficServer [cMsSfW]), 1.1 ts2 (ApacheTrafficServer [cHs f ]), "
          "1.1 ts3 (ApacheTrafficServer/9.2.9 [cSsSfU])\r\n\r\n",
     {200, stale, "Via", "*stale(Via)@ts3 > hit(Via)@ts2 > miss(Via)@ts"}},
    {"Via: a parent's code behind a child without one",
     ok + "Via: 1.1 ts (ApacheTrafficServer [cMsSfW]), 1.1 ts2 (ApacheTrafficServer [cHs f ]), 1.1 varnish\r\n\r\n",
     {200, unknown, "", "hit(Via)@ts2 > miss(Via)@ts"}},
    {"Via verbose code", ok + "Via: http/1.1 ts (ApacheTrafficServer/9.2.9 [uScMsSf pSeN:t cCMi p sS])\r\n\r\n",
     {200, miss, "Via", "*miss(Via)@ts"}},
    {"Via not acceptable", ok + "Via: http/1.1 ts (ApacheTrafficServer/9.2.9 [cAsSfW])\r\n\r\n",
     {200, miss, "Via", "*miss(Via)@ts"}},
    {"Via without a lookup", ok + "Via: http/1.1 ts (ApacheTrafficServer/9.2.9 [c sSf ])\r\n\r\n",
     {200, unknown, "", ""}},
    {"Via: a bracketed IPv6 hop is no code",
     ok + "Via: 1.1 [2001:db8::ca]\r\nVia: 1.1 [fe80::cafe:1]:8080\r\n\r\n", {200, unknown, "", ""},
     {"[fe80::cafe:1]", "fe80::cafe:1"}},
    {"Via: a bracketed IPv6 hop nearer than a Traffic Server",
     ok + "Via: " + ts_hit + ", 1.1 [fe80::cafe:1]:8080\r\n\r\n", {200, unknown, "", "hit(Via)@traffic_server"},
     {"::1", "::1"}},
    // Its letter pairs would read "cA", a miss, were the digits not refused.
    {"Via: a bracketed IPv6 address in a Traffic Server comment is no code",
     ok + "Via: 1.1 ts (ApacheTrafficServer/9.2.9 [2001:db8::cA])\r\n\r\n", {200, unknown, "", ""}},
    {"Via: the most hops kept, the farthest a layer", ok + via_behind(15) + "\r\n",
     {200, unknown, "", "hit(Via)@127.0.0.1"}},
    {"Via: one hop more drops the farthest, and its name never passes for the proxy's",
     ok + via_behind(16) + "\r\n", {200, unknown, "", ""}},
    {"Via: a code-like bracket of a hop that is not Traffic Server",
     ok + "Via: 1.1 eproxy (ExampleProxy/5.7 [cHs f ]), 1.1 [cMsSfW]\r\n\r\n", {200, unknown, "", ""}},
    {"Via: the proxy's own host, named by its X-Cache",
     ok + "Via: 1.1 proxy.example (ExampleProxy/5.7)\r\nX-Cache: MISS from proxy.example\r\n\r\n",
     {200, miss, "X-Cache", "*miss(X-Cache)@proxy.example"}, {"proxy.example", "192.0.2.7"}},
    {"Via: a host that is not the proxy's is never the nearest",
     ok + "Via: 1.1 proxy.example (ExampleProxy/5.7)\r\nX-Cache: MISS from proxy.example\r\n\r\n",
     {200, unknown, "", "miss(X-Cache)@proxy.example"}, {"192.0.2.7", "192.0.2.7"}},
    {"X-Varnish three numbers cannot be read", ok + "X-Varnish: 1 2 3\r\nVia: 1.1 varnish\r\n\r\n",
     {200, unknown, "", ""}},
    {"X-Varnish behind a proxy that is not Varnish",
     ok + "X-Varnish: 5 6\r\nVia: 1.1 varnish (Varnish/7.1), 1.0 tinyproxy (tinyproxy/1.11.1)\r\n\r\n",
     {200, unknown, "", "hit(X-Varnish)@varnish"}},
    {"X-Varnish with no Varnish in Via", ok + "X-Varnish: 5 6\r\n\r\n", {200, unknown, "", "hit(X-Varnish)"}},
    {"Age above 0 alone", ok + "Age: 12\r\n\r\n", {200, unknown, "", "hit(Age)"}},
    {"Age does not join a cache that reports", ok + "Age: 12\r\nVia: " + ts_miss + "\r\n\r\n",
     {200, miss, "Via", "*miss(Via)@traffic_server"}},
    {"Age 0 says nothing", ok + "Age: 0\r\n\r\n", {200, unknown, "", ""}},
    {"Age 00", ok + "Age: 00\r\n\r\n", {200, unknown, "", ""}},
    {"Age negative", ok + "Age: -3\r\n\r\n", {200, unknown, "", ""}},
    {"no cache header", ok + "Content-Type: text/plain\r\n\r\n", {200, unknown, "", ""}},
};

// Lists: members on one line and the same members on several lines read the
// same, and a member that names its cache is placed by that name.
const std::string parent_child = "*miss(X-Cache)@child > hit(X-Cache)@parent";
// Headers list the farthest cache first, layers the nearest first, so the members origin-shield,
// parent, child of the rows come out here in reverse.
const std::string three = "*miss(Cache-Status)@child > hit(Cache-Status)@parent > hit(Cache-Status)@origin-shield";
// In the row with both X-Cache and Cache-Status, four members name two caches, so two layers come
// out, each with Cache-Status as its evidence because that header is preferred over X-Cache for
// the same cache. The proxy is addressed there as child.example and still matches the element
// child.
const head_case list_cases[] = {
    {"X-Cache two members in one line", ok + "X-Cache: HIT from parent, MISS from child\r\n\r\n",
     {200, miss, "X-Cache", parent_child}, {"child", ""}},
    {"X-Cache two members in two lines", ok + "X-Cache: HIT from parent\r\nAge: 3\r\nX-Cache: MISS from child\r\n\r\n",
     {200, miss, "X-Cache", parent_child}, {"child", ""}},
    {"X-Cache two members addressed by another name: neither is the nearest",
     ok + "X-Cache: HIT from parent\r\nX-Cache: MISS from child\r\n\r\n",
     {200, unknown, "", "miss(X-Cache)@child > hit(X-Cache)@parent"}, {"10.0.0.9", "10.0.0.9"}},
    {"Cache-Status three members in one line",
     ok + "Cache-Status: origin-shield; hit, parent; hit, child; fwd=miss\r\n\r\n",
     {200, miss, "Cache-Status", three}, {"child", ""}},
    {"Cache-Status three members in three lines",
     ok + "Cache-Status: origin-shield; hit\r\nCache-Status: parent; hit\r\nCache-Status: child; fwd=miss\r\n\r\n",
     {200, miss, "Cache-Status", three}, {"child", ""}},
    {"Cache-Status members in a folded line", ok + "Cache-Status: origin-shield; hit, parent; hit,\r\n\tchild; fwd=miss\r\n\r\n",
     {200, miss, "Cache-Status", three}, {"child", ""}},
    {"members placed at their Via elements, nearest first",
     ok + "Via: 1.1 parent (ExampleProxy/5.7), 1.1 child (ExampleProxy/5.7)\r\nX-Cache: HIT from parent\r\n"
          "X-Cache: MISS from child\r\nCache-Status: parent; hit, child; fwd=miss\r\n\r\n",
     {200, miss, "Cache-Status", "*miss(Cache-Status)@child > hit(Cache-Status)@parent"}, {"child.example", ""}},
    {"a proxy that adds no Via, named in X-Cache, in front of Traffic Server",
     "HTTP/1.0 200 OK\r\nVia: " + ts_hit + "\r\nX-Cache: MISS from 127.0.0.1\r\n\r\n",
     {200, miss, "X-Cache", "*miss(X-Cache)@127.0.0.1 > hit(Via)@traffic_server"}},
};
const std::string near_hit = "*hit(X-Cache)@127.0.0.1";
const std::string near_miss = "*miss(X-Cache)@127.0.0.1";

// The forms a head may take, read through members that name the proxy.
const head_case form_cases[] = {
    {"names in odd case", ok + "x-CACHE: hit From 127.0.0.1\r\n\r\n", {200, hit, "X-Cache", near_hit}},
    {"repeated header: one list, nearest last",
     ok + "X-Cache: HIT from 127.0.0.1\r\nAge: 1\r\nX-Cache: MISS from 127.0.0.1\r\n\r\n",
     {200, miss, "X-Cache", near_miss}},
    {"repeated header in other case", ok + "X-Cache: MISS from 127.0.0.1\r\nx-cache: HIT from 127.0.0.1\r\n\r\n",
     {200, hit, "X-Cache", near_hit}},
    {"folded value", ok + "X-Cache:\r\n   HIT from\r\n 127.0.0.1\r\n\r\n", {200, hit, "X-Cache", near_hit}},
    {"no blank after the colon", ok + "X-Cache:HIT from 127.0.0.1\r\n\r\n", {200, hit, "X-Cache", near_hit}},
    {"blanks around", ok + "X-Cache \t: \t MISS \tfrom\t127.0.0.1 \t\r\n\r\n", {200, miss, "X-Cache", near_miss}},
    {"name that only begins the same", ok + "X-Cache-Detail: HIT from 127.0.0.1\r\nX-Cached: HIT\r\n\r\n",
     {200, unknown, "", ""}},
    {"bare LF line ends", "HTTP/1.0 200 OK\nX-Cache: HIT from 127.0.0.1\n\n", {200, hit, "X-Cache", near_hit}},
    {"mixed line ends", "HTTP/1.0 200 OK\r\nX-Cache: HIT from 127.0.0.1\n\r\n", {200, hit, "X-Cache", near_hit}},
    {"a line of blanks is not the end", ok + "X-A: 1\r\n \r\nX-Cache: HIT from 127.0.0.1\r\n\r\n",
     {200, hit, "X-Cache", near_hit}},
    {"a run of CRs is not the end", ok + "X-A: 1\n\r\r\nX-Cache: HIT from 127.0.0.1\r\n\r\n",
     {200, hit, "X-Cache", near_hit}},
    {"a NUL byte makes a value unreadable, not shorter",
     ok + "X-Cache: MISS from 127.0.0.1\r\nX-Cache: HIT" + std::string(1, '\0') + " from elsewhere\r\nAge: 7" +
         std::string(1, '\0') + "7\r\n\r\n",
     {200, miss, "X-Cache", near_miss}},
    {"a NUL byte in the nearest Via element: no hop behind it passes for the nearest",
     "HTTP/1.0 200 OK\r\nVia: " + ts_miss + "\r\nVia: 1.1 varnish" + std::string(1, '\0') + "\r\n\r\n",
     {200, unknown, "", "miss(Via)@traffic_server"}},
    {"body with header text", ok + "Content-Type: text/plain\r\n\r\nX-Cache: HIT from 127.0.0.1\r\nAge: 5\r\n\r\n",
     {200, unknown, "", ""}},
    {"body right after a bare LF end", "HTTP/1.0 200 OK\n\nAge: 9\n\n", {200, unknown, "", ""}},
    {"answer ends after its head lines", ok + "X-Cache: HIT from 127.0.0.1\r\n", {200, hit, "X-Cache", near_hit}},
    {"a line cut short does not count", ok + "Age: 12", {200, unknown, "", ""}},
    {"empty answer", "", {no_status, unknown, "", ""}},
    {"HTTP/0.9 style body", "<html><body>X-Cache: HIT from 127.0.0.1</body></html>\r\n\r\n",
     {no_status, unknown, "", ""}},
    {"header lines without a status line", "X-Cache: HIT from 127.0.0.1\r\n\r\n", {no_status, unknown, "", ""}},
    {"lower-case protocol name", "http/1.0 200 OK\r\nX-Cache: HIT from 127.0.0.1\r\n\r\n",
     {no_status, unknown, "", ""}},
    {"answer cut inside HTTP/", "HTT", {no_status, unknown, "", ""}},
    {"status 404", "HTTP/1.1 404 Not Found\r\n\r\n", {404, unknown, "", ""}},
    {"version without a minor", "HTTP/2 204\r\n\r\n", {204, unknown, "", ""}},
    {"status line alone, no line end", "HTTP/1.0 304", {304, unknown, "", ""}},
    {"two blanks before the code", "HTTP/1.0  503  Busy\r\n\r\n", {503, unknown, "", ""}},
    {"four digits", "HTTP/1.0 2000 OK\r\nX-Cache: HIT from 127.0.0.1\r\n\r\n", {no_status, hit, "X-Cache", near_hit}},
    {"two digits", "HTTP/1.0 20 OK\r\n\r\n", {no_status, unknown, "", ""}},
    {"leading zero", "HTTP/1.0 099 Odd\r\n\r\n", {no_status, unknown, "", ""}},
    {"no code", "HTTP/1.0 OK\r\n\r\n", {no_status, unknown, "", ""}},
    {"no blank after the version", "HTTP/1.0\r\n\r\n", {no_status, unknown, "", ""}},
};

const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";

// Interim (1xx) heads ahead of the answer's own: only the final head counts.
const head_case interim_cases[] = {
    {"100 Continue, then the answer", go_on + "HTTP/1.1 404 Not Found\r\nX-Cache: MISS from 127.0.0.1\r\n\r\n",
     {404, miss, "X-Cache", near_miss}},
    {"an interim head's fields do not count",
     "HTTP/1.1 103 Early Hints\r\nX-Cache: HIT from 127.0.0.1\r\nAge: 7\r\nLink: </a.css>\r\n\r\n" + ok + "\r\n",
     {200, unknown, "", ""}},
    {"several interim heads", go_on + "HTTP/1.1 102 Processing\r\n\r\n" + go_on + ok + "Age: 5\r\n\r\n",
     {200, unknown, "", "hit(Age)"}},
    {"bare LF line ends",
     "HTTP/1.1 100 Continue\nX-A: 1\n\nHTTP/1.0 304 Not Modified\nX-Cache: HIT from 127.0.0.1\n\n",
     {304, hit, "X-Cache", near_hit}},
    {"199 is interim too", "HTTP/1.1 199 Odd\r\n\r\nHTTP/1.0 503 Busy\r\n\r\n", {503, unknown, "", ""}},
    {"the head after it closes the reading", go_on + ok + "\r\n" + go_on + "X-Cache: HIT from 127.0.0.1\r\n\r\n",
     {200, unknown, "", ""}},
    {"101 Switching Protocols is final",
     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + ok + "X-Cache: HIT from 127.0.0.1\r\n\r\n",
     {101, unknown, "", ""}},
    {"the answer ends after an interim head", go_on, {no_status, unknown, "", ""}},
    {"the answer ends inside an interim head", "HTTP/1.1 100 Continue\r\nX-Cache: HIT from 127.0.0.1\r\n",
     {no_status, unknown, "", ""}},
    {"the answer ends inside an interim status line", "HTTP/1.1 100 Contin", {no_status, unknown, "", ""}},
    {"no head after an interim one", go_on + "<html>X-Cache: HIT from 127.0.0.1</html>\r\n\r\n",
     {no_status, unknown, "", ""}},
};

// Reads each row whole, a byte at a time and cut in two at each position, and wants the same
// reading from all of them. The head carries its place from call to call, so a mistake there may
// show only at certain cuts, such as one inside "HTTP/". A row of n bytes costs about n further
// readings, so very long answers are better kept out of these tables.
void check_cases(const head_case* cases, std::size_t count)
{
    for (std::size_t i = 0; i < count; i++) {
        const head_case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, read_answer(c.answer, 0, c.proxy));
        // Any split gives the same reading, including inside CR LF CR LF.
        EXPECT_EQ(c.expected, read_answer(c.answer, 1, c.proxy));
        // Both parts are non-empty: for "HTT" the cuts are at 1 and 2. An answer of fewer than two
        // bytes has no such cut, and the loop does not run.
        for (std::size_t at = 1; at < c.answer.size(); at++) {
            auto head = std::make_unique<answer_head>();
            if (feed_answer_head(head.get(), c.answer.data(), at))
                feed_answer_head(head.get(), c.answer.data() + at, c.answer.size() - at);
            // ASSERT rather than EXPECT: it leaves the function at the first bad cut, and the
            // remaining rows with it, so one mistake does not print a message for each byte.
            ASSERT_EQ(c.expected, read_head(*head, c.proxy)) << "split at " << at;
        }
    }
}

TEST(cache_verdict, real_peers)
{
    check_cases(peer_cases, std::size(peer_cases));
}

TEST(cache_verdict, rules)
{
    check_cases(rule_cases, std::size(rule_cases));
}

TEST(cache_verdict, lists)
{
    check_cases(list_cases, std::size(list_cases));
}

TEST(answer_head, forms)
{
    check_cases(form_cases, std::size(form_cases));
}

// Realistic heads of random make: Via paths and cache header lists drawn from
// what real caches send, each list in one line or a line per member.
struct generated_head {
    // Per header, its members, farthest first.
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    std::string others;  // single-valued lines

    // Writes the same members in either layout and in the same order, so the last one stays the
    // nearest. X-Cache with HIT and MISS becomes "X-Cache: HIT, MISS" in one line or, when split,
    // a line for HIT and then one for MISS. A list without members writes no line, rather than a
    // header with an empty value.
    std::string text(bool split) const
    {
        std::string head = ok + others;
        for (const auto& [name, members] : lists) {
            if (members.empty())
                continue;
            if (split) {
                for (const std::string& m : members)
                    head += name + ": " + m + "\r\n";
                continue;
            }
            head += name + ": ";
            for (std::size_t i = 0; i < members.size(); i++)
                head += (i ? ", " : "") + members[i];
            head += "\r\n";
        }
        return head + "\r\n";
    }
};

// Draws a head from fixed pools. Picks and counts use random() % n rather than a standard
// distribution: the C++ standard fixes the numbers of mt19937 but not those of a distribution, so
// a seed gives the same heads with any library. A change in the order of the draws changes the
// heads that follow.
generated_head generate(std::mt19937& random)
{
    // Returns a copy, since some pools are temporaries that are gone after the statement. The pool
    // must not be empty, as a remainder by 0 is undefined.
    auto pick = [&](const std::vector<std::string>& pool) { return pool[random() % pool.size()]; };
    const std::vector<std::string> names = {"127.0.0.1", "parent.example", "child", "10.1.2.3", "[fe80::cafe:1]", ""};
    const std::vector<std::string> hops = {
        "http/1.1 ts (ApacheTrafficServer/9.2.9 [cMsSfW])", "http/1.1 ts (ApacheTrafficServer/9.2.9 [cHs f ])",
        "http/1.1 ts2 (ApacheTrafficServer/9.2.9 [cSsSfU])", "1.1 varnish (Varnish/7.1)", "1.1 varnish",
        "1.0 tinyproxy (tinyproxy/1.11.1)", "1.1 127.0.0.1:3128 (ExampleProxy/6.6)", "1.1 parent.example (ExampleProxy/6.6)",
        "1.1 child", "1.1 [2001:db8::ca]", "1.1 [fe80::cafe:1]:8080", "1.1 eproxy (ExampleProxy/6.6 [cHs f ])",
        "1.0 127.0.0.1:18000"};
    const std::vector<std::string> words = {"HIT", "MISS", "TCP_MEM_HIT", "TCP_REFRESH_MISS", "STALE", "FOO", "Hit"};
    const std::vector<std::string> parameters = {"hit", "fwd=miss", "fwd=stale", "fwd=uri-miss; stored", "hit=?0",
                                                 "fwd=; hit", "ttl=3"};
    generated_head g;
    // Gives 0 to most, both included: some(4) is random() % 5. The loops below call it in their
    // first part, so each count is drawn once and not again on each turn.
    auto some = [&](int most) { return static_cast<int>(random() % (most + 1)); };
    std::vector<std::string> via, x_cache, cache_status, cf;
    for (int i = some(4); i > 0; i--)
        via.push_back(pick(hops));
    for (int i = some(3); i > 0; i--) {
        std::string name = pick(names);
        x_cache.push_back(pick(words) + (name.empty() ? "" : " from " + name));
    }
    for (int i = some(3); i > 0; i--) {
        std::string name = pick(names);
        // A Cache-Status member starts with the name of its cache, so an empty name is replaced by
        // anon instead of being left out as in X-Cache.
        cache_status.push_back((name.empty() ? "anon" : name) + "; " + pick(parameters));
    }
    for (int i = some(1); i > 0; i--)
        cf.push_back(pick({"HIT", "MISS", "DYNAMIC"}));
    // behind_a_cdn matches its members to these lists by position, so this order and the one there
    // must stay the same.
    g.lists = {{"Via", via}, {"X-Cache", x_cache}, {"Cache-Status", cache_status}, {"CF-Cache-Status", cf}};
    // About one head in three gets X-Varnish, with one number, which can read as a miss, or with
    // two, which can read as a hit. The draw does not look at Via, so the numbers can also appear
    // in a head that names no Varnish.
    if (random() % 3 == 0)
        g.others += pick({"X-Varnish: 7\r\n", "X-Varnish: 32770 4\r\n"});
    if (random() % 3 == 0)
        g.others += pick({"Age: 0\r\n", "Age: 12\r\n"});
    return g;
}

// The same head with a CDN in front of the origin: farther than anything else
// on the way, so its members come first in each list.
generated_head behind_a_cdn(generated_head g)
{
    // In the order of the lists: Via, X-Cache, Cache-Status, CF-Cache-Status. There must be one
    // member for each list, as the loop indexes both with i.
    const std::vector<std::string> cdn_members = {"1.1 cdn-edge.example", "HIT from cdn-edge.example",
                                                  "ExampleCDN; hit", "HIT"};
    // The member goes in even where a list was empty, so the result has all four headers. g was
    // passed by value, and the caller's head stays as it was for the comparison.
    for (std::size_t i = 0; i < g.lists.size(); i++)
        g.lists[i].second.insert(g.lists[i].second.begin(), cdn_members[i]);
    return g;
}

// Properties every reading keeps, on many generated heads: a list reads the
// same in one line or in several; what a CDN farther away adds never changes
// the nearest verdict; the layers are well formed.
TEST(cache_verdict, properties_hold_on_generated_heads)
{
    // The seed is fixed: a failure comes back on the next run, and the trace shows the head that
    // caused it.
    std::mt19937 random(16);
    // These count the heads that put the checks below to work. Without them, a generator that
    // produced no cache headers would pass with next to nothing tested.
    int with_nearest = 0, with_upstream = 0;
    for (int n = 0; n < 20000; n++) {
        generated_head g = generate(random);
        std::string one_line = g.text(false);
        SCOPED_TRACE(one_line);
        reading r = read_answer(one_line);
        ASSERT_EQ(r, read_answer(g.text(true)));
        // The head with the CDN is written in either layout at random. Only its verdict and
        // evidence are compared with the plain reading; the layers may differ, since the CDN can
        // add its own.
        reading cdn = read_answer(behind_a_cdn(g).text(random() % 2));
        // One side is a std::string so that the texts are compared and not their addresses, and a
        // failure prints words.
        ASSERT_EQ(cache_verdict_text(r.verdict), std::string(cache_verdict_text(cdn.verdict)));
        ASSERT_EQ(r.evidence, cdn.evidence);

        // The head is read again for the cache_reading itself, because a reading has already
        // flattened the layers to text, and the checks below need their count and flags.
        auto head = std::make_unique<answer_head>();
        feed_answer_head(head.get(), one_line.data(), one_line.size());
        cache_reading c = read_cache_verdict(*head, loopback);
        ASSERT_LE(c.layer_count, cache_layer_limit);
        for (int i = 0; i < c.layer_count; i++) {
            ASSERT_NE(cache_verdict::unknown, c.layers[i].verdict);
            // The mark belongs on layer 0, and only when the overall verdict is known. With an
            // unknown verdict, layer 0 is a farther cache and must not carry it.
            ASSERT_EQ(i == 0 && c.verdict != cache_verdict::unknown, c.layers[i].nearest);
        }
        if (c.verdict != cache_verdict::unknown) {
            ASSERT_EQ(c.verdict, c.layers[0].verdict);
            ASSERT_STREQ(c.evidence, c.layers[0].evidence);
            with_nearest++;
        }
        // Adds 1 when there is a layer besides the nearest: one layer under an unknown verdict
        // counts (1 > 0), while one layer that is itself the nearest does not (1 > 1).
        with_upstream += c.layer_count > (c.verdict != cache_verdict::unknown);
    }
    // The generator reaches both kinds of reading often.
    EXPECT_LT(3000, with_nearest);
    // Out of 20000 heads, 3000 is a floor of 15 percent for each kind.
    EXPECT_LT(3000, with_upstream);
}

TEST(answer_head, reads_past_interim_heads)
{
    check_cases(interim_cases, std::size(interim_cases));
}

// The bound counts every byte fed, interim heads included: a peer that sends
// nothing else is read no further, and nothing grows meanwhile.
TEST(answer_head, interim_heads_count_towards_the_bound)
{
    // At least twice the bound, so that reading must stop because of the bound and not because the
    // bytes ran out.
    std::string endless;
    while (endless.size() < 2 * answer_head_bound)
        endless += go_on;
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, endless.size()}) {
        SCOPED_TRACE(piece);
        auto head = std::make_unique<answer_head>();
        std::size_t fed = 0;
        while (fed < endless.size()) {
            std::size_t n = std::min(piece, endless.size() - fed);
            bool more = feed_answer_head(head.get(), endless.data() + fed, n);
            fed += n;
            // A complete interim head is dropped, so what is held between calls is at most a part
            // of one: 24 of the 25 bytes of go_on.
            EXPECT_LT(head->length, go_on.size()) << "an interim head was kept";
            if (!more)
                break;
        }
        EXPECT_TRUE(head->finished);
        // taken stops at the bound even when the piece ran past it, while length stays small: the
        // limit is on the bytes read, not on the bytes kept.
        EXPECT_EQ(answer_head_bound, head->taken);
        EXPECT_GE(fed, answer_head_bound);
        // The piece that reaches the bound is the last one fed. In pieces of 1, fed is then the
        // bound itself; longer pieces overshoot it by less than one piece.
        EXPECT_LT(fed, answer_head_bound + piece);
        EXPECT_EQ(reading({no_status, unknown, "", ""}), read_head(*head));
    }
    // A final head that alone would end exactly at the bound: behind an
    // interim head its last line lies past it.
    std::string start = ok + "X-Pad: ";
    // These 33 bytes end the final head. The 25 bytes of go_on push its last 25 past the bound, so
    // 8 of the 33 still fit: CR LF and "X-Cach". That line is incomplete and gives no verdict,
    // while the status at the front is read as before.
    std::string tail = "\r\nX-Cache: HIT from 127.0.0.1\r\n\r\n";
    // The padding fills what is left, so the bound must exceed start and tail together; the sizes
    // are unsigned, and the difference would wrap otherwise.
    std::string final_head = start + std::string(answer_head_bound - start.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(answer_head_bound, final_head.size());
    EXPECT_EQ(reading({200, hit, "X-Cache", near_hit}), read_answer(final_head));
    EXPECT_EQ(reading({200, unknown, "", ""}), read_answer(go_on + final_head));
}

// Pieces that cut the status line and the closing CR LF CR LF: more is
// wanted up to the piece with the last LF, and nothing after it is kept.
TEST(answer_head, stops_at_the_end_of_the_head)
{
    // The fourth piece stops after the CR of the empty line, and the fifth starts with its LF. The
    // rest of the fifth is a HIT that must be dropped: if it were kept, it would be the last
    // X-Cache member and turn the miss into a hit.
    const char* pieces[] = {"HT", "TP/1.0 200 OK\r", "\n", "X-Cache: MISS from 127.0.0.1\r\n\r",
                            "\nX-Cache: HIT from 127.0.0.1\r\n\r\n"};
    auto head = std::make_unique<answer_head>();
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(feed_answer_head(head.get(), pieces[i], strlen(pieces[i]))) << i;
    EXPECT_FALSE(feed_answer_head(head.get(), pieces[4], strlen(pieces[4])));
    EXPECT_TRUE(head->ended);
    EXPECT_EQ(std::string("HTTP/1.0 200 OK\r\nX-Cache: MISS from 127.0.0.1\r\n\r\n"),
              std::string(head->bytes, head->length));
    // Once the head has ended, further bytes are refused and leave the reading as it was.
    EXPECT_FALSE(feed_answer_head(head.get(), "more", 4));
    EXPECT_EQ(reading({200, miss, "X-Cache", near_miss}), read_head(*head));
}

// Every form of the empty line closes the head, fed a byte at a time: more is
// wanted up to its last byte and not after.
TEST(answer_head, each_line_end_closes_the_head)
{
    for (const char* end : {"\r\n\r\n", "\n\n", "\n\r\n", "\r\n\n"}) {
        SCOPED_TRACE(testing::PrintToString(end));
        std::string head_text = std::string("HTTP/1.0 200 OK") + end;
        auto head = std::make_unique<answer_head>();
        // This feeds all but the last byte. "HTTP/1.0 200 OK" and two LFs make 17 bytes, so 16
        // calls want more and the 17th does not.
        for (std::size_t i = 0; i + 1 < head_text.size(); i++)
            ASSERT_TRUE(feed_answer_head(head.get(), &head_text[i], 1)) << i;
        EXPECT_FALSE(feed_answer_head(head.get(), &head_text.back(), 1));
        EXPECT_TRUE(head->ended);
        EXPECT_EQ(head_text.size(), head->length);
    }
    // A CR alone is no line end, nor is a run of CRs after one.
    for (const char* text : {"X-A: 1\r\r\r\n", "X-A: 1\n\r\r\n", "X-A: 1\r\n\r\r\r\n"}) {
        // An empty line may hold one CR before its LF but not two: LF CR LF closed the head above,
        // while LF CR CR LF here leaves it open and more is wanted.
        auto head = std::make_unique<answer_head>();
        std::string answer = ok + text;
        EXPECT_TRUE(feed_answer_head(head.get(), answer.data(), answer.size())) << testing::PrintToString(text);
        EXPECT_FALSE(head->ended);
    }
}

TEST(answer_head, no_head_is_known_at_the_first_byte_that_differs)
{
    auto head = std::make_unique<answer_head>();
    // "HTT" could still become "HTTP/", so more is wanted. The X in fourth place rules that out,
    // and feeding stops there instead of waiting for a line end.
    EXPECT_TRUE(feed_answer_head(head.get(), "HTT", 3));
    EXPECT_FALSE(feed_answer_head(head.get(), "X", 1));
    EXPECT_FALSE(head->has_head);
    reset_answer_head(head.get());
    EXPECT_FALSE(feed_answer_head(head.get(), "<html>", 6));
    EXPECT_EQ(reading({no_status, unknown, "", ""}), read_head(*head));
}

// A head longer than the bound: what fits counts, whole lines only; what
// comes after the bound is not read.
TEST(answer_head, longer_than_the_bound)
{
    // This line is longer than the bound by itself, so whatever follows it lies wholly past the
    // bound.
    std::string filler = "X-Filler: " + std::string(answer_head_bound, 'a') + "\r\n";
    // In the third row the status line, the 6 characters of "Age: 1" and the digits fill the bound
    // exactly, so the CR LF of the Age line falls outside. Taken as it stands, the line would be
    // an age above 0 and thus a hit; cut short, it must not count. The fourth row shows that the
    // status is read even from an incomplete line.
    struct bound_case {
        const char* name;
        std::string answer;
        reading expected;
    } cases[] = {
        {"verdict before the bound", ok + "X-Cache: HIT from 127.0.0.1\r\n" + filler + "X-Cache: MISS\r\n\r\n",
         {200, hit, "X-Cache", near_hit}},
        {"verdict after the bound", ok + filler + "X-Cache: HIT from 127.0.0.1\r\n\r\n", {200, unknown, "", ""}},
        {"a line cut by the bound",
         ok + std::string("Age: 1") + std::string(answer_head_bound - ok.size() - 6, '2') + "\r\n\r\n",
         {200, unknown, "", ""}},
        {"status line longer than the bound", "HTTP/1.1 200 " + std::string(answer_head_bound, 'O') + "\r\n\r\n",
         {200, unknown, "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto head = std::make_unique<answer_head>();
        EXPECT_FALSE(feed_answer_head(head.get(), c.answer.data(), c.answer.size()));
        // The head is full but not ended. length alone does not tell a cut head from one that just
        // fits: ends_exactly_at_the_bound has the same length with ended set.
        EXPECT_EQ(answer_head_bound, head->length);
        EXPECT_FALSE(head->ended);
        EXPECT_EQ(c.expected, read_head(*head));
        EXPECT_EQ(c.expected, read_answer(c.answer, 1000));
    }
}

// The closing empty line may be the very last byte that fits.
TEST(answer_head, ends_exactly_at_the_bound)
{
    std::string start = ok + "X-Cache: HIT from 127.0.0.1\r\nX-Pad: ";
    // The 4 taken off are for the closing CR LF CR LF, which become the last bytes within the
    // bound; "body" lies beyond it.
    std::string answer = start + std::string(answer_head_bound - start.size() - 4, 'p') + "\r\n\r\nbody";
    auto head = std::make_unique<answer_head>();
    EXPECT_FALSE(feed_answer_head(head.get(), answer.data(), answer.size()));
    EXPECT_TRUE(head->ended);
    EXPECT_EQ(answer_head_bound, head->length);
    EXPECT_EQ(reading({200, hit, "X-Cache", near_hit}), read_head(*head));
}

TEST(answer_head, reset_forgets_the_last_answer)
{
    auto head = std::make_unique<answer_head>();
    std::string first = ok + "X-Cache: HIT from 127.0.0.1\r\n\r\n";
    feed_answer_head(head.get(), first.data(), first.size());
    reset_answer_head(head.get());
    // Two whole lines but no empty one, so the head is still open and more is wanted. Had anything
    // of the first answer stayed behind, the reading could show its 200 or its hit.
    std::string second = "HTTP/1.0 404 Not Found\r\nAge: 0\r\n";
    EXPECT_TRUE(feed_answer_head(head.get(), second.data(), second.size()));
    EXPECT_EQ(reading({404, unknown, "", ""}), read_head(*head));
}

TEST(next_field_value, cuts_the_value_to_the_buffer)
{
    auto head = std::make_unique<answer_head>();
    std::string answer = ok + "X-Long: abcdefgh\r\n\r\n";
    feed_answer_head(head.get(), answer.data(), answer.size());
    // Room for four characters and the NUL: "abcdefgh" is cut to "abcd", and length reports the 4
    // that were stored, not the 8 in the header.
    char value[5];
    // position is the caller's place in the head and is passed by address, so it can move with
    // each search. It is set back to 0 below, so that the search for another name starts from the
    // beginning.
    std::size_t position = 0, length = 0;
    ASSERT_TRUE(next_field_value(*head, "x-long", &position, value, sizeof value, &length));
    EXPECT_STREQ("abcd", value);
    EXPECT_EQ(4u, length);
    position = 0;
    EXPECT_FALSE(next_field_value(*head, "X-Missing", &position, value, sizeof value, &length));
}

}  // namespace
