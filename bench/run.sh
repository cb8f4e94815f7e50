#!/usr/bin/env bash
# Builds Release, makes the event data set (plain, gzip -6, bzip2 -9, pbzip2,
# a doubled copy, four copies, and its JSON Lines) and 512 MB of zeros as bzip2 in
# build-bench/data, runs the microbenchmarks, then the side-by-side
# comparison.    bench/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
RECDUMP_EXTRA_PACKAGES="python3-msgpack libbenchmark-dev xxd coreutils strace pbzip2 lbzip2 zstd lz4 xz-utils jq" RECDUMP_PRESET=bench \
    scripts/setup.sh >/dev/null

data=build-bench/data
mkdir -p "$data"
if [ ! -s "$data/events.rec.bz2" ]; then
    echo "making the data set"
    bench/make_events.py "$data/events.rec" 600000 42
    gzip -6 -c "$data/events.rec" > "$data/events.rec.gz"
    bzip2 -9 -c "$data/events.rec" > "$data/events.rec.bz2"
    cat "$data/events.rec" "$data/events.rec" > "$data/events2.rec"
fi
# Four copies, for the plain hex row: a run of 0.1 s is mostly noise.
[ -s "$data/events4.rec" ] ||
    cat "$data/events.rec" "$data/events.rec" "$data/events.rec" "$data/events.rec" > "$data/events4.rec"
# The newer formats, as their own tools write them and as recpack does.
[ -s "$data/events.rec.zst" ] || zstd -3 -q -c "$data/events.rec" > "$data/events.rec.zst"
[ -s "$data/events.rec.lz4" ] || lz4 -q -c "$data/events.rec" > "$data/events.rec.lz4"
[ -s "$data/events.rec.xz" ] || xz -T2 --block-size=4MiB -c "$data/events.rec" > "$data/events.rec.xz"
for suffix in .zst .lz4 .xz; do
    [ -s "$data/packed_events.rec$suffix" ] ||
        build-bench/src/recdump/recdump "$data/events.rec" |
        build-bench/src/recpack/recpack "$data/packed_events.rec$suffix"
done
# The lines of -j, for the floor that only writes them one write(2) each.
build-bench/src/recdump/recdump -j "$data/events.rec" > "$data/events.json"
# One bzip2 stream per 900 kB block, as pbzip2 writes them.
[ -s "$data/events.rec.pbz.bz2" ] || pbzip2 -9 -p2 -c "$data/events.rec" > "$data/events.rec.pbz.bz2"
# bzip2's worst case for memory: every 5 bytes of a block decode to 255.
[ -s "$data/zeros.bz2" ] || head -c 512M /dev/zero | bzip2 -9 > "$data/zeros.bz2"
# Memory whatever -T: 1.5 GB of zeros read with -T 32.
[ -s "$data/zeros1536.bz2" ] || head -c 1536M /dev/zero | bzip2 -9 > "$data/zeros1536.bz2"
# The lines of --jsonl, the input of recpack --jsonl and its peer.
build-bench/src/recdump/recdump --jsonl "$data/events.rec" > "$data/events.jsonl"
ls -l "$data"

# DuckDB from the npm registry, beside --where (skipped without npm): the
# script sits by its node_modules, where Node's import finds the package.
if command -v npm > /dev/null; then
    [ -d build-bench/duckdb/node_modules/@duckdb/node-api ] ||
        npm install --silent --prefix build-bench/duckdb @duckdb/node-api
    cp bench/duckdb_count.mjs build-bench/duckdb/
fi

echo "=== microbenchmarks"
build-bench/bench/recdump_micro --benchmark_min_time=0.5
echo "=== write(2) calls of one hex run of events.rec to /dev/null (strace -c)"
strace -c -e trace=write -o build-bench/strace.txt build-bench/src/recdump/recdump "$data/events.rec" >/dev/null
awk '$NF == "write" { print "write calls:", $4; found = 1 } END { exit !found }' build-bench/strace.txt
echo "=== side by side on $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)"
bench/compare.py build-bench "$data" "${1:-7}"
