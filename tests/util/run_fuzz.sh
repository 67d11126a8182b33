#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the parse_http_date fuzzer with clang++ (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and gives it a short, bounded run.
#   run_fuzz.sh SOURCE_ROOT [WORK_DIR] [SECONDS]
# Exit status 77 (skipped) when clang++ is not installed; crash inputs are kept
# in WORK_DIR/artifacts.
set -euo pipefail

root=${1:?usage: run_fuzz.sh SOURCE_ROOT [WORK_DIR] [SECONDS]}
work=${2:-}
seconds=${3:-20}

if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ not found: fuzzing skipped"
    exit 77
fi
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/corpus" "$work/artifacts"

# ccache or a wrapper in CXX would not know the fuzzer flags; call clang++ itself.
timeout 180 clang++ -std=c++20 -g -O1 -Wall -Wextra \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I "$root" \
    "$root/util/date.cpp" "$root/util/util.cpp" "$root/tests/util/fuzz_parse_http_date.cpp" \
    -o "$work/fuzz_parse_http_date"

# Seeds: each form, the one-digit day, the window's ends, a non-digit in a year
# field, a year past any integer, and a few near misses.
seeds=(
    "Wed, 09 Jun 1999 17:05:42 GMT"
    "Wednesday, 09-Jun-99 17:05:42 GMT"
    "Wed Jun  9 17:05:42 1999"
    "Wed, 9 Jun 1999 17:05:42 GMT"
    "Wed,9 Jun 1999 17:05:42 GMT"
    "Thursday, 01-Jan-70 00:00:00 GMT"
    "Wednesday, 31-Dec-69 23:59:59 GMT"
    "Tue Dec 31 23:59:59 2069"
    "Sat, 31 Apr 1999 10:00:00 GMT"
    "Wed, 09 Jun 1999 17:05:42 -0500"
    "   Wed Jun  9 17:05:42 +1999"
    "Wed, 09 Jun 199: 17:05:42 GMT"
    "Wed Jun  9 17:05:42 99999999999999999999999"
)
i=0
for seed in "${seeds[@]}"; do
    printf '%s' "$seed" > "$work/corpus/seed_$i"
    i=$((i + 1))
done

timeout $((seconds + 60)) "$work/fuzz_parse_http_date" \
    -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 -max_len=256 \
    -artifact_prefix="$work/artifacts/" "$work/corpus"
