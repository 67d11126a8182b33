#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/proxy with one real proxy (httpd, the quickest to start): start
# leaves it running in a session of its own after the script has ended, the
# three commands it prints reach it through the built client, list names it,
# and stop ends every process it started (the daemons' workers too) and
# removes its files.
#
# Usage: proxy_script_test.sh SOURCE_DIR CLIENT
# Needs root, like the interop tests; its records go to a state directory of
# its own, so a proxy that a developer started by hand is left alone. It asks
# for free ports of its own instead of 3128 and 8080, which an end-to-end test
# running beside it wants.

set -u
source_dir=$1
client=$2
proxy_script=$source_dir/scripts/proxy
# shellcheck source=peers.sh
source "$source_dir/tests/interop/peers.sh"
peers_require_root

failures=0
fail() { printf 'FAIL %s\n' "$*"; failures=$((failures + 1)); }

XDG_RUNTIME_DIR=$(mktemp -d) || exit 1
export XDG_RUNTIME_DIR
# The printed commands name the client as found on PATH.
PATH=$(dirname "$client"):$PATH
trap 'timeout 120 "$proxy_script" stop >/dev/null 2>&1; rm -rf "$XDG_RUNTIME_DIR"' EXIT
work=$XDG_RUNTIME_DIR/work
mkdir "$work" || exit 1
PEERS_DIR=$work
: >"$PEERS_DIR/ports"
CLIENT_PROXY_PORT=$(peers_free_port) && CLIENT_ORIGIN_PORT=$(peers_free_port) || exit 1
export CLIENT_PROXY_PORT CLIENT_ORIGIN_PORT

status=0
timeout 300 "$proxy_script" start httpd >"$work/start.out" 2>"$work/start.err" || status=$?
cat "$work/start.out"
if [ $status != 0 ]; then
    cat "$work/start.err"
    fail "scripts/proxy start httpd: status $status"
    exit 1
fi
address=$(sed -n 's/^httpd listens on \(127\.0\.0\.1:[0-9]*\), in front of an nginx origin on 127\.0\.0\.1:\([0-9]*\)\.$/\1 \2/p' "$work/start.out")
read -r proxy_address origin_port <<<"$address"
[ -n "$origin_port" ] || { fail "start did not print the addresses"; exit 1; }

# list: the proxy with its address and its processes.
list=$("$proxy_script" list 2>&1)
[[ $list =~ ^httpd\ $proxy_address\ origin\ 127\.0\.0\.1:$origin_port\ processes\ ([0-9]+)\ ([0-9]+)$ ]] ||
    fail "list says [$list]"

# The daemons run on, detached from this session.
mapfile -t records < <(awk '{ print $1, $2 }' "$(sed -n 's/^scratch=//p' "$XDG_RUNTIME_DIR/client-proxy/httpd")/pids")
[ ${#records[@]} = 2 ] || fail "the record holds ${#records[@]} processes, not nginx and httpd"
processes=()
my_session=$(peers_stat_field $$ 6)
for record in "${records[@]}"; do
    read -r pid start <<<"$record"
    if ! peers_same_process "$pid" "$start" || ! peers_alive "$pid"; then
        fail "process $pid is not running"
        continue
    fi
    [ "$(peers_stat_field "$pid" 6)" != "$my_session" ] || fail "process $pid is in this test's session"
    processes+=("$pid $start")
    for child in $(peers_children_of "$pid"); do
        processes+=("$child $(peers_stat_field "$child" 22)")
    done
done

# The three commands, as printed, reach the proxy and its origin.
mapfile -t commands < <(sed -n 's/^  \(client .*\)$/\1/p' "$work/start.out")
[ ${#commands[@]} = 3 ] || fail "start printed ${#commands[@]} commands to try, not 3"
i=0
for command in "${commands[@]}"; do
    i=$((i + 1))
    status=0
    timeout 60 bash -c "$command" >"$work/try$i.out" 2>"$work/try$i.err" || status=$?
    [ $status = 0 ] || fail "[$command]: status $status, $(head -c 300 "$work/try$i.err")"
done
if ! grep -q '^HTTP/1\.[01] 200 ' "$work/try1.out" || ! grep -qx 'hello from the origin' "$work/try1.out"; then
    fail "[${commands[0]:-}] printed [$(head -c 300 "$work/try1.out")]"
fi
grep -q "^headers: 'GET http://127.0.0.1:$origin_port/small.txt HTTP/1.0" "$work/try2.err" ||
    fail "[${commands[1]:-}] echoed no request: [$(head -c 300 "$work/try2.err")]"
grep -qE '^3 requests, round-trip \(secs\) min/avg/max = ' "$work/try3.err" ||
    fail "[${commands[2]:-}] printed no summary: [$(head -c 300 "$work/try3.err")]"

# stop: every process gone (a zombie waiting for its reaper counts as gone),
# the scratch directory and the record removed.
scratch=$(sed -n 's/^scratch=//p' "$XDG_RUNTIME_DIR/client-proxy/httpd")
status=0
stop=$(timeout 120 "$proxy_script" stop 2>&1) || status=$?
if [ $status != 0 ] || [[ $stop != "stopped httpd (processes "* ]]; then
    fail "stop: status $status, [$stop]"
fi
for process in "${processes[@]}"; do
    read -r pid start <<<"$process"
    if peers_same_process "$pid" "$start" && peers_alive "$pid"; then
        fail "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) still runs after stop"
    fi
done
[ ! -e "$scratch" ] || fail "stop left $scratch"
[ ! -e "$XDG_RUNTIME_DIR/client-proxy/httpd" ] || fail "stop left the record"
list=$("$proxy_script" list 2>&1)
[ "$list" = "no proxy started" ] || fail "list after stop says [$list]"

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
echo "scripts/proxy starts, lists and stops httpd (${#processes[@]} processes)"
