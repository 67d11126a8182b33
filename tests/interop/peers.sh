# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Real HTTP peers on loopback for trying the client against: an nginx origin,
# a small request-echoing origin, and the proxies Apache httpd, Traffic Server,
# tinyproxy, Varnish and privoxy.  Sourced by the interop tests and by
# scripts/demo; it needs bash, coreutils and root (the daemons drop to their
# own users, and the packages are installed with apt-get when missing).
#
# Every daemon runs in the foreground as a child of the sourcing shell, with a
# config of its own under one scratch directory, bound to 127.0.0.1 on a port
# that was free when it was picked.  Another test may take the same port in
# between, so a start only counts once the listening socket is seen to belong
# to the process just started; otherwise it is retried on fresh ports.
# peers_stop_all ends everything by PID (also from an EXIT trap), and a
# watchdog does the same if the sourcing shell is killed outright.
#
# Call the peers_start_* functions directly, never inside $(...): a daemon
# started in a subshell would not be this shell's child and could not be
# reaped.  Results come back in variables (ORIGIN_PORT, PROXY_PORT, ...).

PEERS_DIR=${PEERS_DIR:-}
PEERS_START_TRIES=5
PEERS_READY_SECONDS=${PEERS_READY_SECONDS:-60}
PEERS_STOP_SECONDS=15
PEERS_APT_SECONDS=${PEERS_APT_SECONDS:-1500}
PEERS_LOCK=/tmp/interop-peers-apt.lock
PEERS_WATCHDOG_PID=

# The daemons live in sbin directories that a user's PATH may lack.
case ":$PATH:" in *:/usr/sbin:*) ;; *) PATH=$PATH:/usr/sbin ;; esac
case ":$PATH:" in *:/sbin:*) ;; *) PATH=$PATH:/sbin ;; esac

peers_note() { printf 'peers: %s\n' "$*" >&2; }
peers_fail() { printf 'peers: FAIL: %s\n' "$*" >&2; exit 1; }

# --- packages -----------------------------------------------------------------

# Debian package and program of each peer.
peers_package_of() {
    case $1 in
        origin) echo nginx ;;
        httpd) echo apache2 ;;
        ats | ats-stock) echo trafficserver ;;
        tinyproxy) echo tinyproxy ;;
        varnish) echo varnish ;;
        privoxy) echo privoxy ;;
        prometheus) echo prometheus ;;
        node-exporter) echo prometheus-node-exporter ;;
        *) return 1 ;;
    esac
}
peers_program_of() {
    case $1 in
        origin) echo /usr/sbin/nginx ;;
        httpd) echo /usr/sbin/apache2 ;;
        ats | ats-stock) echo /usr/bin/traffic_server ;;
        tinyproxy) echo /usr/bin/tinyproxy ;;
        varnish) echo /usr/sbin/varnishd ;;
        privoxy) echo /usr/sbin/privoxy ;;
        prometheus) echo /usr/bin/prometheus ;;
        node-exporter) echo /usr/bin/prometheus-node-exporter ;;
        *) return 1 ;;
    esac
}

peers_require_root() {
    [ "$(id -u)" = 0 ] ||
        peers_fail "these peers must run as root (they switch to their own users, and missing packages are installed with apt-get); uid is $(id -u)"
}

peers_missing_packages() {
    local package
    for package; do
        [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ] || echo "$package"
    done
    return 0
}

# Installs those of the named Debian packages that are missing.  Fails
# (exit 1) without root, or when apt-get cannot bring them.
peers_apt_install() {
    local missing=()
    mapfile -t missing < <(peers_missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    peers_require_root
    # Tests run side by side: one apt-get at a time, and whoever waited looks
    # again, since the one before may have installed the same packages.
    (
        flock -w "$PEERS_APT_SECONDS" 9 || peers_fail "another package install held $PEERS_LOCK for ${PEERS_APT_SECONDS}s"
        mapfile -t missing < <(peers_missing_packages "$@")
        [ ${#missing[@]} -eq 0 ] && exit 0
        peers_note "installing ${missing[*]} from the Debian archive"
        timeout "$PEERS_APT_SECONDS" apt-get update -q >&2 || peers_fail "apt-get update failed"
        DEBIAN_FRONTEND=noninteractive timeout "$PEERS_APT_SECONDS" \
            apt-get install -y -q --no-install-recommends "${missing[@]}" >&2 ||
            peers_fail "apt-get install ${missing[*]} failed"
    ) 9>"$PEERS_LOCK" || exit 1
}

# Installs the packages of the named peers when they are missing, and makes
# sure their programs are there.
peers_install() {
    local peer package packages=()
    for peer in "$@"; do
        package=$(peers_package_of "$peer") || peers_fail "unknown peer '$peer'"
        packages+=("$package")
    done
    peers_apt_install "${packages[@]}"
    for peer in "$@"; do
        [ -x "$(peers_program_of "$peer")" ] || peers_fail "$(peers_program_of "$peer") is missing though its package is installed"
    done
}

# --- processes ----------------------------------------------------------------

# Field N (1-based, as in proc(5)) of /proc/PID/stat; empty when PID is gone.
# The command name may hold blanks and parentheses, so fields are counted
# from the last ')'.
peers_stat_field() {
    local stat fields
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    read -r -a fields <<<"${stat##*) }"
    printf '%s\n' "${fields[$(($2 - 3))]}"
}

# True while PID runs: a zombie has finished, though kill -0 still reaches it.
peers_alive() {
    local state
    state=$(peers_stat_field "$1" 3) || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# PIDs whose parent is PID.
peers_children_of() {
    local file stat fields
    for file in /proc/[0-9]*/stat; do
        read -r stat 2>/dev/null <"$file" || continue
        read -r -a fields <<<"${stat##*) }"
        if [ "${fields[1]}" = "$1" ]; then
            file=${file#/proc/}
            echo "${file%/stat}"
        fi
    done
    return 0
}

# Records "PID START_TIME NAME": a PID is only ever signalled while its start
# time still matches, so a number reused by the system is left alone.
peers_record() {
    echo "$1 $(peers_stat_field "$1" 22) $2" >>"$PEERS_DIR/pids"
}

peers_same_process() {
    [ -n "$2" ] && [ "$(peers_stat_field "$1" 22 2>/dev/null)" = "$2" ]
}

# peers_wait_gone PID SECONDS [START]: waits, SECONDS at most, until process
# PID has ended (with START, its start time: another process that took the
# number since counts as ended); true once it has.
peers_wait_gone() {
    local pid=$1 seconds=$2 start=${3:-} i
    for ((i = 0; ; i++)); do
        if ! peers_alive "$pid" || { [ -n "$start" ] && ! peers_same_process "$pid" "$start"; }; then
            return 0
        fi
        ((i < seconds * 20)) || return 1
        sleep 0.05
    done
}

# Ends one recorded process: TERM, a bounded wait, KILL if it lingers, and
# the same for the children it had (workers, cache child) that outlive it.
peers_stop_one() {
    local pid=$1 start=$2 name=$3 child children=()
    peers_same_process "$pid" "$start" || { wait "$pid" 2>/dev/null; return 0; }
    for child in $(peers_children_of "$pid"); do
        children+=("$child $(peers_stat_field "$child" 22)")
    done
    kill -TERM "$pid" 2>/dev/null
    if ! peers_wait_gone "$pid" "$PEERS_STOP_SECONDS" && peers_same_process "$pid" "$start"; then
        peers_note "$name ($pid) ignored TERM for ${PEERS_STOP_SECONDS}s; killing it"
        kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
    local child_pid child_start
    for child in "${children[@]}"; do
        read -r child_pid child_start <<<"$child"
        if ! peers_wait_gone "$child_pid" "$PEERS_STOP_SECONDS" "$child_start"; then
            peers_note "$name's child $child_pid outlived it; killing it"
            kill -KILL "$child_pid" 2>/dev/null
        fi
    done
    return 0
}

# Stops everything this shell started, newest first.  Safe to call twice.
peers_stop_all() {
    [ -n "$PEERS_DIR" ] && [ -f "$PEERS_DIR/pids" ] || return 0
    if [ -n "$PEERS_WATCHDOG_PID" ]; then
        kill -TERM "$PEERS_WATCHDOG_PID" 2>/dev/null
        wait "$PEERS_WATCHDOG_PID" 2>/dev/null
        PEERS_WATCHDOG_PID=
    fi
    # Read into an array first: in a pipeline the loop would run in a
    # subshell, whose wait cannot reap this shell's children.
    local lines line pid start name
    mapfile -t lines < <(tac "$PEERS_DIR/pids")
    for line in "${lines[@]}"; do
        read -r pid start name <<<"$line"
        peers_stop_one "$pid" "$start" "$name"
    done
    : >"$PEERS_DIR/pids"
    peers_delete_namespaces
}

# Deletes the network namespaces listed in PEERS_DIR/netns (netdelay.sh
# makes them), once nothing runs in them any more.
peers_delete_namespaces() {
    [ -f "$PEERS_DIR/netns" ] || return 0
    local ns
    while read -r ns; do
        [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
    done <"$PEERS_DIR/netns"
    : >"$PEERS_DIR/netns"
}

# If the shell that started the peers is killed without running its traps,
# the watchdog stops the peers it recorded.
peers_start_watchdog() {
    local owner=$$ owner_start
    owner_start=$(peers_stat_field $$ 22)
    (
        # The sleep runs in the background so that a TERM from peers_stop_all
        # is handled at once, and takes the sleep along.
        local sleeper=
        trap '[ -n "$sleeper" ] && kill -TERM "$sleeper" 2>/dev/null && wait "$sleeper"; exit 0' TERM
        while peers_same_process "$owner" "$owner_start"; do
            sleep 1 &
            sleeper=$!
            wait "$sleeper"
        done
        [ -f "$PEERS_DIR/pids" ] && tac "$PEERS_DIR/pids" | while read -r pid start name; do
            peers_same_process "$pid" "$start" && kill -TERM "$pid" 2>/dev/null
        done
        peers_delete_namespaces
    ) </dev/null >/dev/null 2>&1 &
    PEERS_WATCHDOG_PID=$!
}

# Makes the scratch directory (world-traversable: the daemons' own users must
# reach their files) and arranges the stop on exit.
peers_begin() {
    PEERS_DIR=$(mktemp -d /tmp/interop-peers.XXXXXX) || peers_fail "mktemp failed"
    chmod 755 "$PEERS_DIR"
    : >"$PEERS_DIR/pids"
    : >"$PEERS_DIR/ports"
    trap 'peers_stop_all; [ -d "$PEERS_DIR" ] && peers_note "configs and logs kept in $PEERS_DIR"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    peers_start_watchdog
}

# Removes the scratch directory unless PEERS_KEEP is set (for a look after a failure).
peers_end() {
    peers_stop_all
    # When kept, the EXIT trap says where.
    if [ -n "$PEERS_DIR" ] && [ -z "${PEERS_KEEP:-}" ]; then
        rm -rf "$PEERS_DIR"
    fi
}

# --- ports ----------------------------------------------------------------------

# A loopback port that no socket of this machine uses and that this run has
# not handed out yet.  Below the ephemeral range, so no outgoing connection
# takes it between the pick and the bind.  When the file PEERS_DIR/preferred
# lists ports, each call first takes the next one off that list and hands it
# out if nothing listens on it (scripts/proxy asks for well-known ports that
# way); a daemon that still cannot bind it is started again on a random one.
peers_free_port() {
    local used port i
    used=$(awk 'NR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
    if [ -s "$PEERS_DIR/preferred" ]; then
        port=$(head -n 1 "$PEERS_DIR/preferred")
        sed -i 1d "$PEERS_DIR/preferred"
        # Only a listening socket is in the way: the daemons bind with
        # SO_REUSEADDR, and connections left in TIME_WAIT by a proxy used
        # a minute ago must not push it off its port.
        if ! grep -qx "$port" "$PEERS_DIR/ports" &&
            ! awk -v want="$(printf '%04X' "$port")" \
                'NR > 1 && $4 == "0A" { split($2, a, ":"); if (a[2] == want) found = 1 } END { exit !found }' \
                /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
            echo "$port" >>"$PEERS_DIR/ports"
            echo "$port"
            return 0
        fi
    fi
    for ((i = 0; i < 200; i++)); do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 12000))
        grep -qx "$port" "$PEERS_DIR/ports" && continue
        grep -qx "$(printf '%04X' "$port")" <<<"$used" && continue
        echo "$port" >>"$PEERS_DIR/ports"
        echo "$port"
        return 0
    done
    peers_fail "no free loopback port found"
}

# True when 127.0.0.1:PORT (with "ipv6" as third argument, [::1]:PORT) is
# listening on a socket that PID (or one of its children) holds open.  A port
# answering is not enough: it may be another test's daemon that took the port
# first.
peers_owns_listener() {
    local pid=$1 port=$2 inode p address=0100007F table=/proc/net/tcp
    if [ "${3:-}" = ipv6 ]; then
        address=00000000000000000000000001000000
        table=/proc/net/tcp6
    fi
    inode=$(awk -v want="$address:$(printf '%04X' "$port")" \
        'NR > 1 && $2 == want && $4 == "0A" { print $10; exit }' "$table")
    [ -n "$inode" ] || return 1
    for p in "$pid" $(peers_children_of "$pid"); do
        # The names are descriptor numbers; ls -l shows what each one is.
        # shellcheck disable=SC2010
        ls -l "/proc/$p/fd" 2>/dev/null | grep -qF "socket:[$inode]" && return 0
    done
    return 1
}

# Waits, at most PEERS_READY_SECONDS, until PID listens on every PORT given
# and the optional readiness command (the word after --) succeeds.  Fails at
# once when PID exits.
peers_wait_ready() {
    local pid=$1 i port ready
    shift
    local ports=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do ports+=("$1"); shift; done
    [ "${1:-}" = -- ] && shift
    for ((i = 0; i < PEERS_READY_SECONDS * 20; i++)); do
        peers_alive "$pid" || return 1
        ready=1
        for port in "${ports[@]}"; do
            peers_owns_listener "$pid" "$port" || { ready=0; break; }
        done
        if [ $ready = 1 ] && { [ $# -eq 0 ] || "$@"; }; then
            return 0
        fi
        sleep 0.05
    done
    return 1
}

# Starts "$@" in the background with its output in LOG, records it, and sets
# PEERS_PID.
peers_launch() {
    local name=$1 log=$2
    shift 2
    "$@" </dev/null >>"$log" 2>&1 &
    PEERS_PID=$!
    peers_record "$PEERS_PID" "$name"
}

# After a start that did not become ready: shows why and stops what is left.
peers_failed_start() {
    local name=$1 log=$2
    peers_note "$name did not become ready; the end of $log:"
    tail -n 15 "$log" >&2
    local pid start name
    read -r pid start name < <(grep "^$PEERS_PID " "$PEERS_DIR/pids")
    [ -n "$pid" ] && peers_stop_one "$pid" "$start" "$name"
}

# True when the loopback interface has ::1, so a peer can listen there too.
# A machine without IPv6 lacks it; its peers then listen on 127.0.0.1 only.
peers_have_ipv6_loopback() {
    grep -qE '^0{31}1 .* lo$' /proc/net/if_inet6 2>/dev/null
}

# --- origin: nginx ------------------------------------------------------------

# The files served, all dated 2001-09-09 01:46:40 UTC (epoch 1000000000) so
# conditional requests have a known Last-Modified.
ORIGIN_MTIME=1000000000

# Starts nginx with static files under www/ and PUT into up/; sets
# ORIGIN_PORT, ORIGIN_WWW, ORIGIN_UP, ORIGIN_ACCESS_LOG, ORIGIN_PID.
peers_start_origin() {
    local d=$PEERS_DIR/origin try
    mkdir -p "$d/log" "$d/www" "$d/up" "$d/tmp"
    printf 'hello from the origin\n' >"$d/www/small.txt"
    head -c 1048576 /dev/urandom >"$d/www/big1m.bin"
    local f
    for f in reload.txt ims.txt ping.txt keepalive.txt verdict.txt; do
        printf 'origin file %s\nsecond line\n' "$f" >"$d/www/$f"
    done
    touch -d "@$ORIGIN_MTIME" "$d/www/"*
    # The workers run as www-data: PUT and the temp files need write access.
    chown -R www-data:www-data "$d/up" "$d/tmp"
    # shellcheck disable=SC2034 # for the sourcing script, as the others below
    ORIGIN_WWW=$d/www
    # shellcheck disable=SC2034
    ORIGIN_UP=$d/up
    ORIGIN_ACCESS_LOG=$d/log/access.log
    : >"$ORIGIN_ACCESS_LOG"
    for ((try = 1; try <= PEERS_START_TRIES; try++)); do
        ORIGIN_PORT=$(peers_free_port) || exit 1
        cat >"$d/nginx.conf" <<EOF
daemon off;
# One worker: requests are logged in the order they finish, which the
# settle step below relies on.
worker_processes 1;
user www-data www-data;
pid $d/nginx.pid;
error_log $d/log/error.log info;
events { worker_connections 256; }
http {
    log_format probe '\$remote_addr [\$time_local] "\$request" \$status \$body_bytes_sent '
                     'req_len=\$request_length cl="\$http_content_length" ims="\$http_if_modified_since" '
                     'pragma="\$http_pragma" cc="\$http_cache_control" via="\$http_via" xff="\$http_x_forwarded_for" '
                     'conn="\$http_connection" mf="\$http_max_forwards" host="\$http_host" ua="\$http_user_agent" '
                     'inm="\$http_if_none_match"';
    access_log $ORIGIN_ACCESS_LOG probe;
    client_body_temp_path $d/tmp/body;
    proxy_temp_path $d/tmp/proxy;
    fastcgi_temp_path $d/tmp/fastcgi;
    uwsgi_temp_path $d/tmp/uwsgi;
    scgi_temp_path $d/tmp/scgi;
    types { text/plain txt; application/octet-stream bin; }
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 15;
    # Not modified for any date from Last-Modified on, not only that exact one.
    if_modified_since before;
    server {
        listen 127.0.0.1:$ORIGIN_PORT;
        ${PEERS_ORIGIN_ALIAS:+listen $PEERS_ORIGIN_ALIAS:$ORIGIN_PORT;}
        server_name localhost;
        root $d/www;
        location / { expires 1h; }
${PEERS_ORIGIN_LINES:-}
        location /up/ {
            alias $d/up/;
            dav_methods PUT DELETE;
            create_full_put_path on;
            dav_access user:rw group:r all:r;
            client_max_body_size 0;
        }
    }
}
EOF
        peers_launch origin "$d/log/stderr.log" nginx -e "$d/log/error.log" -c "$d/nginx.conf"
        if peers_wait_ready "$PEERS_PID" "$ORIGIN_PORT"; then
            # shellcheck disable=SC2034
            ORIGIN_PID=$PEERS_PID
            return 0
        fi
        peers_failed_start nginx "$d/log/error.log"
    done
    peers_fail "nginx did not start after $PEERS_START_TRIES tries"
}

# Sends one request straight to the origin and waits for its log line.  With
# one worker, every request whose answer was complete before this one is
# logged by then, so a count taken afterwards is final.
# The path is unique on its own: callers often run this in a subshell, where a
# counter would not advance.
peers_settle_origin() {
    local path i
    path="/settle-$(date +%s%N)-$RANDOM"
    # $1 and $2 are the inner shell's.
    # shellcheck disable=SC2016
    timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/$1 && printf "GET $2 HTTP/1.0\r\n\r\n" >&3 && cat <&3 >/dev/null' \
        _ "$ORIGIN_PORT" "$path" || peers_fail "the origin did not answer $path"
    for ((i = 0; i < 200; i++)); do
        grep -qF "\"GET $path HTTP/1.0\"" "$ORIGIN_ACCESS_LOG" && return 0
        sleep 0.05
    done
    peers_fail "the origin never logged $path"
}

# Number of settled origin log lines whose request line asks for PATH (in
# origin form, as proxies forward it, or in absolute form).
peers_origin_hits() {
    peers_settle_origin
    grep -cE "\"[A-Z]+ (http://[^/ ]*)?$1 HTTP/1\.[01]\"" "$ORIGIN_ACCESS_LOG"
}

# --- echo origin ----------------------------------------------------------------

# Waits, at most PEERS_READY_SECONDS, until the program just launched
# (PEERS_PID) has written its port into FILE; fails when it exits first.
peers_wait_port_file() {
    local i
    for ((i = 0; i < PEERS_READY_SECONDS * 20; i++)); do
        [ -s "$1" ] && return 0
        peers_alive "$PEERS_PID" || return 1
        sleep 0.05
    done
    return 1
}

# Starts the request-echoing origin (the program built from echo_origin.cpp);
# sets ECHO_PORT, ECHO_LOG, ECHO_PID.  The kernel picks its port, so there is
# nothing to retry.
peers_start_echo() {
    local program=$1 d=$PEERS_DIR/echo
    [ -x "$program" ] || peers_fail "echo origin program '$program' is missing"
    mkdir -p "$d"
    ECHO_LOG=$d/requests.log
    : >"$ECHO_LOG"
    peers_launch echo "$d/stderr.log" "$program" "$d/port" "$ECHO_LOG"
    peers_wait_port_file "$d/port" || { peers_failed_start echo "$d/stderr.log"; peers_fail "the echo origin did not start"; }
    ECHO_PORT=$(cat "$d/port")
    # shellcheck disable=SC2034
    ECHO_PID=$PEERS_PID
}

# --- proxies --------------------------------------------------------------------

# Each sets PROXY_PORT, PROXY_PID, PROXY_LOG (where its own messages go) and
# PROXY_REQUEST_LOG (a log that shows each request line as received, empty
# for a peer that keeps none).  They need ORIGIN_PORT, and ECHO_PORT when
# the echo origin runs.

# The lines every httpd of the suite has: a forward proxy with a disk cache
# under DIR, named NAME, its errors into ERROR_LOG, its workers www-data.
peers_httpd_common() {
    cat <<EOF
ServerRoot /etc/apache2
ServerName $2
PidFile $1/run/httpd.pid
DefaultRuntimeDir $1/run
Mutex file:$1/run default
ErrorLog $3
LogLevel warn
User www-data
Group www-data
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule authz_host_module /usr/lib/apache2/modules/mod_authz_host.so
LoadModule proxy_module /usr/lib/apache2/modules/mod_proxy.so
LoadModule proxy_http_module /usr/lib/apache2/modules/mod_proxy_http.so
LoadModule cache_module /usr/lib/apache2/modules/mod_cache.so
LoadModule cache_disk_module /usr/lib/apache2/modules/mod_cache_disk.so
ProxyRequests On
ProxyVia On
CacheRoot $1/cache
CacheDirLevels 2
CacheDirLength 1
CacheHeader On
EOF
}

# Prints "ok   LABEL", or "FAIL LABEL" and each failure given below it; false then.
peers_case_result() {
    local label=$1
    shift
    if [ $# -eq 0 ]; then
        echo "ok   $label"
        return 0
    fi
    echo "FAIL $label"
    printf '       %s\n' "$@"
    return 1
}

# httpd also listens on [::1], on the same port, where the machine has it:
# PROXY_IPV6 is then 1.
peers_start_httpd() {
    local d=$PEERS_DIR/httpd try ipv6_listen='' ipv6_allow='' ready
    mkdir -p "$d/run" "$d/log" "$d/cache"
    chown www-data:www-data "$d/cache"
    PROXY_LOG=$d/log/error.log
    PROXY_REQUEST_LOG=$d/log/access.log
    PROXY_IPV6=
    if peers_have_ipv6_loopback; then
        PROXY_IPV6=1
        ipv6_allow=" ::1"
    fi
    for ((try = 1; try <= PEERS_START_TRIES; try++)); do
        PROXY_PORT=$(peers_free_port) || exit 1
        local cache_lines="CacheEnable disk http://127.0.0.1:$ORIGIN_PORT/"
        [ -n "${ECHO_PORT:-}" ] && cache_lines+=$'\n'"CacheEnable disk http://127.0.0.1:$ECHO_PORT/"
        [ -n "${PEERS_ORIGIN_ALIAS:-}" ] && cache_lines+=$'\n'"CacheEnable disk http://$PEERS_ORIGIN_ALIAS:$ORIGIN_PORT/"
        [ -n "$PROXY_IPV6" ] && ipv6_listen="Listen [::1]:$PROXY_PORT"
        {
            peers_httpd_common "$d" 127.0.0.1 "$d/log/error.log"
            cat <<EOF
Listen 127.0.0.1:$PROXY_PORT
$ipv6_listen
$(peers_tunnel_lines httpd)
LogFormat "%h %t \"%r\" %>s %b cache=%{cache-status}e" probe
CustomLog $PROXY_REQUEST_LOG probe
TraceEnable On
<Proxy "*">
    Require ip 127.0.0.1$ipv6_allow
</Proxy>
# Forward-proxied URLs only match a CacheEnable that names scheme, host and port.
$cache_lines
CacheDetailHeader On
$(peers_parent_lines httpd)
EOF
        } >"$d/httpd.conf"
        peers_launch httpd "$d/log/stderr.log" apache2 -f "$d/httpd.conf" -DFOREGROUND
        ready=(peers_wait_ready "$PEERS_PID" "$PROXY_PORT")
        [ -n "$PROXY_IPV6" ] && ready+=(-- peers_owns_listener "$PEERS_PID" "$PROXY_PORT" ipv6)
        if "${ready[@]}"; then
            # shellcheck disable=SC2034
            PROXY_PID=$PEERS_PID
            return 0
        fi
        peers_failed_start httpd "$d/log/error.log"
    done
    peers_fail "httpd did not start after $PEERS_START_TRIES tries"
}

peers_ats_initialized() {
    grep -q "Traffic Server is fully initialized" "$PEERS_DIR/ats/log/diags.log" 2>/dev/null
}

# With the argument "stock", Pragma: no-cache keeps its stock meaning (the
# answer comes from the cache); otherwise it makes Traffic Server refetch.
peers_start_ats() {
    local d=$PEERS_DIR/ats try no_cache_lines=
    if [ "${1:-}" != stock ]; then
        no_cache_lines="CONFIG proxy.config.http.cache.ignore_client_no_cache INT 0
CONFIG proxy.config.http.cache.ims_on_client_no_cache INT 0"
    fi
    mkdir -p "$d/var" "$d/run" "$d/log" "$d/cache"
    cp -r /etc/trafficserver "$d/etc"
    cat >"$d/runroot.yaml" <<EOF
prefix: /usr
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/sbin
sysconfdir: $d/etc
datadir: $d/var
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: /usr/lib/trafficserver/modules
localstatedir: $d/var
runtimedir: $d/run
logdir: $d/log
cachedir: $d/cache
EOF
    echo "$d/cache 256M" >"$d/etc/storage.config"
    : >"$d/etc/remap.config"
    : >"$d/etc/plugin.config"
    peers_parent_lines ats >"$d/etc/parent.config"
    # Its access log is written in batches seconds apart, and requests it
    # rejects while parsing are not logged at all: not used.
    PROXY_LOG=$d/log/diags.log
    PROXY_REQUEST_LOG=
    for ((try = 1; try <= PEERS_START_TRIES; try++)); do
        PROXY_PORT=$(peers_free_port) || exit 1
        # Forward proxying needs remap_required and reverse_proxy off.  Stock
        # Traffic Server answers Pragma: no-cache from its cache; the two
        # no_cache lines make it go to the origin again (both are needed).
        cat >"$d/etc/records.config" <<EOF
CONFIG proxy.config.http.server_ports STRING $PROXY_PORT:ip-in=127.0.0.1
CONFIG proxy.config.admin.user_id STRING trafficserver
CONFIG proxy.config.url_remap.remap_required INT 0
CONFIG proxy.config.reverse_proxy.enabled INT 0
$(peers_tunnel_lines ats)
CONFIG proxy.config.http.insert_response_via_str INT 2
CONFIG proxy.config.http.insert_request_via_str INT 1
$no_cache_lines
CONFIG proxy.config.exec_thread.autoconfig INT 0
CONFIG proxy.config.exec_thread.limit INT 2
CONFIG proxy.config.cache.ram_cache.size INT 16777216
CONFIG proxy.config.body_factory.template_sets_dir STRING $d/etc/body_factory
CONFIG proxy.config.diags.debug.enabled INT 0
$(peers_parent_lines ats-records)
EOF
        chown -R trafficserver:trafficserver "$d"
        rm -f "$d/log/diags.log"
        peers_launch ats "$d/log/stdout.log" traffic_server "--run-root=$d/runroot.yaml"
        if peers_wait_ready "$PEERS_PID" "$PROXY_PORT" -- peers_ats_initialized; then
            # shellcheck disable=SC2034
            PROXY_PID=$PEERS_PID
            return 0
        fi
        peers_failed_start ats "$d/log/diags.log"
    done
    peers_fail "Traffic Server did not start after $PEERS_START_TRIES tries"
}

peers_start_tinyproxy() {
    local d=$PEERS_DIR/tinyproxy try
    mkdir -p "$d"
    # tinyproxy drops to its user before it opens the log.
    chown tinyproxy:tinyproxy "$d"
    PROXY_LOG=$d/tinyproxy.log
    PROXY_REQUEST_LOG=$PROXY_LOG
    for ((try = 1; try <= PEERS_START_TRIES; try++)); do
        PROXY_PORT=$(peers_free_port) || exit 1
        cat >"$d/tinyproxy.conf" <<EOF
User tinyproxy
Group tinyproxy
Port $PROXY_PORT
$(peers_tunnel_lines tinyproxy)
Listen 127.0.0.1
Timeout 600
LogFile "$PROXY_LOG"
LogLevel Info
PidFile "$d/tinyproxy.pid"
MaxClients 100
Allow 127.0.0.1
ViaProxyName "tinyproxy"
$(peers_parent_lines tinyproxy)
EOF
        peers_launch tinyproxy "$d/stderr.log" tinyproxy -d -c "$d/tinyproxy.conf"
        if peers_wait_ready "$PEERS_PID" "$PROXY_PORT"; then
            # shellcheck disable=SC2034
            PROXY_PID=$PEERS_PID
            return 0
        fi
        peers_failed_start tinyproxy "$PROXY_LOG"
    done
    peers_fail "tinyproxy did not start after $PEERS_START_TRIES tries"
}

peers_varnish_running() {
    varnishadm -n "$PEERS_DIR/varnish/work" status 2>/dev/null | grep -q running
}

peers_start_varnish() {
    local d=$PEERS_DIR/varnish try admin_port
    mkdir -p "$d"
    # Its log names backends, not request lines.
    PROXY_LOG=$d/stderr.log
    PROXY_REQUEST_LOG=
    for ((try = 1; try <= PEERS_START_TRIES; try++)); do
        PROXY_PORT=$(peers_free_port) || exit 1
        admin_port=$(peers_free_port) || exit 1
        cat >"$d/default.vcl" <<EOF
vcl 4.1;
import std;
backend origin { .host = "127.0.0.1"; .port = "${PEERS_PARENT_PORT:-$ORIGIN_PORT}"; }
backend echo   { .host = "127.0.0.1"; .port = "${ECHO_PORT:-$ORIGIN_PORT}"; }
sub vcl_recv {
    # Varnish turns an absolute-form target into origin form plus Host.
    if (req.http.host == "127.0.0.1:${ECHO_PORT:-none}") {
        set req.backend_hint = echo;
    } else {
        set req.backend_hint = origin;
    }
}
$(peers_parent_lines varnish)
sub vcl_backend_response {
    # In a small malloc store a body bigger than 16 MiB would be cut short.
    if (std.integer(beresp.http.Content-Length, 0) > 16777216) {
        set beresp.uncacheable = true;
        set beresp.ttl = 120s;
        return (deliver);
    }
}
EOF
        rm -rf "$d/work"
        peers_launch varnish "$d/stderr.log" varnishd -F -a "127.0.0.1:$PROXY_PORT" -T "127.0.0.1:$admin_port" \
            -f "$d/default.vcl" -n "$d/work" -s malloc,64m -P "$d/varnishd.pid"
        if peers_wait_ready "$PEERS_PID" "$PROXY_PORT" "$admin_port" -- peers_varnish_running; then
            # shellcheck disable=SC2034
            PROXY_PID=$PEERS_PID
            return 0
        fi
        peers_failed_start varnish "$d/stderr.log"
    done
    peers_fail "Varnish did not start after $PEERS_START_TRIES tries"
}

peers_start_privoxy() {
    local d=$PEERS_DIR/privoxy try
    mkdir -p "$d"
    # In the foreground privoxy logs to standard error, which peers_launch
    # keeps; it names hosts and paths, and a request line it cannot parse
    # not at all.
    PROXY_LOG=$d/privoxy.log
    PROXY_REQUEST_LOG=
    for ((try = 1; try <= PEERS_START_TRIES; try++)); do
        PROXY_PORT=$(peers_free_port) || exit 1
        cat >"$d/config" <<EOF
confdir $d
templdir /etc/privoxy/templates
logdir $d
listen-address 127.0.0.1:$PROXY_PORT
$(peers_tunnel_lines privoxy)
toggle 0
enable-remote-toggle 0
enable-remote-http-toggle 0
enable-edit-actions 0
accept-intercepted-requests 0
forwarded-connect-retries 0
keep-alive-timeout 5
socket-timeout 300
debug 1
debug 4096
debug 8192
EOF
        peers_launch privoxy "$PROXY_LOG" privoxy --no-daemon --pidfile "$d/privoxy.pid" --user privoxy "$d/config"
        if peers_wait_ready "$PEERS_PID" "$PROXY_PORT"; then
            # shellcheck disable=SC2034
            PROXY_PID=$PEERS_PID
            return 0
        fi
        peers_failed_start privoxy "$PROXY_LOG"
    done
    peers_fail "privoxy did not start after $PEERS_START_TRIES tries"
}

# Starts the named proxy (httpd, ats, ats-stock, tinyproxy, varnish, privoxy).
peers_start_proxy() {
    case $1 in
        httpd | ats | tinyproxy | varnish | privoxy) "peers_start_$1" ;;
        ats-stock) peers_start_ats stock ;;
        *) peers_fail "unknown proxy '$1'" ;;
    esac
}

# --- monitoring: node_exporter and Prometheus -------------------------------------

# Starts node_exporter with only its textfile collector, reading DIR; sets
# NODE_EXPORTER_PORT and NODE_EXPORTER_PID.
peers_start_node_exporter() {
    local dir=$1 d=$PEERS_DIR/node-exporter try
    mkdir -p "$d"
    for ((try = 1; try <= PEERS_START_TRIES; try++)); do
        NODE_EXPORTER_PORT=$(peers_free_port) || exit 1
        peers_launch node-exporter "$d/stderr.log" prometheus-node-exporter \
            "--web.listen-address=127.0.0.1:$NODE_EXPORTER_PORT" --collector.disable-defaults \
            --collector.textfile "--collector.textfile.directory=$dir"
        if peers_wait_ready "$PEERS_PID" "$NODE_EXPORTER_PORT"; then
            # shellcheck disable=SC2034
            NODE_EXPORTER_PID=$PEERS_PID
            return 0
        fi
        peers_failed_start node-exporter "$d/stderr.log"
    done
    peers_fail "node_exporter did not start after $PEERS_START_TRIES tries"
}

peers_prometheus_ready() {
    curl -sf --max-time 2 "http://127.0.0.1:$PROMETHEUS_PORT/-/ready" >/dev/null 2>&1
}

# Starts Prometheus scraping 127.0.0.1:TARGET_PORT once a second, its data in
# the scratch directory; sets PROMETHEUS_PORT and PROMETHEUS_PID.
peers_start_prometheus() {
    local target_port=$1 d=$PEERS_DIR/prometheus try
    mkdir -p "$d/data"
    cat >"$d/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ['127.0.0.1:$target_port']
EOF
    for ((try = 1; try <= PEERS_START_TRIES; try++)); do
        PROMETHEUS_PORT=$(peers_free_port) || exit 1
        peers_launch prometheus "$d/stderr.log" prometheus "--config.file=$d/prometheus.yml" \
            "--storage.tsdb.path=$d/data" "--web.listen-address=127.0.0.1:$PROMETHEUS_PORT"
        if peers_wait_ready "$PEERS_PID" "$PROMETHEUS_PORT" -- peers_prometheus_ready; then
            # shellcheck disable=SC2034
            PROMETHEUS_PID=$PEERS_PID
            return 0
        fi
        peers_failed_start prometheus "$d/stderr.log"
    done
    peers_fail "Prometheus did not start after $PEERS_START_TRIES tries"
}

# --- TLS origin and tunnels -------------------------------------------------------

# Makes the test certificates (tests/tls/make_test_certs.sh) in a directory
# of the scratch one; sets TLS_CERTS.
peers_make_tls_certs() {
    peers_apt_install openssl
    TLS_CERTS=$PEERS_DIR/certs
    mkdir -p "$TLS_CERTS"
    bash "$(dirname "${BASH_SOURCE[0]}")/../tls/make_test_certs.sh" "$TLS_CERTS" ||
        peers_fail "the test certificates could not be made"
}

# Starts nginx over TLS with the plain origin's files (after
# peers_start_origin and peers_make_tls_certs) on three ports:
# TLS_ORIGIN_PORT with a certificate for localhost and 127.0.0.1 from the
# test CA, TLS_WRONG_NAME_PORT with one for other.test only, and
# TLS_UNKNOWN_CA_PORT with one from a CA nobody trusts.  TLS_CLOSED_PORT is
# a port where nothing listens (1, which no daemon here uses).  Sets
# TLS_ORIGIN_ACCESS_LOG and TLS_ORIGIN_PID.
peers_start_tls_origin() {
    local d=$PEERS_DIR/tls-origin try
    mkdir -p "$d/log" "$d/tmp"
    chown www-data:www-data "$d/tmp"
    TLS_ORIGIN_ACCESS_LOG=$d/log/access.log
    : >"$TLS_ORIGIN_ACCESS_LOG"
    TLS_CLOSED_PORT=1
    for ((try = 1; try <= PEERS_START_TRIES; try++)); do
        TLS_ORIGIN_PORT=$(peers_free_port) || exit 1
        TLS_WRONG_NAME_PORT=$(peers_free_port) || exit 1
        TLS_UNKNOWN_CA_PORT=$(peers_free_port) || exit 1
        cat >"$d/nginx.conf" <<EOF
daemon off;
worker_processes 1;
user www-data www-data;
pid $d/nginx.pid;
error_log $d/log/error.log info;
events { worker_connections 256; }
http {
    log_format probe '\$remote_addr [\$time_local] "\$request" \$status \$body_bytes_sent '
                     'host="\$http_host" sni="\$ssl_server_name" tls=\$ssl_protocol';
    access_log $TLS_ORIGIN_ACCESS_LOG probe;
    client_body_temp_path $d/tmp/body;
    proxy_temp_path $d/tmp/proxy;
    fastcgi_temp_path $d/tmp/fastcgi;
    uwsgi_temp_path $d/tmp/uwsgi;
    scgi_temp_path $d/tmp/scgi;
    types { text/plain txt; application/octet-stream bin; }
    default_type application/octet-stream;
    sendfile on;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $ORIGIN_WWW;
    server {
        listen 127.0.0.1:$TLS_ORIGIN_PORT ssl;
        ssl_certificate $TLS_CERTS/origin.pem;
        ssl_certificate_key $TLS_CERTS/origin.key;
    }
    server {
        listen 127.0.0.1:$TLS_WRONG_NAME_PORT ssl;
        ssl_certificate $TLS_CERTS/other.pem;
        ssl_certificate_key $TLS_CERTS/other.key;
    }
    server {
        listen 127.0.0.1:$TLS_UNKNOWN_CA_PORT ssl;
        ssl_certificate $TLS_CERTS/stranger.pem;
        ssl_certificate_key $TLS_CERTS/stranger.key;
    }
}
EOF
        peers_launch tls-origin "$d/log/stderr.log" nginx -e "$d/log/error.log" -c "$d/nginx.conf"
        if peers_wait_ready "$PEERS_PID" "$TLS_ORIGIN_PORT" "$TLS_WRONG_NAME_PORT" "$TLS_UNKNOWN_CA_PORT"; then
            # shellcheck disable=SC2034
            TLS_ORIGIN_PID=$PEERS_PID
            return 0
        fi
        peers_failed_start "TLS nginx" "$d/log/error.log"
    done
    peers_fail "the TLS nginx did not start after $PEERS_START_TRIES tries"
}

# The lines of the named proxy's configuration that let it open tunnels to
# the TLS origin's three ports and TLS_CLOSED_PORT, and to no other port;
# nothing before peers_start_tls_origin.  (Without them tinyproxy tunnels to every port,
# httpd only where mod_proxy_connect is loaded, Traffic Server and privoxy
# to 443 only.)
peers_tunnel_lines() {
    [ -n "${TLS_ORIGIN_PORT:-}" ] || return 0
    local ports=("$TLS_ORIGIN_PORT" "$TLS_WRONG_NAME_PORT" "$TLS_UNKNOWN_CA_PORT" "$TLS_CLOSED_PORT") port
    case $1 in
        tinyproxy)
            for port in "${ports[@]}"; do echo "ConnectPort $port"; done
            ;;
        httpd)
            echo "LoadModule proxy_connect_module /usr/lib/apache2/modules/mod_proxy_connect.so"
            echo "AllowCONNECT ${ports[*]}"
            ;;
        ats)
            echo "CONFIG proxy.config.http.connect_ports STRING ${ports[*]}"
            ;;
        privoxy)
            local IFS=,
            printf '{+limit-connect{%s}}\n/\n' "${ports[*]}" >"$PEERS_DIR/privoxy/tunnel.action"
            echo "actionsfile tunnel.action"
            ;;
    esac
}

# Starts the intercepting proxy (the program built from
# intercepting_proxy.cpp) with a certificate of its own CA (after
# peers_make_tls_certs), in front of the plain origin; sets PROXY_PORT,
# PROXY_LOG (a line per CONNECT and per request that came through) and
# PROXY_PID.  The kernel picks its port, so there is nothing to retry.
peers_start_interceptor() {
    local program=$1 d=$PEERS_DIR/interceptor
    [ -x "$program" ] || peers_fail "intercepting proxy program '$program' is missing"
    mkdir -p "$d"
    PROXY_LOG=$d/requests.log
    : >"$PROXY_LOG"
    peers_launch interceptor "$d/stderr.log" "$program" "$d/port" "$TLS_CERTS/intercepted.pem" \
        "$TLS_CERTS/intercepted.key" "$ORIGIN_PORT" "$PROXY_LOG"
    peers_wait_port_file "$d/port" ||
        { peers_failed_start interceptor "$d/stderr.log"; peers_fail "the intercepting proxy did not start"; }
    PROXY_PORT=$(cat "$d/port")
    # shellcheck disable=SC2034
    PROXY_PID=$PEERS_PID
}

# --- cache layers ---------------------------------------------------------------

# The headers a CDN edge in front of the origin would add to every answer: a
# hit in each form a cache reports one, and an age no fresh fetch has.  A
# proxy in front of this origin must not take any of them for its own.
PEERS_CDN_HEADERS='Cache-Status: ExampleCDN; hit
X-Cache: HIT from cdn-edge.example
CF-Cache-Status: HIT
Age: 500
Via: 1.1 cdn-edge.example'

# Starts the origin as peers_start_origin does, with PEERS_CDN_HEADERS on
# every answer it makes.
peers_start_cdn_origin() {
    local line name value
    PEERS_ORIGIN_LINES=
    while IFS= read -r line; do
        name=${line%%: *}
        value=${line#*: }
        PEERS_ORIGIN_LINES+="        add_header $name \"$value\" always;"$'\n'
    done <<<"$PEERS_CDN_HEADERS"
    peers_start_origin
    PEERS_ORIGIN_LINES=
}

# The config lines that make a proxy of KIND (httpd, ats, tinyproxy, varnish)
# forward every request to the proxy on 127.0.0.1:PEERS_PARENT_PORT instead
# of the origin; nothing when PEERS_PARENT_PORT is empty.  Set it before
# starting the child, and clear it after.
peers_parent_lines() {
    [ -n "${PEERS_PARENT_PORT:-}" ] || return 0
    case $1 in
        httpd) echo "ProxyRemote * http://127.0.0.1:$PEERS_PARENT_PORT" ;;
        # go_direct=false: through the parent or not at all, so a test never
        # passes by reaching the origin on its own.
        # A name matches dest_domain=., an address only a dest_ip range.
        ats)
            echo "dest_domain=. parent=\"127.0.0.1:$PEERS_PARENT_PORT\" go_direct=false"
            echo "dest_ip=0.0.0.0-255.255.255.255 parent=\"127.0.0.1:$PEERS_PARENT_PORT\" go_direct=false"
            ;;
        # A parent on one of its own addresses is taken for itself and
        # skipped unless told otherwise; on loopback every peer is.
        ats-records) echo "CONFIG proxy.config.http.parent_proxy.self_detect INT 0" ;;
        tinyproxy) echo "Upstream http 127.0.0.1:$PEERS_PARENT_PORT" ;;
        # Its backend is the parent then (see the VCL); a forward proxy wants
        # the absolute form back that Varnish took apart.
        varnish)
            cat <<'VCL'
sub vcl_backend_fetch {
    if (bereq.backend == origin) {
        set bereq.url = "http://" + bereq.http.host + bereq.url;
    }
}
VCL
            ;;
        *) peers_fail "no parent set-up for '$1'" ;;
    esac
}
