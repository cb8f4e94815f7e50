#!/usr/bin/env bash
# Builds Release, makes the event data set (plain, gzip -6, bzip2 -9, a
# doubled copy, and its JSON Lines) in build-bench/data, runs the
# microbenchmarks, then the side-by-side comparison.    bench/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
RECDUMP_EXTRA_PACKAGES="python3-msgpack libbenchmark-dev xxd coreutils" scripts/setup.sh >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" >/dev/null

data=build-bench/data
mkdir -p "$data"
if [ ! -s "$data/events.rec.bz2" ]; then
    echo "making the data set"
    bench/make_events.py "$data/events.rec" 600000 42
    gzip -6 -c "$data/events.rec" > "$data/events.rec.gz"
    bzip2 -9 -c "$data/events.rec" > "$data/events.rec.bz2"
    cat "$data/events.rec" "$data/events.rec" > "$data/events2.rec"
fi
[ -s "$data/events.jsonl" ] || bench/jsonl_peer.py "$data/events.rec" > "$data/events.jsonl"
ls -l "$data"

echo "=== microbenchmarks"
build-bench/bench/recdump_micro --benchmark_min_time=0.5
echo "=== side by side on $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)"
bench/compare.py build-bench/src/recdump/recdump "$data" "${1:-7}"
