#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the client through one real proxy and checks, case by case, what the
# proxy and the origins behind it make observable.
#
# Usage: interop_test.sh CLIENT ECHO_ORIGIN PEER
#   CLIENT       the built client program
#   ECHO_ORIGIN  the built echo_origin program
#   PEER         httpd, ats, ats-stock (Traffic Server as installed, as far
#                as Pragma goes), tinyproxy, varnish or privoxy
#
# Exit status 0 only when every case behaved as the table below says for this
# peer; a missing package, no root or a peer that will not start is a failure.
# PEERS_KEEP=1 keeps the scratch directory (configs, logs, outputs) for a look.

set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=peers.sh
source "$here/peers.sh"

[ $# -eq 3 ] || { echo "usage: $0 CLIENT ECHO_ORIGIN PEER" >&2; exit 2; }
CLIENT=$1
ECHO_PROGRAM=$2
PEER=$3
[ -x "$CLIENT" ] || peers_fail "client program '$CLIENT' is missing"

# What each peer does with each capability, one row per case, run top to
# bottom (repeat fills the cache that reload then bypasses).  MATRIX.md
# explains the words; a change here belongs there too.  "-": the peer is not
# set up for the case, which is skipped.
EXPECTATIONS='
# case       httpd      ats        ats-stock  tinyproxy  varnish    privoxy
relay        whole      whole      whole      whole      whole      whole
repeat       cached     cached     cached     origin     cached     origin
verdict      X-Cache    Via        Via        unknown    X-Varnish  unknown
reload       refetch    refetch    ignored    forwarded  ignored    forwarded
conditional  passed-on  answered   answered   passed-on  answered   passed-on
check        hit        hit        hit        no-cache-reported hit   no-cache-reported
check-reload honoured   honoured   ignored    untested   ignored    untested
check-revalidation cache cache     cache      beyond     cache      beyond
check-private forbidden forbidden  forbidden  forbidden  forbidden  forbidden
check-no-store forbidden forbidden forbidden  forbidden  forbidden  forbidden
check-cookie hit        hit        hit        no-cache-reported not-stored:set-cookie no-cache-reported
check-big    not-stored:size hit   hit        no-cache-reported hit   no-cache-reported
trace0       self       self       self       same       same       refused
trace1       hop        hop        hop        same       same       refused
trace2       hop        hop        hop        same       same       hop
headers      forwarded  forwarded  forwarded  forwarded  forwarded  forwarded
upload       stored     stored     stored     stored     stored     stored
ping         series     series     series     series     series     series
mgr          proxy-400  proxy-400  proxy-400  proxy-400  origin-400 proxy-400
keepalive    closes     holds      holds      closes     closes     holds-then-closes
ipv6         fetched    -          -          -          -          -
tunnel       opened      opened      opened      opened      refused-400 opened
tunnel-port  refused-403 refused-403 refused-403 refused-403 refused-400 opened
tunnel-closed refused-503 closed     closed      refused-500 refused-400 refused-503
https        fetched     fetched     fetched     fetched     -           fetched
wrong-name   refused     refused     refused     refused     -           refused
unknown-ca   refused     refused     refused     refused     -           refused
'

CLIENT_SECONDS=60        # bound of one client run that is expected to end by itself
ANSWER_SECONDS=20        # bound for an answer to show up while a connection is held

# --- running the client -----------------------------------------------------

# Runs the client through the proxy; NAME.out and NAME.err in the work dir,
# the exit status in RC.  Options given later override -h and -p.
via_proxy() {
    local name=$1
    shift
    LAST=$W/$name
    timeout "$CLIENT_SECONDS" "$CLIENT" -h 127.0.0.1 -p "$PROXY_PORT" "$@" >"$LAST.out" 2>"$LAST.err"
    RC=$?
    [ $RC -eq 124 ] && fail "$name: the client did not finish within ${CLIENT_SECONDS}s"
    return 0
}

# Length of the answer head including its blank line, or more than the file
# holds when there is no blank line.
head_length() {
    LC_ALL=C awk 'BEGIN { RS = "\r\n\r\n" } { print length($0) + 4; exit } END { if (NR == 0) print 4 }' "$1"
}
status_line() { head -n 1 "$1" | tr -d '\r'; }
# Value of the first header NAME (case-insensitive) in the answer head.
header_value() {
    head -c "$(head_length "$1")" "$1" | tr -d '\r' |
        awk -v want="$(echo "$2" | tr '[:upper:]' '[:lower:]')" -F': *' 'NR > 1 && tolower($1) == want { sub(/^[^:]*: */, ""); print; exit }'
}
body_of() { tail -c +"$(($(head_length "$1") + 1))" "$1"; }
sha_of() { sha256sum | cut -d' ' -f1; }
size_of() { stat -c %s "$1"; }

# True when FILE holds an answer head and all the Content-Length bytes after it.
answer_complete() {
    local file=$1 size hlen length
    [ -s "$file" ] || return 1
    size=$(size_of "$file")
    hlen=$(head_length "$file")
    [ "$hlen" -le "$size" ] || return 1
    length=$(header_value "$file" Content-Length)
    [ -n "$length" ] && [ "$size" -ge $((hlen + length)) ]
}

# --- checks -------------------------------------------------------------------

CASE_FAILURES=()
fail() { CASE_FAILURES+=("$*"); }

expect_rc() { [ "$RC" -eq "$1" ] || fail "$(basename "$LAST"): exit status $RC, expected $1 (stderr: $(head -c 300 "$LAST.err"))"; }
expect_status() {
    local line
    line=$(status_line "$LAST.out")
    [[ $line =~ $1 ]] || fail "$(basename "$LAST"): status line '$line' does not match /$1/"
}
expect_body_file() {
    local want got
    want=$(sha_of <"$1")
    got=$(body_of "$LAST.out" | sha_of)
    [ "$want" = "$got" ] || fail "$(basename "$LAST"): body differs from $(basename "$1") ($(body_of "$LAST.out" | wc -c) bytes, expected $(size_of "$1"))"
}
# grep would split a text with line ends into several patterns, one of them
# empty, and match anything: compare in the shell instead (the bodies checked
# this way are request heads, text without NUL bytes).
expect_body_has() {
    local body
    body=$(body_of "$LAST.out"; echo .)
    body=${body%.}
    [[ $body == *"$1"* ]] || fail "$(basename "$LAST"): body lacks '$(printf '%q' "$1")'"
}
expect_empty_body() {
    local n
    n=$(body_of "$LAST.out" | wc -c)
    [ "$n" -eq 0 ] || fail "$(basename "$LAST"): a body of $n bytes where none belongs"
}
expect_equal() { [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"; }

echo_requests() { wc -l <"$ECHO_LOG"; }
last_origin_line() { grep -E "\"[A-Z]+ (http://[^/ ]*)?$1 HTTP/1\.[01]\"" "$ORIGIN_ACCESS_LOG" | tail -n 1; }

# Polls the proxy's own log, with a bound, for a line holding TEXT.  Only
# called for lines that must appear; the peer may write them after closing.
proxy_logged() {
    local i
    for ((i = 0; i < 200; i++)); do
        grep -qaF -- "$1" "$PROXY_REQUEST_LOG" && return 0
        sleep 0.05
    done
    return 1
}

# --- the cases ------------------------------------------------------------------

O='' E=''

# Runs the client like via_proxy, with standard output going into a pipe
# (read by cat into NAME.out) instead of straight into the file.
# shellcheck disable=SC2317 # called as "$runner" in case_relay
via_proxy_piped() {
    local name=$1
    shift
    LAST=$W/$name
    timeout "$CLIENT_SECONDS" "$CLIENT" -h 127.0.0.1 -p "$PROXY_PORT" "$@" 2>"$LAST.err" | cat >"$LAST.out"
    RC=${PIPESTATUS[0]}
    [ "$RC" -eq 124 ] && fail "$name: the client did not finish within ${CLIENT_SECONDS}s"
    return 0
}

# The 1 MiB file comes through byte for byte, random bytes and zeros alike,
# whether standard output is a file or a pipe.
case_relay() {
    local runner
    for runner in via_proxy via_proxy_piped; do
        "$runner" "relay-$runner" "$O/big1m.bin"
        expect_rc 0
        expect_status '^HTTP/1\.[01] 200 '
        expect_body_file "$ORIGIN_WWW/big1m.bin"
        [ -s "$LAST.err" ] && fail "relay-$runner: unexpected standard error: $(head -c 200 "$LAST.err")"
    done
}

# A second plain fetch: from the proxy's cache, or from the origin again.
case_repeat() {
    local before after
    before=$(peers_origin_hits /reload.txt)
    via_proxy repeat-1 "$O/reload.txt"
    expect_rc 0
    expect_status '^HTTP/1\.[01] 200 '
    expect_body_file "$ORIGIN_WWW/reload.txt"
    via_proxy repeat-2 "$O/reload.txt"
    expect_rc 0
    expect_status '^HTTP/1\.[01] 200 '
    expect_body_file "$ORIGIN_WWW/reload.txt"
    after=$(peers_origin_hits /reload.txt)
    case $1 in
        cached) expect_equal "origin fetches for two plain requests" $((after - before)) 1 ;;
        origin) expect_equal "origin fetches for two plain requests" $((after - before)) 2 ;;
    esac
}

# --details on two plain fetches of an object nobody asked for before, and a
# third counted with --json: the cache verdict each answer's head gives, held
# against what the origin saw.  HEADER: a miss, then hits, read from that
# header; unknown: no answer says.  No cache stands behind these proxies, so
# no line names a farther one.
case_verdict() {
    local before after i line verdicts=() json
    local line_re='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[1\]: [0-9]+\.[0-9]{3} secs, -?[0-9]+\.[0-9]{6} KB/s, status=200, cache=([a-z]+\([A-Za-z-]*\)), upstream=none, connect=[0-9]+\.[0-9]{3} ms, first_byte=[0-9]+\.[0-9]{3} ms, total=[0-9]+\.[0-9]{3} ms$'
    before=$(peers_origin_hits /verdict.txt)
    for i in 1 2; do
        via_proxy "verdict-$i" --details "$O/verdict.txt"
        expect_rc 0
        expect_status '^HTTP/1\.[01] 200 '
        expect_body_file "$ORIGIN_WWW/verdict.txt"
        line=$(cat "$LAST.err")
        if [[ $line =~ $line_re ]] && [ "$(wc -l <"$LAST.err")" -eq 1 ]; then
            verdicts+=("${BASH_REMATCH[1]}")
        else
            fail "verdict-$i: standard error is not one timing line with details: $line"
            verdicts+=("?")
        fi
    done
    via_proxy verdict-json -s --json "$O/verdict.txt"
    expect_rc 0
    json=$(head -n 1 "$LAST.out")
    after=$(peers_origin_hits /verdict.txt)
    if [ "$1" = unknown ]; then
        expect_equal "verdict: first fetch" "${verdicts[0]}" "unknown()"
        expect_equal "verdict: second fetch" "${verdicts[1]}" "unknown()"
        [[ $json == *'"status":200,"cache":"unknown","cache_evidence":null,'* ]] ||
            fail "verdict-json: $json"
        expect_equal "origin fetches for three plain requests" $((after - before)) 3
    else
        expect_equal "verdict: first fetch" "${verdicts[0]}" "miss($1)"
        expect_equal "verdict: second fetch" "${verdicts[1]}" "hit($1)"
        [[ $json == *"\"status\":200,\"cache\":\"hit\",\"cache_evidence\":\"$1\","* ]] ||
            fail "verdict-json: $json"
        expect_equal "origin fetches for three plain requests" $((after - before)) 1
    fi
    grep -q '^{"summary":{"attempts":1,"successes":1,"failures":0,' "$LAST.out" ||
        fail "verdict-json: no summary object: $(tail -n 1 "$LAST.out")"
}

# -r on the object that repeat left in the cache.
case_reload() {
    local before after
    before=$(peers_origin_hits /reload.txt)
    via_proxy reload -r "$O/reload.txt"
    expect_rc 0
    expect_status '^HTTP/1\.[01] 200 '
    expect_body_file "$ORIGIN_WWW/reload.txt"
    after=$(peers_origin_hits /reload.txt)
    case $1 in
        refetch | forwarded)
            expect_equal "origin fetches for -r" $((after - before)) 1
            ;;
        ignored)
            expect_equal "origin fetches for -r (the peer answers from its cache)" $((after - before)) 0
            ;;
    esac
    if [ "$1" = forwarded ]; then
        last_origin_line /reload.txt | grep -qF 'pragma="no-cache"' ||
            fail "reload: the origin did not see Pragma: no-cache: $(last_origin_line /reload.txt)"
    fi
}

# -i with the file's Last-Modified, a later date and an earlier one.
# passed-on: the origin sees each If-Modified-Since as sent and decides;
# answered: the proxy fetches the object once, plainly, and decides itself.
IMS_CASES='
# seconds     date text the origin must see        status  body
1000000000    Sun, 09 Sep 2001 01:46:40 GMT        304     none
1500000000    Fri, 14 Jul 2017 02:40:00 GMT        304     none
946684800     Sat, 01 Jan 2000 00:00:00 GMT        200     file
'
case_conditional() {
    local seconds text status body before after line n=0
    before=$(peers_origin_hits /ims.txt)
    while read -r seconds rest; do
        [ -z "$seconds" ] || [ "${seconds:0:1}" = "#" ] && continue
        n=$((n + 1))
        text=$(sed -E 's/^(.*GMT) +([0-9]+) +([a-z]+)$/\1/' <<<"$rest")
        status=$(awk '{ print $(NF - 1) }' <<<"$rest")
        body=$(awk '{ print $NF }' <<<"$rest")
        via_proxy "ims-$seconds" -i "$seconds" "$O/ims.txt"
        expect_rc 0
        expect_status "^HTTP/1\\.[01] $status "
        if [ "$body" = file ]; then expect_body_file "$ORIGIN_WWW/ims.txt"; else expect_empty_body; fi
        if [ "$1" = passed-on ]; then
            line=$(last_origin_line /ims.txt)
            [[ $line == *"ims=\"$text\""* ]] || fail "ims-$seconds: the origin did not see If-Modified-Since: $text: $line"
        fi
    done <<<"$IMS_CASES"
    after=$(peers_origin_hits /ims.txt)
    case $1 in
        passed-on) expect_equal "origin requests for $n conditional requests" $((after - before)) "$n" ;;
        answered)
            expect_equal "origin requests for $n conditional requests" $((after - before)) 1
            last_origin_line /ims.txt | grep -qF 'ims="-"' ||
                fail "conditional: the proxy's own fetch carried If-Modified-Since: $(last_origin_line /ims.txt)"
            ;;
    esac
}

# -t N towards the echo origin, whose answer shows the head it received.
# self: the proxy answers with the request it got; hop: forwarded with
# Max-Forwards lowered by one; same: forwarded unchanged; refused: 501.
case_trace() {
    local n=$1 kind=$2 before after
    before=$(echo_requests)
    via_proxy "trace$n" -t "$n" "$E/trace$n"
    after=$(echo_requests)
    expect_rc 0
    case $kind in
        self)
            expect_status '^HTTP/1\.[01] 200 '
            expect_equal "trace$n: Content-Type" "$(header_value "$LAST.out" Content-Type)" message/http
            expect_body_has "TRACE $E/trace$n HTTP/1.0"$'\r\n'
            expect_body_has $'\r\n'"Max-Forwards: $n"$'\r\n'
            expect_equal "trace$n: requests reaching the origin" $((after - before)) 0
            ;;
        hop | same)
            local mf=$n
            [ "$kind" = hop ] && mf=$((n - 1))
            expect_status '^HTTP/1\.[01] 200 '
            expect_equal "trace$n: requests reaching the origin" $((after - before)) 1
            tail -n 1 "$ECHO_LOG" | grep -qE "^TRACE (http://[^/ ]*)?/trace$n HTTP/1\.[01]$" ||
                fail "trace$n: the origin got '$(tail -n 1 "$ECHO_LOG")'"
            expect_body_has $'\r\n'"Max-Forwards: $mf"$'\r\n'
            ;;
        refused)
            expect_status '^HTTP/1\.[01] 501 '
            expect_equal "trace$n: requests reaching the origin" $((after - before)) 0
            ;;
    esac
}

# -H text with two lines reaches the origin as two header lines.
case_headers() {
    via_proxy headers -H 'X-Probe-One: 1\nX-Probe-Two: two words\n' "$E/headers"
    expect_rc 0
    expect_status '^HTTP/1\.[01] 200 '
    expect_body_has $'\r\nX-Probe-One: 1\r\n'
    expect_body_has $'\r\nX-Probe-Two: two words\r\n'
    body_of "$LAST.out" | grep -qaF '\n' && fail "headers: a literal backslash-n reached the origin"
}

# -m PUT -P: what lands on the origin's disk is the file sent.
UPLOAD_CASES='
# file        bytes     target       status
up-3m.bin     3145728   put.bin      201
up-12.bin     12        put.bin      204
up-empty.bin  0         empty.bin    201
'
case_upload() {
    local file bytes target status line
    while read -r file bytes target status; do
        [ -z "$file" ] || [ "${file:0:1}" = "#" ] && continue
        head -c "$bytes" /dev/urandom >"$W/$file"
        via_proxy "upload-$file" -m PUT -P "$W/$file" "$O/up/$target"
        expect_rc 0
        expect_status "^HTTP/1\\.[01] $status "
        if [ -f "$ORIGIN_UP/$target" ]; then
            [ "$(sha_of <"$ORIGIN_UP/$target")" = "$(sha_of <"$W/$file")" ] ||
                fail "upload-$file: the origin stored $(size_of "$ORIGIN_UP/$target") bytes that differ from the $bytes sent"
        else
            fail "upload-$file: nothing stored at $target"
        fi
        line=$(last_origin_line "/up/$target")
        [[ $line == *"\"PUT /up/$target HTTP/1."[01]\"* && $line == *"cl=\"$bytes\""* ]] ||
            fail "upload-$file: origin log line '$line' lacks the PUT with Content-Length $bytes"
    done <<<"$UPLOAD_CASES"
}

# -g 3 -I 1: three timing lines, a summary that agrees with them, nothing on
# standard output, and the pauses keep the three ends apart.
case_ping() {
    via_proxy ping -g 3 -I 1 "$O/ping.txt"
    expect_rc 0
    [ -s "$LAST.out" ] && fail "ping: $(size_of "$LAST.out") bytes on standard output"
    local line_re='^([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) \[([0-9]+)\]: ([0-9]+)\.([0-9]{3}) secs, (-?[0-9]+\.[0-9]{6}) KB/s$'
    local sum_re='^3 requests, round-trip \(secs\) min/avg/max = ([0-9]+)\.([0-9]{3})/([0-9]+)\.([0-9]{3})/([0-9]+)\.([0-9]{3})$'
    local lines=() line i=0 ms min=-1 max=-1 total=0 first_end='' last_end=''
    mapfile -t lines <"$LAST.err"
    expect_equal "ping: lines on standard error" "${#lines[@]}" 4
    for line in "${lines[@]:0:3}"; do
        i=$((i + 1))
        if [[ $line =~ $line_re ]]; then
            expect_equal "ping: number of timing line $i" "${BASH_REMATCH[2]}" "$i"
            ms=$((10#${BASH_REMATCH[3]} * 1000 + 10#${BASH_REMATCH[4]}))
            if ((min < 0 || ms < min)); then min=$ms; fi
            if ((ms > max)); then max=$ms; fi
            total=$((total + ms))
            [ -z "$first_end" ] && first_end=$(date -d "${BASH_REMATCH[1]}" +%s)
            last_end=$(date -d "${BASH_REMATCH[1]}" +%s)
        else
            fail "ping: timing line $i is '$line'"
        fi
    done
    if [[ ${lines[3]:-} =~ $sum_re ]]; then
        local r=("${BASH_REMATCH[@]}")
        expect_equal "ping: summary min" $((10#${r[1]} * 1000 + 10#${r[2]})) "$min"
        expect_equal "ping: summary avg" $((10#${r[3]} * 1000 + 10#${r[4]})) $((total / 3))
        expect_equal "ping: summary max" $((10#${r[5]} * 1000 + 10#${r[6]})) "$max"
    else
        fail "ping: summary is '${lines[3]:-}'"
    fi
    # One-second pacing puts at least two seconds between the first and the
    # third end; whole-second stamps can lose at most one of them.
    if [ -n "$first_end" ] && [ -n "$last_end" ] && [ $((last_end - first_end)) -lt 1 ]; then
        fail "ping: the three requests were not paced apart (ends at $first_end and $last_end)"
    fi
}

# mgr:PAGE becomes cache_object://HOST/PAGE with the -h host, which no peer
# serves.  proxy-400: the proxy refuses it and the origin never sees it;
# origin-400: the proxy hands it to the origin verbatim, which refuses it.
MGR_CASES='
# -h          target      request line sent
localhost     mgr:info    GET cache_object://localhost/info HTTP/1.0
127.0.0.1     mgr:menu    GET cache_object://127.0.0.1/menu HTTP/1.0
'
case_mgr() {
    local host target line
    while read -r host target line; do
        [ -z "$host" ] || [ "${host:0:1}" = "#" ] && continue
        via_proxy "$target" -h "$host" -v "$target"
        expect_rc 0
        [[ $(head -c 200 "$LAST.err") == "headers: '$line"$'\r\n'* ]] ||
            fail "$target: the echoed request does not begin with '$line': $(head -c 100 "$LAST.err")"
        expect_status '^HTTP/1\.[01] 400 '
        local url=${line#GET }
        url=${url% HTTP/1.0}
        peers_settle_origin
        case $1 in
            proxy-400)
                grep -qF "$url" "$ORIGIN_ACCESS_LOG" && fail "$target: the origin saw $url"
                if [ -n "$PROXY_REQUEST_LOG" ]; then
                    proxy_logged "$line" || fail "$target: the proxy's log never showed '$line'"
                fi
                ;;
            origin-400)
                grep -F "\"GET $url HTTP/1." "$ORIGIN_ACCESS_LOG" | grep -qE '" 400 ' ||
                    fail "$target: the origin did not log GET $url with 400"
                ;;
        esac
    done <<<"$MGR_CASES"
}

# -k: a peer that closes after its answer lets the client finish; one that
# holds the connection keeps the client reading after the whole answer is in.
# Standard output is unbuffered here so the answer can be seen while the
# client still waits.
case_keepalive() {
    if [ "$1" = closes ]; then
        via_proxy keepalive -k "$O/keepalive.txt"
        expect_rc 0
        expect_status '^HTTP/1\.[01] 200 '
        expect_body_file "$ORIGIN_WWW/keepalive.txt"
        return
    fi
    LAST=$W/keepalive
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
        stdbuf -o0 "$CLIENT" -h 127.0.0.1 -p "$PROXY_PORT" -k "$O/keepalive.txt" >"$LAST.out" 2>"$LAST.err" &
    local pid=$! i
    peers_record "$pid" client
    for ((i = 0; i < ANSWER_SECONDS * 20; i++)); do
        answer_complete "$LAST.out" && break
        peers_alive "$pid" || break
        sleep 0.05
    done
    if ! answer_complete "$LAST.out"; then
        fail "keepalive: no complete answer within ${ANSWER_SECONDS}s ($(size_of "$LAST.out") bytes)"
    elif ! peers_alive "$pid"; then
        fail "keepalive: the client had ended when the answer was in; the peer should hold the connection"
    fi
    expect_status '^HTTP/1\.[01] 200 '
    expect_body_file "$ORIGIN_WWW/keepalive.txt"
    if [ "$1" = holds ]; then
        # The peer would hold it for minutes: end the client here.
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        return
    fi
    # holds-then-closes: the peer's keep-alive time-out ends it; the client
    # then finishes by itself with status 0.
    if ! peers_wait_gone "$pid" "$CLIENT_SECONDS"; then
        fail "keepalive: the client still waited ${CLIENT_SECONDS}s after the answer"
        kill -TERM "$pid" 2>/dev/null
    fi
    wait "$pid"
    RC=$?
    expect_rc 0
}

# -h ::1 and -h [::1] through the peer's listener on [::1]: the 1 MiB file
# whole, and mgr: with the address in brackets; the peer's log shows each
# request coming from ::1.
case_ipv6() {
    if [ -z "${PROXY_IPV6:-}" ]; then
        SKIPPED="this machine's loopback has no ::1"
        return
    fi
    via_proxy ipv6-fetch -h ::1 "$O/big1m.bin"
    expect_rc 0
    expect_status '^HTTP/1\.[01] 200 '
    expect_body_file "$ORIGIN_WWW/big1m.bin"
    [ -s "$LAST.err" ] && fail "ipv6-fetch: unexpected standard error: $(head -c 200 "$LAST.err")"
    proxy_logged_from_ipv6 "\"GET $O/big1m.bin HTTP/1.0\" 200" ||
        fail "ipv6-fetch: the proxy's log never showed the fetch from ::1"
    via_proxy ipv6-mgr -h '[::1]' -v mgr:info
    expect_rc 0
    [[ $(head -c 200 "$LAST.err") == "headers: 'GET cache_object://[::1]/info HTTP/1.0"$'\r\n'* ]] ||
        fail "ipv6-mgr: the echoed request does not name [::1]: $(head -c 100 "$LAST.err")"
    expect_status '^HTTP/1\.[01] 400 '
    proxy_logged_from_ipv6 '"GET cache_object://[::1]/info HTTP/1.0" 400' ||
        fail "ipv6-mgr: the proxy's log never showed the request from ::1"
}

# Polls the proxy's log, with a bound, for a line from ::1 that holds TEXT.
proxy_logged_from_ipv6() {
    local i
    for ((i = 0; i < 200; i++)); do
        grep -a '^::1 ' "$PROXY_REQUEST_LOG" | grep -qaF -- "$1" && return 0
        sleep 0.05
    done
    return 1
}

# --- the cache check ------------------------------------------------------------

# Objects nobody asked for before, one per kind of answer: fresh for an hour
# with both validators; the same for one user only (private); not to be
# stored (no-store); setting a cookie; and 1 MiB. Each Cache-Control comes on
# one line: tinyproxy passes only the first line of a field that comes on
# several, and an origin's private on a line of its own is lost there.
CHECK_ORIGIN_LINES='        location /check-private/ { add_header Cache-Control "private, max-age=3600"; }
        location /check-no-store/ { add_header Cache-Control "no-store"; }
        location /check-cookie/ { expires 1h; add_header Set-Cookie "id=1"; }'
declare -A CHECK_PATHS=([check]=/check/object.txt [check-private]=/check-private/object.txt
    [check-no-store]=/check-no-store/object.txt [check-cookie]=/check-cookie/object.txt [check-big]=/check/big1m.bin)

make_check_objects() {
    local dir
    for dir in check check-private check-no-store check-cookie; do
        mkdir -p "$ORIGIN_WWW/$dir"
        printf 'origin file for the cache check: %s\n' "$dir" >"$ORIGIN_WWW/$dir/object.txt"
    done
    head -c 1048576 /dev/urandom >"$ORIGIN_WWW/check/big1m.bin"
    touch -d "@$ORIGIN_MTIME" "$ORIGIN_WWW"/check*/*
}

# The word after "KEY": in the check's JSON object.
check_word() { [[ $CHECK_JSON =~ \"$1\":\"([a-z-]+)\" ]] && echo "${BASH_REMATCH[1]}"; }
# Who answered the revalidation of KEY (if_modified_since or if_none_match).
check_revalidated_by() {
    [[ $CHECK_JSON =~ \"$1\":\{\"status\":304,\"from\":\"([a-z]+)\"\} ]] && echo "${BASH_REMATCH[1]}"
}

# --cache-check --json on the object of the row; CHECK_JSON is its object.
# The conclusion (why it is or is not cached, and for not-stored the facts
# that point where) must be WANT, the exit status 0 for a hit only, and the
# origin's log must agree with the steps' verdicts: it saw exactly one
# request for each step that went past the proxy's store (miss or stale), or
# for each step when the proxy reports no cache, and a Pragma: no-cache only
# where the proxy did not answer that reload from its store.
case_check() {
    local row=$1 want=$2 path=${CHECK_PATHS[$1]} before after verdicts=() verdict past=0 got facts
    before=$(peers_origin_hits "$path")
    via_proxy "$row" --json --cache-check "$O$path"
    after=$(peers_origin_hits "$path")
    CHECK_JSON=$(cat "$LAST.out")
    [ -s "$LAST.err" ] && fail "$row: unexpected standard error: $(head -c 300 "$LAST.err")"
    got=$(check_word why)
    if [ "$got" = not-stored ] && [[ $CHECK_JSON =~ \"facts\":\[([^]]*)\] ]]; then
        facts=${BASH_REMATCH[1]//\"/}
        got+=":${facts%%,*}"
    fi
    expect_equal "$row: the conclusion" "$got" "$want"
    if [ "$got" = hit ]; then expect_rc 0; else expect_rc 1; fi
    mapfile -t verdicts < <(grep -oE '"made":true,"skipped":false,"status":[0-9]+,"cache":"[a-z]+"' <<<"$CHECK_JSON" |
        sed -E 's/.*"cache":"([a-z]+)"/\1/')
    [ "${#verdicts[@]}" -eq 6 ] || fail "$row: ${#verdicts[@]} steps made, expected 6: $CHECK_JSON"
    for verdict in "${verdicts[@]}"; do
        case $verdict in
            miss | stale) past=$((past + 1)) ;;
            unknown) [[ $CHECK_JSON == *'"proxy_reports_cache":false'* ]] && past=$((past + 1)) ;;
        esac
    done
    expect_equal "$row: requests the origin saw" $((after - before)) "$past"
    local reload_line
    reload_line=$(grep -E "\"[A-Z]+ (http://[^/ ]*)?$path HTTP/1\.[01]\"" "$ORIGIN_ACCESS_LOG" | tail -n "$((after - before))" |
        grep -c 'pragma="no-cache"')
    if [ "${verdicts[2]:-}" = hit ]; then
        expect_equal "$row: origin lines with Pragma: no-cache for a reload from the store" "$reload_line" 0
    else
        expect_equal "$row: origin lines with Pragma: no-cache for a reload past the store" "$reload_line" 1
    fi
}

# The reloads and revalidations that the check of the cacheable object
# concluded: one word when both steps agree, else both.
case_check_pair() {
    local first second
    if [ "$1" = check-reload ]; then
        first=$(check_word pragma) second=$(check_word cache_control)
    else
        first=$(check_revalidated_by if_modified_since) second=$(check_revalidated_by if_none_match)
    fi
    [ "$first" = "$second" ] || first="$first/$second"
    expect_equal "$1: the conclusion" "$first" "$2"
}

# --- tunnels --------------------------------------------------------------------

# The TLS origin (nginx) is reached through the proxy's CONNECT tunnels;
# its certificate comes from the test CA, so every fetch gives --cacert.
T_CA=()

# expect_refused CODE TARGET: the proxy's answer to the CONNECT for TARGET
# (host:port) was CODE, relayed to standard output, and the client said so.
expect_refused() {
    expect_rc 1
    expect_status "^HTTP/1\\.[01] $1 "
    expect_equal "$(basename "$LAST"): message" "$(cat "$LAST.err")" \
        "client: ERROR: Tunnel to $2 refused by 127.0.0.1:$PROXY_PORT: status $1"
}

# CONNECT to the TLS origin's port: opened (a 2xx, nothing on standard
# output or error) or refused-CODE.
case_tunnel() {
    local target=127.0.0.1:$TLS_ORIGIN_PORT
    via_proxy tunnel --tunnel "$target"
    case $1 in
        opened)
            expect_rc 0
            [ -s "$LAST.out" ] && fail "tunnel: $(size_of "$LAST.out") bytes on standard output"
            [ -s "$LAST.err" ] && fail "tunnel: unexpected standard error: $(head -c 200 "$LAST.err")"
            ;;
        refused-*) expect_refused "${1#refused-}" "$target" ;;
    esac
}

# CONNECT to a port the proxy is not set up to tunnel to (the plain
# origin's): refused-CODE, or opened by a proxy that limits no port.
case_tunnel_port() {
    local target=127.0.0.1:$ORIGIN_PORT
    via_proxy tunnel-port --tunnel "$target"
    case $1 in
        opened) expect_rc 0 ;;
        refused-*) expect_refused "${1#refused-}" "$target" ;;
    esac
}

# An https fetch through a tunnel the proxy may open, to a port where
# nothing listens: refused-CODE, or opened and closed at once, which the
# handshake finds.
case_tunnel_closed() {
    via_proxy tunnel-closed --tunnel "${T_CA[@]}" "https://127.0.0.1:$TLS_CLOSED_PORT/small.txt"
    case $1 in
        refused-*) expect_refused "${1#refused-}" "127.0.0.1:$TLS_CLOSED_PORT" ;;
        closed)
            expect_rc 1
            [ -s "$LAST.out" ] && fail "tunnel-closed: $(size_of "$LAST.out") bytes on standard output"
            expect_equal "tunnel-closed: message" "$(cat "$LAST.err")" \
                "client: ERROR: TLS: handshake with 127.0.0.1 failed: unexpected eof while reading"
            ;;
    esac
}

# https through the tunnel: small.txt with --details (the timing line with
# the tunnel's fields), then the 1 MiB file into a pipe; the TLS origin
# logged both, in origin form with Host, over TLSv1.3.
case_https() {
    local line_re='^[0-9-]+ [0-9:]+ \[1\]: [0-9]+\.[0-9]{3} secs, -?[0-9]+\.[0-9]{6} KB/s, status=200, cache=unknown\(\), upstream=none, connect=[0-9]+\.[0-9]{3} ms, first_byte=[0-9]+\.[0-9]{3} ms, total=[0-9]+\.[0-9]{3} ms, tunnel=[0-9]+\.[0-9]{3} ms, tls=[0-9]+\.[0-9]{3} ms, tls_version=TLSv1\.3, cert_subject="CN=localhost", cert_issuer="CN=Client Test CA", cert_days_left=(29|30), cert_verified=yes$'
    via_proxy https-small --tunnel "${T_CA[@]}" --details "https://127.0.0.1:$TLS_ORIGIN_PORT/small.txt"
    expect_rc 0
    expect_status '^HTTP/1\.1 200 '
    expect_body_file "$ORIGIN_WWW/small.txt"
    [[ $(cat "$LAST.err") =~ $line_re ]] || fail "https-small: the details line is '$(cat "$LAST.err")'"
    via_proxy_piped https-big --tunnel "${T_CA[@]}" "https://127.0.0.1:$TLS_ORIGIN_PORT/big1m.bin"
    expect_rc 0
    expect_status '^HTTP/1\.1 200 '
    expect_body_file "$ORIGIN_WWW/big1m.bin"
    [ -s "$LAST.err" ] && fail "https-big: unexpected standard error: $(head -c 200 "$LAST.err")"
    local path
    for path in small.txt big1m.bin; do
        grep -qF "\"GET /$path HTTP/1.0\" 200 $(size_of "$ORIGIN_WWW/$path") host=\"127.0.0.1:$TLS_ORIGIN_PORT\" sni=\"-\" tls=TLSv1.3" \
            "$TLS_ORIGIN_ACCESS_LOG" || fail "https: the TLS origin did not log /$path as expected: $(tail -n 2 "$TLS_ORIGIN_ACCESS_LOG")"
    done
}

# A certificate the check refuses (for another name, or from a CA nobody
# trusts): refused with its issuer named, and nothing sent to that origin.
case_certificate() {
    local port=$1 why=$2 issuer=$3 subject=$4 before
    before=$(wc -l <"$TLS_ORIGIN_ACCESS_LOG")
    via_proxy "certificate-$port" --tunnel "${T_CA[@]}" "https://127.0.0.1:$port/small.txt"
    expect_rc 1
    [ -s "$LAST.out" ] && fail "certificate-$port: $(size_of "$LAST.out") bytes on standard output"
    expect_equal "certificate-$port: message" "$(cat "$LAST.err")" \
        "client: ERROR: TLS: certificate verify failed for 127.0.0.1: $why (issuer: $issuer; subject: $subject)"
    expect_equal "certificate-$port: requests the TLS origin logged" "$(wc -l <"$TLS_ORIGIN_ACCESS_LOG")" "$before"
}

# --- main -----------------------------------------------------------------------

# The peer's column in the table, found by its name in the heading.
column=$(awk -v peer="$PEER" '$1 == "#" && $2 == "case" { for (i = 3; i <= NF; i++) if ($i == peer) print i - 1; exit }' <<<"$EXPECTATIONS")
[ -n "$column" ] || { echo "$0: unknown peer '$PEER'" >&2; exit 2; }

peers_require_root
peers_install origin "$PEER"
peers_begin
W=$PEERS_DIR/work
mkdir -p "$W"
PEERS_ORIGIN_LINES=$CHECK_ORIGIN_LINES
peers_start_origin
PEERS_ORIGIN_LINES=
make_check_objects
peers_start_echo "$ECHO_PROGRAM"
peers_make_tls_certs
peers_start_tls_origin
peers_start_proxy "$PEER"
T_CA=(--cacert "$TLS_CERTS/ca.pem")
O=http://127.0.0.1:$ORIGIN_PORT
E=http://127.0.0.1:$ECHO_PORT
echo "interop $PEER: proxy on 127.0.0.1:$PROXY_PORT, origin $ORIGIN_PORT, echo origin $ECHO_PORT, scratch $PEERS_DIR"

failed=0
while read -r name rest; do
    [ -z "$name" ] || [ "${name:0:1}" = "#" ] && continue
    kind=$(awk -v c=$((column - 1)) '{ print $c }' <<<"$rest")
    [ -n "$kind" ] || { echo "$0: no entry for $PEER in the row '$name'" >&2; exit 2; }
    CASE_FAILURES=()
    SKIPPED=
    if [ "$kind" = - ]; then
        SKIPPED="not set up for this peer"
    elif [ "${INTEROP_TLS:-1}" = 0 ] && [[ $name == @(https|wrong-name|unknown-ca|tunnel-closed) ]]; then
        SKIPPED="the client was built without TLS"
    else
        # Each case by its own name, so that a row without a case is an error
        # here and shellcheck sees every case called.
        case $name in
            relay) case_relay "$kind" ;;
            repeat) case_repeat "$kind" ;;
            verdict) case_verdict "$kind" ;;
            reload) case_reload "$kind" ;;
            conditional) case_conditional "$kind" ;;
            check | check-private | check-no-store | check-cookie | check-big) case_check "$name" "$kind" ;;
            # They read the object of the check row before them.
            check-reload | check-revalidation) case_check_pair "$name" "$kind" ;;
            trace[0-9]) case_trace "${name#trace}" "$kind" ;;
            headers) case_headers "$kind" ;;
            upload) case_upload "$kind" ;;
            ping) case_ping "$kind" ;;
            mgr) case_mgr "$kind" ;;
            keepalive) case_keepalive "$kind" ;;
            ipv6) case_ipv6 "$kind" ;;
            tunnel) case_tunnel "$kind" ;;
            tunnel-port) case_tunnel_port "$kind" ;;
            tunnel-closed) case_tunnel_closed "$kind" ;;
            https) case_https "$kind" ;;
            wrong-name) case_certificate "$TLS_WRONG_NAME_PORT" "IP address mismatch" "CN=Client Test CA" CN=other.test ;;
            unknown-ca)
                case_certificate "$TLS_UNKNOWN_CA_PORT" "unable to get local issuer certificate" "CN=Unknown Test CA" \
                    CN=localhost
                ;;
            *) echo "$0: no case for the row '$name'" >&2; exit 2 ;;
        esac
    fi
    if [ -n "$SKIPPED" ]; then
        echo "skip $PEER $name: $SKIPPED"
    else
        peers_case_result "$PEER $name ($kind)" "${CASE_FAILURES[@]}" || failed=1
    fi
done <<<"$EXPECTATIONS"

if [ $failed -ne 0 ]; then
    PEERS_KEEP=1
    echo "interop $PEER: FAILED; outputs and peer logs kept in $PEERS_DIR"
fi
peers_end
exit $failed
