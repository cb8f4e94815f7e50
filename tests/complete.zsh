# The matches zsh's completion system offers for a command line, one a line,
# from an interactive zsh on a pseudo-terminal whose fpath starts with FOLDER.
#   zsh -f complete.zsh FOLDER 'COMMAND LINE'
zmodload zsh/zpty
matches=$(mktemp)
zpty shell zsh -f -i
# Every match added passes through compadd, which notes it; Ctrl-T completes
# and then says so. The markers are computed so that the echo of what was
# typed never matches.
zpty -w shell "PS1=''; fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -D;" \
    "compadd() { local -a hits; builtin compadd -A hits \"\$@\";" \
    "print -rl -- \$hits >> ${(q)matches}; builtin compadd \"\$@\"; };" \
    "complete-and-say() { zle complete-word; print -n listed-\$((6 * 7)) > /dev/tty; };" \
    "zle -N complete-and-say; bindkey '^T' complete-and-say; print ready-\$((6 * 7))"
zpty -r -m shell output '*ready-42*'
zpty -w -n shell "$2"$'\C-t'
zpty -r -m shell output '*listed-42*'
zpty -d shell
LC_ALL=C sort -u $matches | grep -v '^$'
rm -f $matches
