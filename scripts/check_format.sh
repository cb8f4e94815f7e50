#!/usr/bin/env bash
# Fails, naming the files, when a C++ file differs from what clang-format
# makes of it with the checked-in .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' \
                                     'fuzz/*.h' 'bench/*.cpp' 'bench/*.h')
if ! report=$(clang-format --style=file --dry-run --Werror "${files[@]}" 2>&1); then
    echo "not formatted with .clang-format (clang-format -i FILE):"
    sed -n 's/^\([^: ]*\):[0-9]*:[0-9]*: error: .*/  \1/p' <<<"$report" | sort -u
    exit 1
fi
echo "format: ${#files[@]} files ok"
