# SPDX-License-Identifier: MIT
# bash completion for client(1), the HTTP caching proxy test console.
#
# Installed as share/bash-completion/completions/client, where bash-completion
# finds it on first use. It uses bash-completion's helpers (the words around the
# cursor, file names with blanks or quotes, the colon of mgr:PAGE), so a shell
# that sources it by hand sources bash-completion first (Debian: bash-completion).

# Letters that take an argument, as the program's option parser reads them.
_client_letters_with_argument=hlPimptgIH
_client_letters_alone=akrsv
# Long options, whole names only; those that take a value end in "=".
_client_long_options='--help --version --timeout= --keep-going --interval= --details --fail --json --metrics=
--metrics-label= --warning= --critical= --tunnel --cacert= --insecure --cache-check'

# Read-only management pages; "mgr:PAGE" becomes cache_object://HOST/PAGE.
_client_mgr_pages='info menu counters mem 5min 60min utilization objects
vm_objects ipcache fqdncache dns storedir client_list server_list config
active_requests filedescriptors histograms io pconn refresh events netdb'

# The option letter whose argument the next word is, or nothing. Follows
# getopt: in "-sP" the P takes the next word, in "-Pfile" it takes "file".
_client_pending_letter()
{
    local word=$1 i letter
    [[ $word == -?* && $word != --* ]] || return
    for ((i = 1; i < ${#word}; i++)); do
        letter=${word:i:1}
        if [[ $_client_letters_with_argument == *"$letter"* ]]; then
            ((i == ${#word} - 1)) && printf '%s' "$letter"
            return
        fi
    done
}

_client()
{
    # _init_completion sets all five; only cur and prev are read here.
    # shellcheck disable=SC2034
    local cur prev words cword split
    # -n : keeps "mgr:info" one word, which bash splits at the colon; -s
    # splits "--timeout=0.5" into the option (prev) and its value (cur).
    _init_completion -s -n : || return
    local i word page

    case $prev in
    --timeout | --interval | --metrics-label | --warning | --critical)
        # Seconds, a label of the user's or a range: nothing sensible to offer.
        return
        ;;
    --metrics | --cacert)
        # A file: where the metrics go (or - for standard output), a CA bundle.
        _filedir
        return
        ;;
    esac

    case $(_client_pending_letter "$prev") in
    P)
        # Blanks, quotes and backslashes in names, and the mark on directories.
        _filedir
        return
        ;;
    h | l)
        mapfile -t COMPREPLY < <(compgen -A hostname -- "$cur")
        return
        ;;
    m)
        mapfile -t COMPREPLY < <(compgen -W \
            'GET HEAD POST PUT DELETE OPTIONS TRACE CONNECT PURGE' -- "$cur")
        return
        ;;
    i | p | t | g | I | H)
        # A number or free text: nothing sensible to offer.
        return
        ;;
    esac

    if [[ $cur == -* ]]; then
        for ((i = 0; i < ${#_client_letters_alone}; i++)); do
            word+=" -${_client_letters_alone:i:1}"
        done
        for ((i = 0; i < ${#_client_letters_with_argument}; i++)); do
            word+=" -${_client_letters_with_argument:i:1}"
        done
        mapfile -t COMPREPLY < <(compgen -W "$word $_client_long_options" -- "$cur")
        # "--timeout=" waits for its value right behind the sign.
        [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
        return
    fi

    if [[ mgr: == "$cur"* || $cur == mgr:* ]]; then
        for page in $_client_mgr_pages; do
            [[ mgr:$page == "$cur"* ]] && COMPREPLY+=("mgr:$page")
        done
        # Readline replaces only the text after the last colon when the
        # colon breaks words; hand it just that part.
        __ltrim_colon_completions "$cur"
    fi
}

complete -F _client client
