#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs shellcheck over every shell script of the project: files whose first
# line starts a shell, files ending in .sh or .bash, and sourced files that
# name their shell in a "# shellcheck shell=" line. Any finding fails; a rare
# false positive is marked where it stands with a disable line and the reason.
#
# Usage: shellcheck_test.sh SOURCE_DIR BUILD_DIR
# Exit status 0 when clean, 1 on findings, 77 (skipped) when shellcheck is
# missing and cannot be installed because this is not root.

set -u
source_dir=$1
build_dir=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=source_files.sh
source "$here/source_files.sh"
# shellcheck source=../interop/peers.sh
source "$source_dir/tests/interop/peers.sh"

if ! command -v shellcheck >/dev/null; then
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: shellcheck is not installed (Debian: apt-get install shellcheck)"
        exit 77
    fi
    peers_apt_install shellcheck
fi

scripts=()
while read -r file; do
    path=$source_dir/$file
    [ -f "$path" ] || continue
    case $file in
        *.sh | *.bash) scripts+=("$file"); continue ;;
    esac
    if head -n 1 "$path" | grep -qE '^#!.*[/ ](ba)?sh( |$)' ||
        head -n 5 "$path" | grep -q '^# shellcheck shell='; then
        scripts+=("$file")
    fi
done < <(lint_source_files "$source_dir" "$build_dir" | LC_ALL=C sort)

# Scripts that the suite's own scripts run or source must be among them.
for file in scripts/test scripts/demo tests/interop/peers.sh; do
    printf '%s\n' "${scripts[@]}" | grep -qx "$file" || { echo "FAIL $file was not found as a shell script"; exit 1; }
done

cd "$source_dir" || exit 1
if ! shellcheck --version | head -n 2; then
    echo "FAIL shellcheck does not run"
    exit 1
fi
if shellcheck -f gcc "${scripts[@]}"; then
    echo "shellcheck finds nothing in ${#scripts[@]} scripts: ${scripts[*]}"
    exit 0
fi
echo "FAIL shellcheck findings above"
exit 1
