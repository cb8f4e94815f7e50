#compdef recdump recpack
# Zsh completion for recdump and recpack: their options, read from the tool's
# own --help so that they stay in step, and file names. Installed as _recdump
# and _recpack in share/zsh/site-functions.

local -a specs
local line short long argument text optional
for line in "${(@f)$(_call_program options ${words[1]} --help 2>/dev/null)}"; do
    # "-j, --json     text" or "-T, --threads N  text"
    if [[ $line =~ '^ *(-[^, ]+), (--[^ ]+)( ([^ ]+))? +(.*)$' ]]; then
        short=$match[1] long=$match[2] argument=$match[4]
    elif [[ $line =~ '^ *(--[^ ]+)( ([^ ]+))? +(.*)$' ]]; then
        # a long option without a short form
        short='' long=$match[1] argument=$match[3]
        match[5]=$match[4]
    else
        continue
    fi
    text=${match[5]//\\/\\\\}
    # "--follow[=HOW]": the argument is optional, joined by '='
    optional=''
    if [[ $long == *'[='* ]]; then
        optional=${${long#*\[=}%\]} long=${long%%\[=*}
    fi
    text=${text//\]/\\]}
    text=${text//:/\\:}
    if [[ -z $short ]]; then
        if [[ -n $argument ]]; then
            specs+=("${long}=[$text]:$argument: ")
        else
            specs+=("${long}[$text]")
        fi
    elif [[ -n $optional ]]; then
        specs+=("($short $long)${short}[$text]" "($short $long)${long}=-[$text]::$optional: ")
    elif [[ -n $argument ]]; then
        specs+=("($short $long)${short}+[$text]:$argument: " "($short $long)${long}=[$text]:$argument: ")
    else
        specs+=("($short $long)${short}[$text]" "($short $long)${long}[$text]")
    fi
done
_arguments -s -S : $specs '*:file:_files'
