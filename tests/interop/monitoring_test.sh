#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# --metrics and --warning/--critical against the real things, through Traffic
# Server in front of the nginx origin: promtool checks every file the client
# writes (a single fetch, a series, a series of failures, an interrupted
# series) and each is held against the --json lines of the same run; then
# node_exporter's textfile collector serves a file the client wrote into its
# directory, a Prometheus server scrapes it, and its HTTP query API must give
# back the same figures; last, the check-plugin line is read by a parser of
# the convention for OK, WARNING, CRITICAL and UNKNOWN runs.
#
# Usage: monitoring_test.sh CLIENT
# Needs root; missing Debian packages are installed. PEERS_KEEP=1 keeps the
# scratch directory for a look.

set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=peers.sh
source "$here/peers.sh"

[ $# -eq 1 ] || { echo "usage: $0 CLIENT" >&2; exit 2; }
CLIENT=$1
[ -x "$CLIENT" ] || peers_fail "client program '$CLIENT' is missing"
peers_require_root
peers_install origin ats prometheus node-exporter
peers_apt_install curl jq

CLIENT_SECONDS=60  # bound of one client run that ends by itself
QUERY_SECONDS=60   # bound for Prometheus to have scraped what was written

failures=0
fail() {
    printf 'FAIL %s\n' "$*"
    failures=$((failures + 1))
}

peers_begin
W=$PEERS_DIR/work
mkdir -p "$W"
peers_start_origin
peers_start_ats
URL=http://127.0.0.1:$ORIGIN_PORT/verdict.txt
MISSING=http://127.0.0.1:$ORIGIN_PORT/not-there.txt

# Runs the client through Traffic Server; NAME.out and NAME.err in the work
# dir, the exit status in RC.
via_proxy() {
    local name=$1
    shift
    timeout "$CLIENT_SECONDS" "$CLIENT" -h 127.0.0.1 -p "$PROXY_PORT" "$@" >"$W/$name.out" 2>"$W/$name.err"
    RC=$?
    [ $RC -eq 124 ] && fail "$name: the client did not finish within ${CLIENT_SECONDS}s"
    return 0
}

# The value of the one sample of FILE whose name and labels begin as PREFIX
# (the name and "{" at least), or nothing.
sample() {
    local file=$1 prefix=$2
    awk -v prefix="$prefix" 'index($0, prefix) == 1 { print $NF; n++ } END { exit n != 1 }' "$file"
}
# The value of FAMILY's sample of PHASE (and QUANTILE, when given) in FILE.
phase_sample() {
    local file=$1 family=$2 labels=",phase=\"$3\""
    [ -n "${4:-}" ] && labels+=",quantile=\"$4\""
    awk -v family="$family{" -v labels="$labels} " 'index($0, family) == 1 && index($0, labels) { print $NF }' "$file"
}
# Seconds with six decimals as whole microseconds, exactly.
microseconds() {
    local whole=${1%.*} fraction=${1#*.}
    echo $((10#$whole * 1000000 + 10#$fraction))
}

promtool_accepts() {
    local name=$1 file=$2 out
    if [ ! -s "$file" ]; then
        fail "$name: no metrics file"
        return 1
    fi
    if ! out=$(promtool check metrics <"$file" 2>&1); then
        fail "$name: promtool check metrics: $out"
        return 1
    fi
    return 0
}

# The figures of FILE against the JSON lines of the same run, NAME.out.
matches_json() {
    # Not "failures": a local of that name would take fail()'s count.
    local name=$1 file=$2 json=$W/$1.out attempts failed successes last field want got quantile
    attempts=$(jq -s '[.[] | select(has("summary") | not)] | length' "$json")
    failed=$(jq -s '[.[] | select(has("summary") | not) | select(.ok | not)] | length' "$json")
    successes=$((attempts - failed))
    [ "$(sample "$file" 'probe_attempts_total{')" = "$attempts" ] || fail "$name: probe_attempts_total is not $attempts"
    [ "$(sample "$file" 'probe_failures_total{')" = "$failed" ] || fail "$name: probe_failures_total is not $failed"
    want=0
    ((successes > 0)) && want=1
    [ "$(sample "$file" 'probe_success{')" = "$want" ] || fail "$name: probe_success is not $want"
    if [ "$(jq -s '[.[] | select(has("summary"))] | length' "$json")" = 1 ]; then
        [ "$(jq -s '.[] | select(has("summary")) | .summary.attempts' "$json")" = "$attempts" ] ||
            fail "$name: the JSON summary has other attempts"
        want=$(jq -s '.[] | select(has("summary")) | .summary.round_trips' "$json")
        [ "$(phase_sample "$file" probe_phase_seconds_count total)" = "$want" ] ||
            fail "$name: probe_phase_seconds_count of total is not the JSON's round_trips $want"
        for field in min_us:0 median_us:0.5 p90_us:0.9 p99_us:0.99 max_us:1; do
            quantile=${field#*:}
            want=$(jq -s ".[] | select(has(\"summary\")) | .summary.${field%:*}" "$json")
            got=$(phase_sample "$file" probe_phase_seconds total "$quantile")
            if [ "$want" = null ]; then
                [ -z "$got" ] || fail "$name: a quantile $quantile without a round trip"
            elif [ -z "$got" ] || [ "$(microseconds "$got")" != "$want" ]; then
                fail "$name: quantile $quantile of the round trip is '$got', the JSON's ${field%:*} $want"
            fi
        done
    fi
    ((attempts > 0)) || return 0
    last=$(jq -s -c '[.[] | select(has("summary") | not)] | last' "$json")
    want=$(jq -r '.status // 0' <<<"$last")
    [ "$(sample "$file" 'probe_http_status_code{')" = "$want" ] || fail "$name: probe_http_status_code is not $want"
    want="verdict=\"$(jq -r .cache <<<"$last")\",evidence=\"$(jq -r '.cache_evidence // ""' <<<"$last")\"} 1"
    grep -q "^probe_cache_verdict{.*,$want\$" "$file" || fail "$name: no probe_cache_verdict with $want"
    want=$(jq -r .total_us <<<"$last")
    got=$(phase_sample "$file" probe_last_phase_seconds total)
    if [ -z "$got" ] || [ "$(microseconds "$got")" != "$want" ]; then
        fail "$name: the last total is '$got' s, not the last JSON line's $want us"
    fi
}

# --- every file promtool accepts, every figure the JSON's -------------------------

via_proxy single -s --json "--metrics=$W/single.prom" "$URL"
[ $RC -eq 0 ] || fail "single: status $RC: $(cat "$W/single.err")"
promtool_accepts single "$W/single.prom" && matches_json single "$W/single.prom"

via_proxy series -g 5 --interval=0.05 --json "--metrics=$W/series.prom" --metrics-label site=loopback "$URL"
[ $RC -eq 0 ] || fail "series: status $RC: $(cat "$W/series.err")"
promtool_accepts series "$W/series.prom" && matches_json series "$W/series.prom"
grep -q '^probe_cache_verdict{.*,verdict="hit",evidence="Via"} 1$' "$W/series.prom" ||
    fail "series: the last of five fetches through Traffic Server is not a hit by its Via"

via_proxy failing -g 3 --interval=0 --keep-going --fail --json "--metrics=$W/failing.prom" "$MISSING"
[ $RC -eq 1 ] || fail "failing: status $RC, not 1, for a series without an answer"
promtool_accepts failing "$W/failing.prom" && matches_json failing "$W/failing.prom"
[ "$(sample "$W/failing.prom" 'probe_loss_ratio{')" = 1 ] || fail "failing: the loss is not 1"

# An endless series, interrupted once three lines are out. With job control
# the client does not start with interrupts ignored, as a background job
# would otherwise.
set -m
"$CLIENT" -h 127.0.0.1 -p "$PROXY_PORT" -g 0 --interval=0.05 --json "--metrics=$W/interrupted.prom" "$URL" \
    >"$W/interrupted.out" 2>"$W/interrupted.err" </dev/null &
pid=$!
set +m
for ((i = 0; i < CLIENT_SECONDS * 20; i++)); do
    [ "$(grep -c ' secs, ' "$W/interrupted.err")" -ge 3 ] && break
    peers_alive "$pid" || break
    sleep 0.05
done
kill -INT "$pid" 2>/dev/null
if ! peers_wait_gone "$pid" "$CLIENT_SECONDS"; then
    fail "interrupted: the client did not end after its interrupt"
    kill -KILL "$pid" 2>/dev/null
fi
wait "$pid"
RC=$?
[ $RC -eq 0 ] || fail "interrupted: status $RC: $(cat "$W/interrupted.err")"
grep -qx 'Interrupted.' "$W/interrupted.err" || fail "interrupted: the series was not interrupted"
promtool_accepts interrupted "$W/interrupted.prom" && matches_json interrupted "$W/interrupted.prom"

# --- node_exporter and Prometheus -------------------------------------------------

TEXTFILES=$PEERS_DIR/textfile
mkdir -p "$TEXTFILES"
chmod 755 "$TEXTFILES"
peers_start_node_exporter "$TEXTFILES"
peers_start_prometheus "$NODE_EXPORTER_PORT"
# A label of this run only, so that nothing scraped before can answer.
TAG=run-$$-$RANDOM
via_proxy scraped -g 3 --interval=0.05 --json "--metrics=$TEXTFILES/proxy.prom" --metrics-label "run=$TAG" "$URL"
[ $RC -eq 0 ] || fail "scraped: status $RC: $(cat "$W/scraped.err")"
[ "$(stat -c %a "$TEXTFILES/proxy.prom")" = 644 ] || fail "scraped: the file's mode is not 644"
matches_json scraped "$TEXTFILES/proxy.prom"

curl -sf --max-time 10 "http://127.0.0.1:$NODE_EXPORTER_PORT/metrics" >"$W/node.txt" ||
    fail "node_exporter does not answer"
grep -q "^probe_success{.*run=\"$TAG\".*} 1$" "$W/node.txt" || fail "node_exporter does not serve the file"
grep -q '^node_textfile_scrape_error 0$' "$W/node.txt" || fail "node_exporter's textfile collector reports an error"

# query EXPRESSION: the API's answer in $W/query.json; true once it has a result.
query() {
    curl -sf --max-time 5 "http://127.0.0.1:$PROMETHEUS_PORT/api/v1/query" --data-urlencode "query=$1" \
        >"$W/query.json" 2>/dev/null && [ "$(jq '.data.result | length' "$W/query.json")" -ge 1 ]
}
for ((i = 0; i < QUERY_SECONDS * 4; i++)); do
    query "probe_success{run=\"$TAG\"}" && break
    sleep 0.25
done
if [ "$(jq -r '.data.result[0].value[1] // empty' "$W/query.json")" != 1 ]; then
    fail "Prometheus: probe_success is not 1: $(cat "$W/query.json")"
else
    [ "$(jq -r '.data.result[0].metric.url' "$W/query.json")" = "$URL" ] || fail "Prometheus: the url label differs"
    [ "$(jq -r '.data.result[0].metric.proxy' "$W/query.json")" = "127.0.0.1:$PROXY_PORT" ] ||
        fail "Prometheus: the proxy label differs"
    last=$(jq -s -c '[.[] | select(has("summary") | not)] | last' "$W/scraped.out")
    query "probe_cache_verdict{run=\"$TAG\"}" || fail "Prometheus: no probe_cache_verdict"
    [ "$(jq -r '.data.result[0].metric.verdict' "$W/query.json")" = "$(jq -r .cache <<<"$last")" ] ||
        fail "Prometheus: the verdict is not the last JSON line's"
    [ "$(jq -r '.data.result[0].metric.evidence' "$W/query.json")" = "$(jq -r .cache_evidence <<<"$last")" ] ||
        fail "Prometheus: the evidence is not the last JSON line's"
    query "probe_attempts_total{run=\"$TAG\"}" || fail "Prometheus: no probe_attempts_total"
    [ "$(jq -r '.data.result[0].value[1]' "$W/query.json")" = 3 ] || fail "Prometheus: not 3 attempts"
    # The hit ratio as doc/monitoring.md writes it: the verdict label set aside.
    want=$(jq -s '[.[] | select(.cache == "hit")] | length' "$W/scraped.out")
    query "probe_cache_verdicts_total{run=\"$TAG\",verdict=\"hit\"} / ignoring(verdict) probe_attempts_total" ||
        fail "Prometheus: no hit ratio"
    got=$(jq -r '.data.result[0].value[1]' "$W/query.json")
    awk -v got="$got" -v hits="$want" 'BEGIN { d = got - hits / 3; exit !(d < 1e-9 && d > -1e-9) }' ||
        fail "Prometheus: the hit ratio is $got, not $want of 3"
    query "probe_phase_seconds{run=\"$TAG\",phase=\"total\",quantile=\"0.5\"}" || fail "Prometheus: no median"
    got=$(jq -r '.data.result[0].value[1]' "$W/query.json")
    want=$(jq -s '.[] | select(has("summary")) | .summary.median_us' "$W/scraped.out")
    # The API writes the float back in its shortest form ("0.00091").
    [ "$(awk -v s="$got" 'BEGIN { printf "%d", s * 1000000 + 0.5 }')" = "$want" ] ||
        fail "Prometheus: the median is $got s, the JSON's $want us"
fi

# --- the check plugin ---------------------------------------------------------------

# Reads NAME.out as the monitoring does: STATE, SUMMARY and one PERF_<label>
# line ("value unit warn crit min max") per item; false for anything else.
read_plugin_output() {
    local name=$1 line item label rest value unit fields
    PLUGIN_STATE='' PLUGIN_SUMMARY=''
    unset "${!PERF_@}"
    [ "$(wc -l <"$W/$name.out")" = 1 ] || return 1
    line=$(cat "$W/$name.out")
    [[ $line =~ ^CLIENT\ (OK|WARNING|CRITICAL|UNKNOWN)\ -\ ([^|]*)(\|(.*))?$ ]] || return 1
    PLUGIN_STATE=${BASH_REMATCH[1]}
    PLUGIN_SUMMARY=${BASH_REMATCH[2]% }
    rest=${BASH_REMATCH[4]}
    for item in $rest; do
        [[ $item =~ ^\'([a-z_]+)\'=([-0-9.]+)(s|%|)((\;[^\;]*){0,4})$ ]] || return 1
        label=${BASH_REMATCH[1]} value=${BASH_REMATCH[2]} unit=${BASH_REMATCH[3]:--}
        IFS=';' read -r -a fields <<<"${BASH_REMATCH[4]#;}"
        printf -v "PERF_$label" '%s %s %s %s %s %s' "$value" "$unit" "${fields[0]:--}" "${fields[1]:--}" \
            "${fields[2]:--}" "${fields[3]:--}"
    done
    return 0
}

# name | status | state | perf item that must read so ("-" for an empty field) | client arguments
while IFS='|' read -r name status state perf args; do
    [ -n "$name" ] || continue
    read -r -a words <<<"$args"
    words=("${words[@]//@URL@/$URL}")
    words=("${words[@]//@MISSING@/$MISSING}")
    words=("${words[@]//@WORK@/$W}")
    via_proxy "$name" "${words[@]}"
    [ "$RC" = "$status" ] || fail "$name: status $RC, not $status: $(cat "$W/$name.out")"
    if ! read_plugin_output "$name"; then
        fail "$name: not the convention's output: $(cat "$W/$name.out")"
        continue
    fi
    [ "$PLUGIN_STATE" = "$state" ] || fail "$name: $PLUGIN_STATE, not $state: $PLUGIN_SUMMARY"
    if [ -n "$perf" ]; then
        read -r label want <<<"$perf"
        got=PERF_$label
        # A '*' in the table stands for the figure the run measured.
        # shellcheck disable=SC2053
        [[ ${!got:-} == $want ]] || fail "$name: '$label' reads '${!got:-}', not '$want'"
    fi
done <<'EOF'
ok|0|OK|rtt * s 60 120 0 -|-s --warning=60000 --critical=120000 --metrics=@WORK@/ok.prom @URL@
warning|1|WARNING|rtt * s @60 - 0 -|-s --warning=@0:60000 @URL@
loss|2|CRITICAL|loss 100 % 20 50 0 100|-g 2 --interval=0 --keep-going --fail --warning=loss:20 --critical=loss:50 @MISSING@
failed|2|CRITICAL|requests 1 - - - 0 -|-s --fail --critical=60000 @MISSING@
unknown|3|UNKNOWN||-s --warning=20:10 @URL@
EOF
# The perfdata's median and the metrics file's are the one figure.
if read_plugin_output ok; then
    read -r value _ <<<"${PERF_rtt:-}"
    if [ -z "${value:-}" ] || [ "$value" != "$(phase_sample "$W/ok.prom" probe_phase_seconds total 0.5)" ]; then
        fail "ok: the perfdata's rtt '${value:-}' is not the metrics file's median"
    fi
    [[ $PLUGIN_SUMMARY == "1 request, 0% loss, rtt median "*" ms, cache "* ]] || fail "ok: summary '$PLUGIN_SUMMARY'"
fi
if ! read_plugin_output unknown ||
    [ "$PLUGIN_SUMMARY" != "--warning: '20:10' is not a threshold (its start is above its end)." ]; then
    fail "unknown: summary '$PLUGIN_SUMMARY'"
fi

peers_end
if ((failures)); then
    echo "monitoring: $failures failures"
    exit 1
fi
echo "monitoring: promtool, node_exporter, Prometheus and the check-plugin parser agree with the client"
