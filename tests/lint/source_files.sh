# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# lint_source_files DIR: prints the project's files, one a line, relative to
# DIR: those git tracks or would track (new files too) when DIR is a git
# checkout, else every file outside the build directories.
lint_source_files() {
    if command -v git >/dev/null && git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$1" ls-files --cached --others --exclude-standard
    else
        (cd "$1" && find . \( -name .git -o -name 'build*' -o -name 'out*' \) -prune -o -type f -print | sed 's|^\./||')
    fi
}
