#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The client's phase times on a network with a known delay (netdelay.sh: 0, 5
# and 20 ms each way, and 20 +- 5 ms), through Apache httpd with its cache,
# held against the injected delay and against a packet capture taken in the
# client's namespace; and after a SYN lost on the way (nftables). The checks are loose on purpose: the suite runs this
# beside everything else, and a busy machine delays the kernel's own
# bookkeeping too; bench/run reports the same comparison exactly.
#
# Usage: timing_test.sh CLIENT
# Exit status 0 when every check holds; no root, a missing package or a
# network that will not come up is a failure. PEERS_KEEP=1 keeps the scratch
# directory (captures, JSON lines, logs).

set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=peers.sh
source "$here/peers.sh"
# shellcheck source=netdelay.sh
source "$here/netdelay.sh"
# shellcheck source=wire_truth.sh
source "$here/wire_truth.sh"

[ $# -eq 1 ] || { echo "usage: $0 CLIENT" >&2; exit 2; }
CLIENT=$1
[ -x "$CLIENT" ] || peers_fail "client program '$CLIENT' is missing"

EXCHANGES=30
CLIENT_SECONDS=120
# The bounds, and why they are what they are:
# - The kernel's handshake sample starts when TCP hands the SYN on and ends
#   when it has taken the SYN-ACK in, both inside the capture's two stamps:
#   never below the capture's round trip, and on an idle machine 10-40 us
#   above it. Under load the SYN-ACK can wait for its turn in the kernel.
CONNECT_FLOOR_US=-20           # a microsecond's rounding in each of the four stamps, and then some
CONNECT_MEDIAN_US=1000
# - The first byte's receive stamp is the one the capture shows for its
#   segment; a FIN that joined it before the read passes on its own, later
#   one (the gap is the proxy's, tens of microseconds idle, more under load).
FIRST_BYTE_FLOOR_US=-20
FIRST_BYTE_MEDIAN_US=2000
# - The injected delay: a round trip is not shorter than twice the least
#   delay each way (the delay line's timer lets a packet go up to a
#   millisecond early), and at the median not more than 5 ms above the most.
DELAY_EARLY_US=1000
DELAY_SLACK_US=5000
# - Each exchange is paired with the capture's connections in the order of
#   their SYNs; its start stamp must then lie before its own SYN, by the
#   connect call's work (tens of microseconds; the bound allows for a busy
#   machine), or the pairing is wrong.
BEFORE_SYN_MAX_US=20000
# - Most exchanges get the kernel's stamps; one that does not (a SYN sent
#   again, a segment out of order) falls back to the user-space stamp, which
#   is never earlier than the event.
KERNEL_SHARE_PERCENT=67

FAILURES=()
fail() { FAILURES+=("$*"); }

# check_delay NAME MS JITTER: one series through the line set to MS +- JITTER.
check_delay() {
    local name=$1 ms=$2 jitter=$3 w=$PEERS_DIR/work/$1 pid start pname
    mkdir -p "$w"
    netdelay_delay "$ms" "$jitter"
    # Fills the proxy's cache, so the series times hits alike.
    netdelay_in "$ND_CLIENT" timeout "$CLIENT_SECONDS" "$CLIENT" -h "$ND_PROXY_IP" -s "$ND_ORIGIN/small.txt" ||
        { fail "$name: the warm-up fetch failed"; return; }
    # tcpdump drops to its own user unless told not to, and could not write
    # here then; without immediate mode it takes packets in batches up to a
    # second late, and what it has not taken when it stops is lost.
    netdelay_launch tcpdump "$ND_CLIENT" "$w/tcpdump.log" \
        tcpdump -Z root --immediate-mode -i vc -n -U -w "$w/capture.pcap" "tcp port $ND_PROXY_PORT"
    local i
    for ((i = 0; i < PEERS_READY_SECONDS * 20; i++)); do
        grep -q "listening on" "$w/tcpdump.log" && break
        peers_alive "$PEERS_PID" || break
        sleep 0.05
    done
    grep -q "listening on" "$w/tcpdump.log" || { fail "$name: tcpdump did not start: $(tail -n 2 "$w/tcpdump.log")"; return; }
    netdelay_in "$ND_CLIENT" timeout "$CLIENT_SECONDS" "$CLIENT" -h "$ND_PROXY_IP" -g "$EXCHANGES" --interval=0.05 \
        --json "$ND_ORIGIN/small.txt" >"$w/json" 2>"$w/err"
    local rc=$?
    # A failed run has no last FIN to wait for.
    ((rc != 0)) || truth_capture_complete "$w/capture.pcap" "$ND_CLIENT_IP" "$EXCHANGES" "$w/capture" "$PEERS_READY_SECONDS"
    read -r pid start pname < <(netdelay_recorded tcpdump)
    peers_stop_one "$pid" "$start" "$pname"
    [ $rc -eq 0 ] || { fail "$name: the client ended with status $rc: $(tail -n 2 "$w/err")"; return; }

    # The design's lines are all there, as they always were.
    local line_re='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[[0-9]+\]: [0-9]+\.[0-9]{3} secs, -?[0-9]+\.[0-9]{6} KB/s$'
    if [ "$(grep -cE "$line_re" "$w/err")" -ne "$EXCHANGES" ] ||
        ! grep -qE "^$EXCHANGES requests, round-trip \(secs\) min/avg/max = [0-9.]+/[0-9.]+/[0-9.]+$" "$w/err"; then
        fail "$name: standard error is not $EXCHANGES timing lines and the summary: $(head -c 300 "$w/err")"
    fi

    truth_json "$w/json" >"$w/phases"
    if [ "$(wc -l <"$w/capture")" -ne "$EXCHANGES" ] || [ "$(wc -l <"$w/phases")" -ne "$EXCHANGES" ]; then
        fail "$name: $(wc -l <"$w/capture") connections captured, $(wc -l <"$w/phases") exchanges reported"
        return
    fi
    truth_errors "$w/capture" "$w/phases" >"$w/errors"

    # Each exchange, whichever its clocks, against its own connection.
    local n=0 kernel_connect=0 kernel_first=0 ce before wire cc fc c f t
    while read -r ce _ _ before wire cc fc && read -r c f t _ <&3; do
        n=$((n + 1))
        if [ "$ce" = - ] || [ "$wire" = - ]; then
            fail "$name [$n]: the capture lacks its SYN-ACK or its first data segment"
            continue
        fi
        ((before >= 0 && before <= BEFORE_SYN_MAX_US)) ||
            fail "$name [$n]: the start stamp lies $before us before the SYN paired with it"
        if [ "$cc" = kernel ]; then
            kernel_connect=$((kernel_connect + 1))
            ((ce >= CONNECT_FLOOR_US)) || fail "$name [$n]: connect $c us, $((-ce)) us below the capture's handshake"
        else
            ((ce >= 0)) || fail "$name [$n]: a user-space connect of $c us ends before the capture's SYN-ACK"
        fi
        if [ "$fc" = kernel ]; then
            kernel_first=$((kernel_first + 1))
            ((wire >= FIRST_BYTE_FLOOR_US)) || fail "$name [$n]: first byte $((-wire)) us before its segment came in"
        else
            ((wire >= 0)) || fail "$name [$n]: a user-space first byte $((-wire)) us before its segment came in"
        fi
        ((c >= 2 * (ms - jitter) * 1000 - DELAY_EARLY_US)) ||
            fail "$name [$n]: connect $c us, below the round trip of $((2 * (ms - jitter))) ms the line allows"
        ((c <= f && f <= t)) || fail "$name [$n]: the phases $c, $f, $t us are out of order"
    done <"$w/errors" 3<"$w/phases"

    local connect first connect_median
    read -r connect _ _ < <(truth_stat 1 "$w/errors")
    read -r first _ _ < <(truth_stat 5 "$w/errors")
    read -r connect_median _ _ < <(truth_stat 1 "$w/phases")
    ((connect <= CONNECT_MEDIAN_US)) || fail "$name: connect reads $connect us over the capture at the median"
    ((first <= FIRST_BYTE_MEDIAN_US)) || fail "$name: the first byte reads $first us after its segment at the median"
    ((connect_median <= 2 * (ms + jitter) * 1000 + DELAY_SLACK_US)) ||
        fail "$name: the median connect of $connect_median us is far above the round trip of $((2 * (ms + jitter))) ms"
    ((kernel_connect * 100 >= KERNEL_SHARE_PERCENT * n)) ||
        fail "$name: only $kernel_connect of $n connects from the kernel"
    ((kernel_first * 100 >= KERNEL_SHARE_PERCENT * n)) ||
        fail "$name: only $kernel_first of $n first bytes from the kernel"
    echo "  $name: connect median $connect_median us, $connect us over the capture; first byte $first us after" \
        "its segment (median); kernel clocks $kernel_connect and $kernel_first of $n"
}

# A SYN lost on the way out (nftables drops every connection's first one in
# the client's namespace): TCP sends it again a second later and then has no
# sample it can vouch for (only a coarse one from the timestamp option, in
# whole milliseconds), so the connect is the user-space time, which holds
# that second; the first byte is still the kernel's.
check_lost_syn() {
    local name=$1 w=$PEERS_DIR/work/$1 line n=0
    mkdir -p "$w"
    netdelay_delay 5 0
    netdelay_in "$ND_CLIENT" nft -f - <<EOF || { fail "$name: nft refused the rule"; return; }
table inet lost_syn {
    chain out { type filter hook output priority 0; tcp flags & (syn | ack) == syn numgen inc mod 2 0 drop; }
}
EOF
    netdelay_in "$ND_CLIENT" timeout "$CLIENT_SECONDS" "$CLIENT" -h "$ND_PROXY_IP" -g 3 --interval=0 --json -s \
        "$ND_ORIGIN/small.txt" >"$w/json" 2>"$w/err" || fail "$name: the client failed: $(tail -n 2 "$w/err")"
    netdelay_in "$ND_CLIENT" nft delete table inet lost_syn
    while read -r c _ _ _ cc fc; do
        n=$((n + 1))
        [ "$cc" = user ] || fail "$name [$n]: connect_clock $cc after a SYN sent again"
        ((c >= 900000)) || fail "$name [$n]: connect $c us leaves out the second the SYN took"
        [ "$fc" = kernel ] || fail "$name [$n]: first_byte_clock $fc"
    done < <(truth_json "$w/json")
    [ $n -eq 3 ] || fail "$name: $n exchanges reported of 3"
}

peers_require_root
peers_apt_install "${ND_PACKAGES[@]}" nftables
peers_begin
netdelay_up
echo "timing: delayed network $ND_CLIENT -> $ND_PROXY (httpd on $ND_PROXY_IP:$ND_PROXY_PORT), scratch $PEERS_DIR"

failed=0
for row in "0ms 0 0" "5ms 5 0" "20ms 20 0" "20+-5ms 20 5"; do
    read -r name ms jitter <<<"$row"
    FAILURES=()
    check_delay "$name" "$ms" "$jitter"
    peers_case_result "$name" "${FAILURES[@]}" || failed=1
done
FAILURES=()
check_lost_syn lost-syn
peers_case_result lost-syn "${FAILURES[@]}" || failed=1

if [ $failed -ne 0 ]; then
    PEERS_KEEP=1
    echo "timing: FAILED; captures and outputs kept in $PEERS_DIR"
fi
peers_end
exit $failed
