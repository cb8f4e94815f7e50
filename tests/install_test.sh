#!/usr/bin/env bash
# cmake --install puts both tools and their man pages in place and they run;
# CPack builds a .deb with the runtime dependencies.    install_test.sh BUILD SOURCE
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/recdump bin/recpack share/man/man1/recdump.1 share/man/man1/recpack.1; do
    [ -e "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
"$prefix/bin/recdump" "$source/examples/sample.rec" | "$prefix/bin/recpack" "$prefix/copy.gz"
cmp <("$prefix/bin/recdump" "$source/examples/sample.rec") <("$prefix/bin/recdump" "$prefix/copy.gz")
"$prefix/bin/recdump" "$source/examples/sample.rec" --jsonl | "$prefix/bin/recpack" "$prefix/copy.bz2" -J
cmp <("$prefix/bin/recdump" "$source/examples/sample.rec" -J) <("$prefix/bin/recdump" "$prefix/copy.bz2" -J)
if command -v man >/dev/null; then
    for page in recdump recpack; do
        warnings=$(man --warnings -l "$prefix/share/man/man1/$page.1" 2>&1 >/dev/null)
        [ -z "$warnings" ] || { echo "$page.1: $warnings"; exit 1; }
    done
fi

(cd "$prefix" && cpack --config "$build/CPackConfig.cmake" -B "$prefix/package" >/dev/null)
deb=$(ls "$prefix"/package/recdump_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for dependency in libmsgpackc2 zlib1g libbz2-1.0; do
    [[ "$depends" == *"$dependency"* ]] || { echo "missing dependency $dependency: $depends"; exit 1; }
done
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/recdump ./usr/bin/recpack ./usr/share/man/man1/recdump.1 ./usr/share/man/man1/recpack.1; do
    [[ "$contents" == *"$file"* ]] || { echo "not packaged: $file"; exit 1; }
done
echo "install and package: ok"
