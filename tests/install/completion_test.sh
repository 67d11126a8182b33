#!/bin/bash
# SPDX-License-Identifier: MIT
# Drives the bash completion of client as bash would on <Tab>, and checks what
# it offers. The option letters it must offer are read from the built program's
# own usage text (plus -k, which that text leaves out), so a new option that the
# completion misses fails here.
#
#   completion_test.sh COMPLETION_FILE CLIENT_BINARY
set -u

completion_file=$1
client_binary=$2
failures=0

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# shellcheck source=/dev/null
source "$completion_file" || { echo "cannot source $completion_file"; exit 1; }

# Split LINE into COMP_WORDS the way bash does with the default word breaks
# (blanks, and a colon standing as a word of its own), then call _client and
# print the offers sorted, one blank apart.
offers_for()
{
    local line=$1 word part
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMP_WORDS=()
    for word in $line; do
        if [[ $COMP_WORDBREAKS == *:* ]]; then
            while [[ $word == *:* ]]; do
                part=${word%%:*}
                [[ -n $part ]] && COMP_WORDS+=("$part")
                COMP_WORDS+=(":")
                word=${word#*:}
            done
        fi
        [[ -n $word ]] && COMP_WORDS+=("$word")
    done
    [[ $line == *[[:space:]] ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _client client "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

check()
{
    local name=$1 got=$2 want=$3
    [[ $got == "$want" ]] && return
    failures=$((failures + 1))
    printf 'FAIL %s\n  want: [%s]\n  got:  [%s]\n' "$name" "$want" "$got"
}

check_has()
{
    local name=$1 got=$2 item
    shift 2
    for item in "$@"; do
        if [[ " $got " != *" $item "* ]]; then
            failures=$((failures + 1))
            printf 'FAIL %s\n  missing: [%s]\n  got: [%s]\n' "$name" "$item" "$got"
            return
        fi
    done
}

# Option letters from the usage text: its option lines read "    -X ...".
usage=$("$client_binary" "-?" 2>&1 >/dev/null)
letters=$(printf '%s\n' "$usage" | sed -n 's/^    -\([A-Za-z]\) .*/\1/p')
if [[ -z $letters ]]; then
    echo "FAIL no option lines in the usage text of $client_binary:"
    printf '%s\n' "$usage"
    exit 1
fi
mapfile -t letter_list <<<"$letters"
want_options=$(printf -- '-%s\n' "${letter_list[@]}" k | sort -u | tr '\n' ' ' | sed 's/ $//')

mkdir "$work/files" "$work/files/sub" || exit 1
cd "$work/files" || exit 1
touch a.txt b.dat
printf '127.0.0.1 proxy1.test\n127.0.0.2 proxy2.test other.test\n' >"$work/hosts"
HOSTFILE=$work/hosts

# name | command line up to the cursor | the exact offers
while IFS='|' read -r name line want; do
    [[ -z $name ]] && continue
    check "$name" "$(offers_for "$line")" "$want"
done <<EOF
every option after a dash|client -|$want_options
options after a complete option and its number|client -t 2 -|$want_options
files after -P|client -P |a.txt b.dat sub
files after -P bundled behind another letter|client -sP a|a.txt
attached -P argument is no pending option|client -Pa.txt -r|-r
hosts after -h|client -h prox|proxy1.test proxy2.test
hosts after -l|client -l proxy2|proxy2.test
methods after -m|client -m T|TRACE
nothing after -p though files match|client -p |
nothing after -i|client -i a|
a dash after -p is its argument|client -p -|
nothing after -H|client -H |
mgr pages, only the part after the colon|client -r mgr:me|mem menu
a URL other than mgr: gets nothing|client http://ex|
EOF

check_has "the whole mgr: word before any colon" "$(offers_for "client m")" mgr:info mgr:menu
check_has "every page after mgr: alone" "$(offers_for "client -v mgr:")" info menu counters

COMP_WORDBREAKS=${COMP_WORDBREAKS//:/}
check "whole words when the colon breaks no word" "$(offers_for "client mgr:inf")" "mgr:info"

((failures == 0)) || { echo "$failures completion case(s) failed"; exit 1; }
echo "completion offers hold"
