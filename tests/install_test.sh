#!/usr/bin/env bash
# cmake --install puts both tools, their man pages and their bash, zsh and
# fish completions in place and they run and load; CPack builds a .deb with
# the runtime dependencies; with the Python module built, it imports from the
# installed tree and is packaged.    install_test.sh BUILD SOURCE [PYTHON PYTHON_DIR]
set -euo pipefail
build=$1
source=$2
python=${3:-}
python_dir=${4:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
completions=share/bash-completion/completions
zsh_completions=share/zsh/site-functions
fish_completions=share/fish/vendor_completions.d
for file in bin/recdump bin/recpack share/man/man1/recdump.1 share/man/man1/recpack.1 \
            $completions/recdump $completions/recpack $zsh_completions/_recdump \
            $zsh_completions/_recpack $fish_completions/recdump.fish $fish_completions/recpack.fish; do
    [ -e "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
"$prefix/bin/recdump" "$source/examples/sample.rec" | "$prefix/bin/recpack" "$prefix/copy.gz"
cmp <("$prefix/bin/recdump" "$source/examples/sample.rec") <("$prefix/bin/recdump" "$prefix/copy.gz")
"$prefix/bin/recdump" "$source/examples/sample.rec" --jsonl | "$prefix/bin/recpack" "$prefix/copy.bz2" -J
cmp <("$prefix/bin/recdump" "$source/examples/sample.rec" -J) <("$prefix/bin/recdump" "$prefix/copy.bz2" -J)
version=$(sed -n 's/^project(recdump VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
for page in recdump recpack; do
    grep -q "^\.TH .*\"recdump $version\"" "$prefix/share/man/man1/$page.1" ||
        { echo "$page.1 does not carry version $version"; exit 1; }
done
if command -v man >/dev/null; then
    for page in recdump recpack; do
        warnings=$(man --warnings -l "$prefix/share/man/man1/$page.1" 2>&1 >/dev/null)
        [ -z "$warnings" ] || { echo "$page.1: $warnings"; exit 1; }
    done
fi

# The completion loads in plain bash and completes options (from --help, an
# option's argument getting none) and file names.
complete_words() {
    local command=$1
    shift
    COMP_WORDS=("$command" "$@")
    COMP_CWORD=$#
    "$(complete -p "$command" | sed 's/.*-F \([^ ]*\).*/\1/')" "$command" "${COMP_WORDS[COMP_CWORD]}" \
        "${COMP_WORDS[COMP_CWORD - 1]}"
    echo "${COMPREPLY[*]}"
}
export -f complete_words
check_completion() {
    local got
    got=$(cd "$prefix" && PATH="$prefix/bin:$PATH" bash --norc --noprofile -c "$1")
    [ "$got" = "$2" ] || { echo "completion: $1: got [$got], want [$2]"; exit 1; }
}
load=". $completions/recdump"
check_completion "$load; complete_words recdump --js" "--jsonl --json"
check_completion "$load; complete_words recpack -" "-a --append -J --jsonl --level --index -h --help -V --version"
check_completion "$load; complete_words recpack --level ''" ""
check_completion "$load; complete_words recdump sha" "share"
check_completion "$load; complete_words recdump -F x" "xz"
check_completion "$load; complete_words recdump --format ''" "plain gz bz2 zst xz lz4 auto"
check_completion "$load; complete_words recdump -- --" ""
check_completion "$load; complete_words recdump --foll" "--follow"
printf '#!/bin/sh\nprintf "Usage: x\\n  -T, --threads N  t\\n"\n' > "$prefix/bin/withargument"
chmod +x "$prefix/bin/withargument"
check_completion "$load; complete -F _recdump_complete withargument; complete_words withargument --th" \
    "--threads"
check_completion "$load; complete -F _recdump_complete withargument; complete_words withargument -T s" ""
rm "$prefix/bin/withargument"
# With the bash-completion package, its loader finds both by name.
if [ -n "$python" ]; then
    records=$(cd / && PYTHONPATH="$prefix/$python_dir" "$python" -c \
        'import recdump, sys; print(sum(1 for _ in recdump.open(sys.argv[1])))' \
        "$source/examples/sample.rec")
    [ "$records" = "$("$prefix/bin/recdump" "$source/examples/sample.rec" | wc -l)" ] ||
        { echo "python: the installed module read $records records"; exit 1; }
fi
if [ -r /usr/share/bash-completion/bash_completion ]; then
    for tool in recdump recpack; do
        check_completion ". /usr/share/bash-completion/bash_completion; XDG_DATA_DIRS=$prefix/share \
            __load_completion $tool && complete_words $tool --hel" "--help"
    done
fi

# zsh and fish, where installed, find them where they were put and list the
# options of --help, long-only ones too.
sorted() { tr ' ' '\n' | grep . | LC_ALL=C sort | tr '\n' ' '; }
help_options() {
    "$prefix/bin/$1" --help | grep -oE '^ +(-[^ ,]+, )?--[^ []+' | tr -d ',' | tr -s ' ' '\n'
}
recdump_options=$(help_options recdump | sorted)
recpack_options=$(help_options recpack | sorted)
if command -v zsh >/dev/null; then
    for tool in recdump recpack; do
        want=${tool}_options
        got=$(PATH="$prefix/bin:$PATH" timeout 120 zsh -f "$source/tests/complete.zsh" \
              "$prefix/$zsh_completions" "$tool -" | sorted)
        [ "$got" = "$(sorted <<<"${!want}")" ] || { echo "zsh completion: $tool -: got [$got]"; exit 1; }
    done
fi
if command -v fish >/dev/null; then
    for tool in recdump recpack; do
        want=${tool}_options
        got=$(HOME=$prefix/home XDG_CONFIG_HOME=$prefix/home XDG_DATA_HOME=$prefix/home \
              XDG_DATA_DIRS=$prefix/share PATH="$prefix/bin:$PATH" fish -c "complete -C '$tool -'" |
              cut -f1 | sorted)
        [ "$got" = "$(sorted <<<"${!want}")" ] || { echo "fish completion: $tool -: got [$got]"; exit 1; }
    done
fi

(cd "$prefix" && cpack --config "$build/CPackConfig.cmake" -B "$prefix/package" >/dev/null)
deb=$(ls "$prefix"/package/recdump_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for dependency in libmsgpackc2 zlib1g libbz2-1.0 libzstd1 liblzma5 liblz4-1 libisal2 libsimdjson14; do
    [[ "$depends" == *"$dependency"* ]] || { echo "missing dependency $dependency: $depends"; exit 1; }
done
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/recdump ./usr/bin/recpack ./usr/share/man/man1/recdump.1 ./usr/share/man/man1/recpack.1 \
            ./usr/share/bash-completion/completions/recdump ./usr/share/bash-completion/completions/recpack \
            ./usr/share/zsh/vendor-completions/_recdump ./usr/share/zsh/vendor-completions/_recpack \
            ./usr/share/fish/vendor_completions.d/recdump.fish \
            ./usr/share/fish/vendor_completions.d/recpack.fish; do
    [[ "$contents" == *"$file"* ]] || { echo "not packaged: $file"; exit 1; }
done
if [ -n "$python" ]; then
    for file in "./usr/$python_dir/recdump/__init__.py" "./usr/$python_dir/recdump/dask.py" \
                "./usr/$python_dir/recdump/_recdump."; do
        [[ "$contents" == *"$file"* ]] || { echo "not packaged: $file"; exit 1; }
    done
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ "$depends" == *python3-msgpack* ]] || { echo "missing dependency python3-msgpack: $depends"; exit 1; }
fi
echo "install and package: ok"
