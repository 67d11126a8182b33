# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Phase times held against a packet capture taken on the client's side, for
# the delayed network of netdelay.sh (the timing test and bench/run source
# this). All times are microseconds; a capture's stamps and the client's are
# on the same wall clock.
#
# For each connection of a capture the events that bound the phases:
#   syn      the client's SYN going out          synack  the SYN-ACK coming in
#   data     the first segment with answer bytes  fin     the client's FIN going out
# connect is counted SYN to SYN-ACK, first byte and total from the SYN, which
# is what a capture can see; the client's own start stamp lies before the SYN
# by the connect call's work (reported as "before SYN").

# truth_capture PCAP CLIENT_IP: "syn synack data fin" per connection that
# CLIENT_IP opened, in the order of their SYNs; 0 for an event not seen.
truth_capture() {
    tcpdump -n -tt -r "$1" 2>/dev/null | awk -v client="$2" '
        function us(t, p) { split(t, p, "."); return p[1] * 1000000 + substr(p[2] "000000", 1, 6) }
        function host(a, p) { split(a, p, "."); return p[1] "." p[2] "." p[3] "." p[4] }
        function port(a, p, n) { n = split(a, p, "."); return p[n] }
        $2 == "IP" {
            to = $5; sub(/:$/, "", to); flags = $7; t = us($1)
            if (host($3) == client) {
                p = port($3)
                if (flags == "[S]," && !(p in syn)) { syn[p] = t; order[++count] = p }
                else if (flags ~ /F/ && !(p in fin)) fin[p] = t
            } else {
                p = port(to)
                if (flags == "[S.]," && !(p in synack)) synack[p] = t
                else if ($NF + 0 > 0 && $(NF - 1) == "length" && !(p in data)) data[p] = t
            }
        }
        END {
            for (i = 1; i <= count; i++) {
                p = order[i]
                printf "%.0f %.0f %.0f %.0f\n", syn[p], synack[p] + 0, data[p] + 0, fin[p] + 0
            }
        }'
}

# truth_capture_complete PCAP CLIENT_IP N OUT SECONDS: waits, SECONDS at
# most, until PCAP holds N connections of CLIENT_IP up to the client's FIN,
# the capture's table in OUT each time; true once it does. tcpdump writes
# what it takes as it comes, so the last FIN is the event to wait for.
truth_capture_complete() {
    local pcap=$1 client_ip=$2 want=$3 out=$4 seconds=$5 i
    for ((i = 0; i < seconds * 10; i++)); do
        truth_capture "$pcap" "$client_ip" >"$out"
        [ "$(awk '$4 > 0' "$out" | wc -l)" -ge "$want" ] && return 0
        sleep 0.1
    done
    return 1
}

# truth_json JSONL: "connect first_byte total start connect_clock
# first_byte_clock" per exchange line of the client's --json output (start =
# end - total).
truth_json() {
    local line end total v
    while IFS= read -r line; do
        [[ $line =~ \"time\":\"([0-9-]+)T([0-9:]+)\.([0-9]{6})Z\" ]] || continue
        end=$(($(date -u -d "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}" +%s) * 1000000 + 10#${BASH_REMATCH[3]}))
        local fields=()
        for v in connect_us first_byte_us total_us connect_clock first_byte_clock; do
            if [[ $line =~ \"$v\":\"?([a-z]+|-?[0-9]+)\"? ]]; then fields+=("${BASH_REMATCH[1]}"); else fields+=(null); fi
        done
        total=${fields[2]}
        [ "$total" = null ] && continue
        echo "${fields[0]} ${fields[1]} $total $((end - total)) ${fields[3]} ${fields[4]}"
    done <"$1"
}

# truth_errors CAPTURE PHASES: joins the lines of truth_capture with those of
# a tool, "connect first_byte total" (durations from its own start, "-" for
# none) and optionally "start connect_clock first_byte_clock" behind them;
# writes "connect_error first_byte_error total_error before_syn wire_error
# connect_clock first_byte_clock" per exchange ("-" where not known), where
# wire_error is the first byte's instant against its segment's stamp.
truth_errors() {
    paste -d' ' "$1" "$2" | awk '
        function known(x) { return x != "-" && x != "null" && x != "" }
        NF >= 7 {
            syn = $1; synack = $2; data = $3; fin = $4; c = $5; f = $6; t = $7
            ce = known(c) && synack ? c - (synack - syn) : "-"
            fe = known(f) && data ? f - (data - syn) : "-"
            te = known(t) && fin ? t - (fin - syn) : "-"
            before = known($8) ? syn - $8 : "-"
            wire = known($8) && known(f) && data ? $8 + f - data : "-"
            printf "%s %s %s %s %s %s %s\n", ce, fe, te, before, wire, known($9) ? $9 : "-", known($10) ? $10 : "-"
        }'
}

# truth_stat FIELD ERRORS: "median worst count" of column FIELD (1-based)
# over the exchanges that have it; worst is the largest magnitude, with its sign.
truth_stat() {
    awk -v k="$1" '$k != "-" { print $k }' "$2" | sort -g | awk '
        { v[++n] = $1; m = $1 < 0 ? -$1 : $1; if (n == 1 || m > worst_m) { worst_m = m; worst = $1 } }
        END {
            if (n == 0) { print "- - 0"; exit }
            median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
            printf "%.0f %.0f %d\n", median, worst, n
        }'
}
