// SPDX-License-Identifier: MIT
// The first bytes of an answer, kept as they arrive, and what they say: the
// status code and whether a cache on the way answered from its store.
#pragma once

#include <cstddef>

// How much of an answer's head is kept and read. 16 KiB is twice the 8 KiB
// that common servers and proxies accept for one header line, far above the
// few hundred bytes the heads of real proxies' answers carry, and well inside
// a socket's or a pipe's default buffer, so a peek at that much never waits
// on the reader. An answer with a longer head is read from what fits. The
// bound counts the interim heads before the final one as well, so a peer
// that sends nothing but interim heads is read through the buffer no longer.
constexpr std::size_t answer_head_bound = 16384;

constexpr int no_status = -1;

enum class cache_verdict { unknown, hit, miss, stale };

// One answer's head as far as it has come. A record holds one answer: start
// each answer with a fresh record or reset_answer_head. The kept bytes are
// never the whole answer's, so the relay goes on relaying all of it.
//
// Interim heads (status 1xx, such as 100 Continue, which a proxy may send
// before its answer) say nothing about the answer: each is dropped once its
// status line is in, and the head after it is read in its place. 101
// Switching Protocols is final: what follows it is no longer HTTP.
struct answer_head {
    char bytes[answer_head_bound];  // the head that counts; only the first `length` are set
    std::size_t length = 0;
    std::size_t taken = 0;  // bytes fed, interim heads included; never more than answer_head_bound
    bool finished = false;  // no more bytes are wanted
    bool has_head = false;  // the kept bytes begin with "HTTP/"
    bool ended = false;     // the empty line that closes the head is the last kept byte
    int line_end = 0;       // 1: just after a LF, 2: after a LF and a CR, else 0
    bool status_line_in = false;  // the head being fed has its status line complete
    bool in_interim = false;      // the head being fed is an interim one: nothing of it is kept
};

// The proxy as the client addressed it, so that its own headers can be told
// from those of caches farther away: the name it was given (a host name or
// an address, IPv6 with or without brackets) and the numeric address
// connected to. Either may be "".
struct proxy_names {
    const char* name = "";
    const char* address = "";
};

// A reading names at most this many layers; farther ones are left out.
constexpr int cache_layer_limit = 8;
// Room for a cache's name as a header gives it; a longer name is not kept.
constexpr std::size_t cache_host_size = 128;

// One cache on the way that said how it answered.
struct cache_layer {
    cache_verdict verdict = cache_verdict::unknown;  // never unknown in a reading's list
    const char* evidence = "";                       // the header it came from (library-owned text)
    char host[cache_host_size];                      // the cache's name as its header gives it; "" when none
    bool nearest = false;                            // the proxy the client connected to
};

// What the cache rules read from a head: the verdict of the nearest cache,
// the proxy the client connected to, with evidence the name of the header it
// came from (library-owned text) or "" for unknown; and every cache that
// reported, nearest first: the nearest cache's own reading (when it has one),
// then the farther ones. Only the first layer_count layers are set.
struct cache_reading {
    cache_verdict verdict = cache_verdict::unknown;
    const char* evidence = "";
    cache_layer layers[cache_layer_limit];
    int layer_count = 0;
};

// Makes head ready for the next answer.
void reset_answer_head(answer_head* head);

// Takes the next length bytes of the answer. Returns true while more are
// wanted; false from the call that sees the end of the final head, brings
// the bytes fed to answer_head_bound, or finds that the answer (or the head
// after an interim one) does not begin with "HTTP/" (an answer with no
// head). Bytes past that point are not kept.
bool feed_answer_head(answer_head* head, const char* data, std::size_t length);

// The three-digit code of the status line, or no_status when the answer does
// not begin with a readable one or its final head never came (it ended, or
// the bound was reached, before or inside an interim head). Reads what has
// been fed so far.
int read_answer_status(const answer_head& head);

// The next field named name (any case) among the complete header lines fed
// so far, from *position on (0: the first field line): its value copied into
// value (size bytes, always terminated, cut when longer), folded lines joined
// by one blank, outer white space trimmed, *length set to the bytes copied
// (NUL bytes of the value included, which the terminator alone would hide),
// and *position moved past it. Repeated lines of a field are the parts of one list, in
// order. Returns false, with value and *position unchanged, when no more
// such field lines are there.
bool next_field_value(const answer_head& head, const char* name, std::size_t* position, char* value, std::size_t size,
                      std::size_t* length);

// The cache verdict of the head fed so far, as the proxy named by proxy
// reported it, and every farther cache that reported, in reading's layers.
// A verdict comes only from evidence that can be tied to that proxy: its own
// Via element, or a header that names it; anything else is a farther layer.
// Unknown with evidence "" when nothing can be tied to it.
cache_reading read_cache_verdict(const answer_head& head, const proxy_names& proxy);

// The readings of a head that came through a tunnel: the proxy that carried
// it cannot have written or read a byte of it, so every cache that reported
// is a farther one, and the nearest verdict is unknown with evidence "".
cache_reading read_cache_layers_beyond_tunnel(const answer_head& head);

// "hit", "miss", "stale" or "unknown".
const char* cache_verdict_text(cache_verdict verdict);
