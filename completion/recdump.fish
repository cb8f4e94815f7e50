# Fish completion for recdump and recpack: their options, read from the
# tool's own --help so that they stay in step, and file names. Installed as
# recdump.fish and recpack.fish in share/fish/vendor_completions.d; fish loads
# it by that name when a command line first needs it.

set -l command (basename (status filename) .fish)
for line in ($command --help 2>/dev/null)
    # "-j, --json     text" or "-T, --threads N  text"
    set -l option (string match -r -- '^ *-([^, ]), --([^ ]+) ([^ ]+)  +(.*)$' $line)
    if set -q option[1]
        complete -c $command -s $option[2] -l $option[3] -x -d $option[5]
        continue
    end
    # "-f, --follow[=HOW]  text": the argument is optional, joined by '='
    set option (string match -r -- '^ *-([^, ]), --([^ []+)\[=([^]]+)\] +(.*)$' $line)
    if set -q option[1]
        complete -c $command -s $option[2] -d $option[5]
        complete -c $command -l $option[3] -d $option[5]
        continue
    end
    set option (string match -r -- '^ *-([^, ]), --([^ ]+) +(.*)$' $line)
    if set -q option[1]
        complete -c $command -s $option[2] -l $option[3] -d $option[4]
        continue
    end
    # long options without a short form
    set option (string match -r -- '^ *--([^ ]+) ([^ ]+)  +(.*)$' $line)
    if set -q option[1]
        complete -c $command -l $option[2] -x -d $option[4]
        continue
    end
    set option (string match -r -- '^ *--([^ ]+) +(.*)$' $line)
    and complete -c $command -l $option[2] -d $option[3]
end
