# Bash completion for recdump and recpack: their options, read from the
# tool's own --help so that they stay in step, and file names. Installed as
# share/bash-completion/completions/recdump and .../recpack; works with or
# without the bash-completion package.

_recdump_complete() {
    local command=$1 cur=$2 prev=$3
    local -a options=() takes_argument=()
    local line i
    while read -r line; do
        # "-f, --follow[=HOW]  text": the argument is optional, joined by '='
        if [[ $line =~ ^(-[^,]+),\ (--[^ []+)\[= ]]; then
            options+=("${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")
        # "-j, --json     text" or "-T, --threads N  text"
        elif [[ $line =~ ^(-[^,]+),\ (--[^ ]+)(\ ([^ ]+))? ]]; then
            options+=("${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")
            [[ -n ${BASH_REMATCH[4]} ]] &&
                takes_argument+=("${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")
        # "--skip K  text": a long option without a short form
        elif [[ $line =~ ^(--[^ ]+)(\ ([^ ]+))? ]]; then
            options+=("${BASH_REMATCH[1]}")
            [[ -n ${BASH_REMATCH[3]} ]] && takes_argument+=("${BASH_REMATCH[1]}")
        fi
    done < <("$command" --help 2>/dev/null)

    COMPREPLY=()
    if [[ $prev == -F || $prev == --format ]]; then
        mapfile -t COMPREPLY < <(compgen -W "plain gz bz2 zst xz lz4 auto" -- "$cur")
        return 0
    fi
    for line in "${takes_argument[@]}"; do
        [[ $prev == "$line" ]] && return 0
    done
    local operands_only=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && operands_only=1
    done
    if ((!operands_only)) && [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${options[*]}" -- "$cur")
        return 0
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -F _recdump_complete recdump recpack
