#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages with the README's command (scripts/package),
# checks their names, metadata and contents, installs them with dpkg into a
# scratch root whose package database is a copy of this machine's (so dpkg
# itself refuses a file that an installed package owns, and checks the
# dependencies), runs the installed program against the fake proxy, builds a
# consumer of the installed library with pkg-config, and runs lintian over both
# packages: any error fails.
#
# Usage: package_test.sh SOURCE_DIR WORK_DIR FAKE_ANSWER VERSION CXX CONSUMER_MAIN
#   FAKE_ANSWER    the built fake_answer program
#   VERSION        the project's version, as CMake has it
#   CONSUMER_MAIN  the install test's consumer/main.cpp
#
# Exit status 0 when all holds, 1 on a fault, 77 (skipped) when a tool it
# needs is missing and cannot be installed because this is not root.
# PACKAGE_KEEP=1 keeps WORK_DIR for a look; it is also kept after a failure.

set -u
[ $# -eq 6 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR FAKE_ANSWER VERSION CXX CONSUMER_MAIN" >&2; exit 2; }
source_dir=$1
work=$2
fake_answer=$3
version=$4
cxx=$5
consumer_main=$6
# shellcheck source=../interop/peers.sh
source "$source_dir/tests/interop/peers.sh"

failures=0
fail() { printf 'FAIL %s\n' "$*"; failures=$((failures + 1)); }
# Runs a step with its output in a log, shown only when it fails.
step() {
    local name=$1 log
    shift
    log=$work/$name.log
    if ! timeout 600 "$@" >"$log" 2>&1; then
        tail -n 40 "$log"
        fail "$name: '$*' failed; its output is in $log"
        return 1
    fi
}
finish() {
    if ((failures)); then
        echo "$failures check(s) failed; everything is kept in $work"
        exit 1
    fi
    [ -z "${PACKAGE_KEEP:-}" ] && rm -rf "$work"
    echo "the packages hold"
    exit 0
}

# dpkg-dev: dpkg-shlibdeps and dpkg-parsechangelog; file: CPack looks at the
# files with it; pkgconf and mandoc for the consumer and the man page.
needed=(lintian dpkg-dev file pkgconf mandoc)
absent=$(peers_missing_packages "${needed[@]}" | tr '\n' ' ')
if [ -n "$absent" ] && [ "$(id -u)" != 0 ]; then
    echo "SKIP: missing Debian packages: $absent(run as root, or install them)"
    exit 77
fi
peers_apt_install "${needed[@]}"

rm -rf "$work"
mkdir -p "$work/tmp" || exit 1
# The tools' own scratch files go where this test removes them: lintian
# leaves its mldbm-* databases in TMPDIR.
export TMPDIR=$work/tmp
# Both builds take their time stamp from the tree, whatever the caller's
# environment sets, so the two can be compared with the one expected below.
unset SOURCE_DATE_EPOCH

# --- build ----------------------------------------------------------------------

step build bash "$source_dir/scripts/package" "$work/build" || finish
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
runtime_deb=$work/build/packages/client_${version}_${arch}.deb
dev_deb=$work/build/packages/client-dev_${version}_${arch}.deb
debs=("$work"/build/packages/*.deb)
built=$(printf '%s\n' "${debs[@]##*/}" | LC_ALL=C sort | tr '\n' ' ')
if [ "$built" != "client-dev_${version}_${arch}.deb client_${version}_${arch}.deb " ]; then
    fail "the packages built are [$built], not client_${version}_${arch}.deb and client-dev_${version}_${arch}.deb"
    finish
fi

# --- reproducible ---------------------------------------------------------------

# Built again, later and in a directory of another name and length: the same
# bytes. Every file in them carries the one time stamp, the commit's (or,
# without git, the newest release's in CHANGELOG.md).
step build_again bash "$source_dir/scripts/package" "$work/second-build-directory" &&
    for deb in "${debs[@]}"; do
        again=$work/second-build-directory/packages/${deb##*/}
        [ "$(sha256sum <"$deb")" = "$(sha256sum <"$again" 2>&1)" ] ||
            fail "${deb##*/} differs between two builds of the same tree: $(cmp "$deb" "$again" 2>&1)"
    done
if command -v git >/dev/null && [ "$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$source_dir" && pwd -P)" ]; then
    epoch=$(git -C "$source_dir" log -1 --format=%ct)
else
    release=$(sed -n 's/^## [^ ]* - \([0-9-]*\)\( [0-9:]*\)\{0,1\}$/\1\2/p' "$source_dir/CHANGELOG.md" | head -n 1)
    epoch=$(date -u -d "$release" +%s)
fi
for deb in "${debs[@]}"; do
    times=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - --full-time --utc | awk '{ print $4 " " $5 }' | sort -u)
    [ "$times" = "$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" ] ||
        fail "${deb##*/}: its files are dated [$times], not once at $(date -u -d "@$epoch")"
done

# --- metadata -------------------------------------------------------------------

# field DEB NAME WANT: the control field NAME of DEB must match the
# extended regular expression WANT as a whole.
field() {
    local got
    got=$(dpkg-deb -f "$1" "$2")
    [[ $got =~ ^($3)$ ]] || fail "$(basename "$1"): $2 is [$got], wanted /$3/"
}
for deb in "$runtime_deb" "$dev_deb"; do
    field "$deb" Version "${version//./\\.}"
    field "$deb" Architecture "$arch"
    field "$deb" Maintainer ".+ <[^ ]+@[^ ]+>"
    field "$deb" Priority optional
done
field "$runtime_deb" Package client
field "$runtime_deb" Section net
field "$runtime_deb" Depends "libc6 \(>= [0-9.]+\)"
# OpenSSL is opened at run time, which shlibdeps cannot see: recommended by a
# build that has TLS (whose binary names the library), absent from the rest.
if dpkg-deb --fsys-tarfile "$runtime_deb" | tar -xOf - ./usr/bin/client | grep -qa 'libssl\.so\.3'; then
    field "$runtime_deb" Recommends "libssl3 \(>= 3\.0\.0\)"
else
    field "$runtime_deb" Recommends ""
fi
field "$runtime_deb" Description "console tool for trying an HTTP caching proxy by hand
.+"
field "$dev_deb" Package client-dev
field "$dev_deb" Section libdevel
field "$dev_deb" Description "helper library of the client tool \(development files\)
.+"

# Neither name may be one that Debian already gives a package, as far as
# this machine's package lists know (none are there before an apt-get update).
if compgen -G "/var/lib/apt/lists/*_Packages" >/dev/null; then
    for name in client client-dev; do
        if apt-cache show --no-all-versions "$name" 2>/dev/null | grep -q '^Package:'; then
            fail "the Debian archive already has a package named $name"
        fi
    done
fi

# --- contents -------------------------------------------------------------------

# contents DEB PATH...: the files of DEB (directories left out) must be
# exactly these, all owned by root, executables 0755 and the rest 0644.
contents() {
    local deb=$1 listing got want
    shift
    listing=$(dpkg-deb -c "$deb")
    got=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | sed 's|^\./||' | sort)
    want=$(printf '%s\n' "$@" | sort)
    [ "$got" = "$want" ] || fail "$(basename "$deb") holds
$got
  and not
$want"
    local bad
    bad=$(awk '$2 != "root/root" { print $6 " is owned by " $2 }
        $1 ~ /^d/ && $1 != "drwxr-xr-x" { print $6 " has mode " $1 }
        $1 !~ /^d/ && $6 == "./usr/bin/client" && $1 != "-rwxr-xr-x" { print $6 " has mode " $1 }
        $1 !~ /^d/ && $6 != "./usr/bin/client" && $1 != "-rw-r--r--" { print $6 " has mode " $1 }' <<<"$listing")
    [ -z "$bad" ] || fail "$(basename "$deb"): $bad"
}
contents "$runtime_deb" \
    usr/bin/client \
    usr/share/man/man1/client.1.gz \
    usr/share/bash-completion/completions/client \
    usr/share/doc/client/copyright \
    usr/share/doc/client/changelog.gz
contents "$dev_deb" \
    usr/include/client_util/util/util.h \
    usr/include/client_util/util/date.h \
    "usr/lib/$multiarch/libclient_util.a" \
    "usr/lib/$multiarch/cmake/client_util/client_util-config.cmake" \
    "usr/lib/$multiarch/cmake/client_util/client_util-config-version.cmake" \
    "usr/lib/$multiarch/cmake/client_util/client_util-targets.cmake" \
    "usr/lib/$multiarch/cmake/client_util/client_util-targets-release.cmake" \
    "usr/lib/$multiarch/pkgconfig/client_util.pc" \
    usr/share/doc/client-dev/copyright \
    usr/share/doc/client-dev/changelog.gz

# --- install into a scratch root ------------------------------------------------

root=$work/root
mkdir -p "$root/var/lib/dpkg" "$root/var/log" || exit 1
# The database as this machine has it, less its locks; while no package
# install of the suite's runs (peers.sh takes the same lock around apt-get).
copy_database() {
    tar -C /var/lib/dpkg --exclude='./lock*' --exclude=./triggers/Lock -cf - . | tar -C "$root/var/lib/dpkg" -xf -
}
if [ "$(id -u)" = 0 ]; then
    (flock -w "$PEERS_APT_SECONDS" 9 && copy_database) 9>"$PEERS_LOCK" || fail "copying the package database"
else
    copy_database || fail "copying the package database"
fi
dpkg_options=(--root="$root" --log="$root/var/log/dpkg.log" --no-triggers)
[ "$(id -u)" = 0 ] || dpkg_options+=(--force-not-root)
step dpkg_install dpkg "${dpkg_options[@]}" --install "$dev_deb" "$runtime_deb" || finish
for name in client client-dev; do
    status=$(dpkg-query --root="$root" -W -f='${Status} ${Version}' "$name" 2>&1)
    [ "$status" = "install ok installed $version" ] || fail "dpkg says $name is [$status]"
done

# --- the installed program ------------------------------------------------------

client=$root/usr/bin/client
usage_status=0
timeout 30 "$client" "-?" >/dev/null 2>"$work/usage.err" || usage_status=$?
{ [ $usage_status = 1 ] && grep -q '^Usage: ' "$work/usage.err"; } ||
    fail "the installed client -?: status $usage_status, $(head -c 300 "$work/usage.err")"

# Once the program has --version, it must print the packages' version.
version_status=0
version_out=$(timeout 30 "$client" --version 2>/dev/null) || version_status=$?
if [ $version_status = 0 ] && [ "$version_out" != "client $version" ]; then
    fail "the installed client --version prints [$version_out], not [client $version]"
fi

# against_fake COUNT ARGS...: runs the installed client through a fake proxy
# that answers COUNT connections; its output in fake.out/fake.err, the bytes
# the fake received in fake.requests, the client's status in RC.
answer=$'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfrom the fake proxy\n'
against_fake() {
    local count=$1 fake_pid i
    shift
    rm -f "$work/fake.port" "$work/fake.requests"
    "$fake_answer" "$work/fake.port" "$work/fake.requests" "$count" "$answer" 2>"$work/fake.log" &
    fake_pid=$!
    for ((i = 0; i < 200; i++)); do
        [ -s "$work/fake.port" ] && break
        peers_alive "$fake_pid" || break
        sleep 0.05
    done
    if [ ! -s "$work/fake.port" ]; then
        kill "$fake_pid" 2>/dev/null
        wait "$fake_pid"
        fail "the fake proxy did not start: $(cat "$work/fake.log")"
        RC=-1
        return
    fi
    RC=0
    timeout 60 "$client" -h 127.0.0.1 -p "$(cat "$work/fake.port")" "$@" >"$work/fake.out" 2>"$work/fake.err" || RC=$?
    wait "$fake_pid" || fail "the fake proxy: $(cat "$work/fake.log")"
}

against_fake 1 http://origin.test/packaged
[ $RC = 0 ] || fail "the installed client through the fake: status $RC, $(cat "$work/fake.err")"
[ "$(cat "$work/fake.out"; echo x)" = "${answer}x" ] || fail "the installed client printed [$(cat "$work/fake.out")]"
[ "$(cat "$work/fake.requests"; echo x)" = $'GET http://origin.test/packaged HTTP/1.0\r\nAccept: */*\r\n\r\nx' ] ||
    fail "the installed client sent [$(cat "$work/fake.requests")]"

against_fake 2 -g 2 -I 1 http://origin.test/ping
timing='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[[12]\]: [0-9]+\.[0-9]{3} secs, -?[0-9]+\.[0-9]{6} KB/s$'
summary='^2 requests, round-trip \(secs\) min/avg/max = [0-9.]+/[0-9.]+/[0-9.]+$'
if [ $RC != 0 ] || [ "$(grep -cE "$timing" "$work/fake.err")" != 2 ] || ! grep -qE "$summary" "$work/fake.err" ||
    [ -s "$work/fake.out" ]; then
    fail "the installed client's ping series: status $RC, standard error [$(cat "$work/fake.err")]"
fi

# --- the documents --------------------------------------------------------------

footer=$(zcat "$root/usr/share/man/man1/client.1.gz" | mandoc -T ascii | tail -n 1)
[[ $footer == "client $version "*" client $version" ]] || fail "the man page's footer is [$footer]"
zcat "$root/usr/share/doc/client/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>&1)
[ "$changelog_version" = "$version" ] || fail "the changelog's newest entry is [$changelog_version]"
copyright=$root/usr/share/doc/client/copyright
if ! grep -qx 'License: Expat' "$copyright" || ! grep -q '^ Permission is hereby granted, free of charge' "$copyright"; then
    fail "the copyright file lacks the MIT licence: $(cat "$copyright")"
fi
cmp -s "$copyright" "$root/usr/share/doc/client-dev/copyright" || fail "the two packages' copyright files differ"
completion=$(bash -c 'source "$1" && complete -p client' _ "$root/usr/share/bash-completion/completions/client" 2>&1)
[ "$completion" = "complete -F _client client" ] || fail "the installed completion: [$completion]"

# --- the installed library, through pkg-config -----------------------------------

pc_flags=$(env -u PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR="$root" \
    PKG_CONFIG_LIBDIR="$root/usr/lib/$multiarch/pkgconfig" pkg-config --cflags --libs client_util 2>&1 | sed 's/ *$//')
[ "$pc_flags" = "-I$root/usr/include/client_util -L$root/usr/lib/$multiarch -lclient_util" ] ||
    fail "pkg-config --cflags --libs client_util in the scratch root: [$pc_flags]"
# shellcheck disable=SC2086 # the flags are words
if step pkg_config_consumer "$cxx" "$consumer_main" $pc_flags -o "$work/consumer"; then
    consumer_out=$("$work/consumer" 2>&1)
    [ "$consumer_out" = "Thu, 01 Jan 1970 00:00:00 GMT" ] || fail "the consumer printed [$consumer_out]"
fi

# --- lintian --------------------------------------------------------------------

lintian_status=0
timeout 600 lintian --fail-on error --display-info --pedantic "$runtime_deb" "$dev_deb" >"$work/lintian.log" 2>&1 ||
    lintian_status=$?
grep -v 'running with root privileges is not recommended' "$work/lintian.log"
[ $lintian_status = 0 ] || fail "lintian (status $lintian_status)"

finish
