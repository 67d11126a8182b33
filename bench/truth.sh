# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The "truth" line of bench/run (which sources this): how far each tool's
# phase times lie from a packet capture of the same exchanges, on the delayed
# network of tests/interop/netdelay.sh (network namespaces of its own, root
# only), through Apache httpd with its cache, at each delay of TRUTH_DELAYS.
#
# Each round runs, per delay and in turn, one series of TRUTH_REPS exchanges
# of each tool, each under a capture of its own taken in the client's
# namespace:
#   client   -g N --interval=0.05 --json           connect_us, first_byte_us, total_us
#   httping  -c N -i 0.05 -S -G -x proxy           its split times: connect; connect+send+response; total
#   curl     -x proxy -w '%{time_connect} ...'     time_connect, time_starttransfer, time_total (N runs)
# The capture gives each connection's SYN, SYN-ACK, first data segment and
# the client's FIN (tests/interop/wire_truth.sh). An error is the tool's
# phase minus the capture's: connect against SYN to SYN-ACK, first byte and
# total against the SYN to the first data segment and to the FIN. Each
# tool's own start lies before its SYN (the connect call's work; for curl
# and httping their set-up too), which the capture cannot see: that much is
# in every first byte and total. For the client it is reported ("start
# before SYN"), with its first byte held against its segment's own stamp.
#
# Settings: TRUTH_REPS (default 10), TRUTH_DELAYS (default "0 5 20 20+5",
# milliseconds each way, +J for a jitter of J ms).

TRUTH_REPS=${TRUTH_REPS:-10}
TRUTH_DELAYS=${TRUTH_DELAYS:-0 5 20 20+5}
TRUTH_WHOS=(client httping curl)
truth_dir=
truth_capture_pid=

# bench/run sets repo before it sources this.
# shellcheck disable=SC2154 source=../tests/interop/wire_truth.sh
source "$repo/tests/interop/wire_truth.sh"
# For its addresses only: the network itself is made and removed by the command.
# shellcheck source=../tests/interop/netdelay.sh
source "$repo/tests/interop/netdelay.sh"
netdelay_command=$repo/tests/interop/netdelay.sh

truth_check_settings() {
    [[ $TRUTH_REPS =~ ^[1-9][0-9]*$ ]] || die "TRUTH_REPS must be a positive whole number"
    local d
    for d in $TRUTH_DELAYS; do
        [[ $d =~ ^[0-9]+(\+[0-9]+)?$ ]] || die "TRUTH_DELAYS: '$d' is not MS or MS+JITTER"
    done
}

# The Debian packages the line needs that are missing.
truth_missing_packages() {
    command -v vde_switch > /dev/null || echo vde2
    command -v tcpdump > /dev/null || echo tcpdump
    command -v httping > /dev/null || echo httping
    [ -x /usr/sbin/apache2 ] || echo apache2
}

truth_cleanup() {
    stop_pid "$truth_capture_pid"
    [ -n "$truth_dir" ] && [ -d "$truth_dir" ] && "$netdelay_command" down "$truth_dir" > /dev/null 2>&1
    truth_dir=
}

# truth_series WHO CLIENT_NS OUT: one series of WHO, its phases into OUT as
# wire_truth.sh's truth_errors takes them.
truth_series() {
    local who=$1 ns=$2 out=$3 url=$ND_ORIGIN/small.txt i
    case $who in
        client)
            run_job "$out.json" "$out.err" ip netns exec "$ns" "$CLIENT" -h "$ND_PROXY_IP" -g "$TRUTH_REPS" \
                --interval=0.05 --json "$url"
            truth_json "$out.json" > "$out" ;;
        httping)
            run_job "$out.raw" "$out.err" ip netns exec "$ns" httping -c "$TRUTH_REPS" -i 0.05 -S -G \
                -x "$ND_PROXY_IP:$ND_PROXY_PORT" -g "$url"
            # time=RESOLVE+CONNECT+SEND+RESPONSE+CLOSE=TOTAL ms
            sed -nE 's/.* time= *[^+]+\+ *([0-9.]+)\+ *([0-9.]+)\+ *([0-9.]+)\+ *[0-9.]+= *([0-9.]+) ms.*/\1 \2 \3 \4/p' \
                "$out.raw" | awk '{ printf "%.0f %.0f %.0f\n", $1 * 1000, ($1 + $2 + $3) * 1000, $4 * 1000 }' > "$out" ;;
        curl)
            : > "$out.raw"
            for ((i = 0; i < TRUTH_REPS; i++)); do
                # Not the kit's usual curl: its --noproxy would go around the proxy.
                run_job "$out.one" "$out.err" ip netns exec "$ns" curl -q --max-time "$CMD_TIMEOUT" -s -o /dev/null \
                    -x "http://$ND_PROXY_IP:$ND_PROXY_PORT" -w '%{time_connect} %{time_starttransfer} %{time_total}\n' "$url"
                cat "$out.one" >> "$out.raw"
                sleep 0.05
            done
            awk '{ printf "%.0f %.0f %.0f\n", $1 * 1e6, $2 * 1e6, $3 * 1e6 }' "$out.raw" > "$out" ;;
    esac
    [ "$(wc -l < "$out")" -eq "$TRUTH_REPS" ] || die "truth: $who gave $(wc -l < "$out") of $TRUTH_REPS phase lines"
}

# truth_captured WHO NS BASE: runs truth_series under a capture; appends the
# errors to $S/truth.<delay>.<who>.
truth_captured() {
    local who=$1 ns=$2 base=$3 i
    ip netns exec "$ns" tcpdump -Z root --immediate-mode -i vc -n -U -w "$base.pcap" "tcp port $ND_PROXY_PORT" \
        < /dev/null > "$base.tcpdump" 2>&1 &
    truth_capture_pid=$!
    for ((i = 0; i < 100; i++)); do
        grep -q "listening on" "$base.tcpdump" && break
        sleep 0.05
    done
    grep -q "listening on" "$base.tcpdump" || die "truth: tcpdump did not start: $(tail -n 2 "$base.tcpdump")"
    truth_series "$who" "$ns" "$base.phases"
    truth_capture_complete "$base.pcap" "$ND_CLIENT_IP" "$TRUTH_REPS" "$base.capture" 10
    stop_pid "$truth_capture_pid"
    truth_capture_pid=
    [ "$(wc -l < "$base.capture")" -eq "$TRUTH_REPS" ] ||
        die "truth: $(wc -l < "$base.capture") connections captured for $TRUTH_REPS exchanges of $who"
    truth_errors "$base.capture" "$base.phases" >> "$S/truth.$delay_name.$who"
}

truth_line() {
    if [ "$(id -u)" != 0 ]; then
        echo "bench: truth needs root (network namespaces); left out" >&2
        return 0
    fi
    truth_dir=$D/netdelay
    "$netdelay_command" up "$truth_dir" > "$D/netdelay.log" 2>&1 ||
        { cat "$D/netdelay.log" >&2; die "truth: the delayed network did not come up"; }
    local ns r who delay ms jitter delay_name
    read -r ns _ < <("$netdelay_command" names "$truth_dir")
    for delay in $TRUTH_DELAYS; do
        ms=${delay%+*}
        jitter=0
        [[ $delay == *+* ]] && jitter=${delay#*+}
        delay_name=${delay/+/pm}
        "$netdelay_command" delay "$truth_dir" "$ms" "$jitter" > /dev/null || die "truth: no delay $delay"
        # Fills the proxy's cache: every tool then times hits alike.
        run_job /dev/null "$D/err" ip netns exec "$ns" "$CLIENT" -h "$ND_PROXY_IP" -s "$ND_ORIGIN/small.txt"
        for ((r = 1; r <= ROUNDS; r++)); do
            for who in "${TRUTH_WHOS[@]}"; do
                truth_captured "$who" "$ns" "$D/truth-$delay_name-$who-$r"
            done
        done
    done
    truth_cleanup
}

# "median / worst" of column K of FILE, in microseconds with their signs.
truth_cell() {
    local median worst n
    read -r median worst n < <(truth_stat "$1" "$2")
    if [ "$n" = 0 ]; then echo "–"; else echo "$median / $worst"; fi
}

truth_report() {
    ls "$S"/truth.* > /dev/null 2>&1 || return 0
    local delay delay_name who f
    echo
    echo "Phase times against a packet capture in the client's namespace (\`ONLY=truth\`), on a delayed network"
    echo "of network namespaces (tests/interop/netdelay.sh: vde_switch and wirefilter) through Apache httpd with"
    echo "its cache, $ROUNDS rounds of $TRUTH_REPS exchanges per tool and delay, each series under its own capture."
    echo "Errors in µs, the tool's phase minus the capture's, median / worst (largest magnitude, with its sign):"
    echo "connect against SYN to SYN-ACK, first byte and total from the SYN to the first data segment and to the"
    echo "client's FIN. Every tool starts its clock before its SYN, which the capture cannot see; for the client"
    echo "that is the start stamp before the SYN, and its first byte against its segment's own stamp shows the"
    echo "stamp itself. $(httping --version 2>&1 | head -n 1 | cut -d, -f1); first byte for httping is its"
    echo "connect + send + response; $(curl --version | head -n 1 | cut -d' ' -f1-2), time_connect, time_starttransfer, time_total."
    echo
    echo "| delay each way | tool | connect | first byte | total | client: first byte against its segment | client: start before SYN |"
    echo "| --- | --- | --- | --- | --- | --- | --- |"
    for delay in $TRUTH_DELAYS; do
        delay_name=${delay/+/pm}
        for who in "${TRUTH_WHOS[@]}"; do
            f=$S/truth.$delay_name.$who
            [ -s "$f" ] || continue
            if [ "$who" = client ]; then
                printf '| %s ms | %s | %s | %s | %s | %s | %s |\n' "${delay/+/ ± }" "$who" "$(truth_cell 1 "$f")" \
                    "$(truth_cell 2 "$f")" "$(truth_cell 3 "$f")" "$(truth_cell 5 "$f")" "$(truth_cell 4 "$f")"
            else
                printf '| %s ms | %s | %s | %s | %s | – | – |\n' "${delay/+/ ± }" "$who" "$(truth_cell 1 "$f")" \
                    "$(truth_cell 2 "$f")" "$(truth_cell 3 "$f")"
            fi
        done
    done
    local kernel_c kernel_f total
    total=$(cat "$S"/truth.*.client | wc -l)
    kernel_c=$(awk '$6 == "kernel"' "$S"/truth.*.client | wc -l)
    kernel_f=$(awk '$7 == "kernel"' "$S"/truth.*.client | wc -l)
    echo
    echo "The client's clocks: connect from the kernel in $kernel_c of $total exchanges, the first byte in $kernel_f."
}
