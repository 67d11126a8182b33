#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file names its licence in an SPDX line within its first three
# lines (after a shebang, or inside the comment form of its language). Left
# out: LICENSE itself, the Markdown documents, and binary files.
#
# Usage: spdx_test.sh SOURCE_DIR BUILD_DIR

set -u
source_dir=$1
build_dir=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=source_files.sh
source "$here/source_files.sh"

checked=()
missing=()
while read -r file; do
    path=$source_dir/$file
    [ -f "$path" ] || continue
    case $file in
        LICENSE | *.md) continue ;;
    esac
    # grep -I takes a binary file for one without a match.
    grep -Iq . "$path" || continue
    checked+=("$file")
    head -n 3 "$path" | grep -q 'SPDX-License-Identifier: MIT' || missing+=("$file")
done < <(lint_source_files "$source_dir" "$build_dir" | LC_ALL=C sort)

if ((${#missing[@]})); then
    printf 'FAIL no SPDX-License-Identifier line at the top of %s\n' "${missing[@]}"
    exit 1
fi
# The listing itself must have worked.
printf '%s\n' "${checked[@]}" | grep -qx client/main.cpp || { echo "FAIL client/main.cpp was not among the files checked"; exit 1; }
echo "all ${#checked[@]} source files carry their SPDX line"
