#!/usr/bin/env bash
# Builds the fuzz targets of the asan preset (clang, libFuzzer, ASan and UBSan:
# the build the sanitized test suite uses) into build-asan/, then runs each
# target on a working copy of its committed corpus: for the given seconds
# (default 60), growing that copy from run to run; or, with
# RECDUMP_FUZZ_RUNS=N, for N inputs from seed 1 on a fresh copy, so that a
# result can be reproduced. As many targets run at once as there are cores.
# Fails when a target finds a crash; the input lands in build-asan/findings/.
#   fuzz/run.sh [seconds] [target ...]     targets: record_loop json jsonl_writer
#                                           jsonl_reader gzip bzip2 bzip2_parallel
#                                           zstd xz lz4 salvage query
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
# The slowest first (an input of the bzip2 targets costs a hundred of the
# JSON ones), so that the cores finish together.
[ ${#targets[@]} -gt 0 ] || targets=(bzip2 gzip bzip2_parallel xz zstd lz4 jsonl_writer salvage record_loop json jsonl_reader query
                                       record_index)

cmake --preset asan >/dev/null
cmake --build --preset asan -j"$(nproc)" --target $(printf '%s_fuzzer ' "${targets[@]}") >/dev/null

# A record may announce up to 4 GiB and msgpack-c may reserve gigabytes for a
# short payload: the targets refuse (return null for) anything over 512 MiB
# (tests/sanitizer_options.cpp), so those paths run fast and are exercised as
# the failures they are under a memory limit.
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build=build-asan
mkdir -p $build/findings $build/fuzz-logs
rm -f $build/fuzz-logs/*.status

fuzz() {
    local target=$1 work=$build/fuzz-corpus/$1 limit
    if [ -n "${RECDUMP_FUZZ_RUNS:-}" ]; then
        rm -rf "$work"
        limit=(-runs="$RECDUMP_FUZZ_RUNS" -seed=1)
    else
        limit=(-max_total_time="$seconds")
    fi
    mkdir -p "$work"
    cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
    $build/fuzz/${target}_fuzzer "$work" "${limit[@]}" -max_len=4096 \
        -malloc_limit_mb=2048 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
        -artifact_prefix=$build/findings/"$target"- >$build/fuzz-logs/"$target".log 2>&1
}

# Each target runs in the background, no more at once than there are cores;
# the results are told in the order of the targets.
for target in "${targets[@]}"; do
    while [ "$(jobs -pr | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
    (
        status=0
        fuzz "$target" || status=$?
        echo $status >$build/fuzz-logs/"$target".status
    ) &
done
wait
failed=0
for target in "${targets[@]}"; do
    log=$build/fuzz-logs/$target.log
    status=$(cat $build/fuzz-logs/"$target".status)
    if [ -n "${RECDUMP_FUZZ_RUNS:-}" ]; then
        echo "=== $target: $RECDUMP_FUZZ_RUNS inputs, seed 1"
    else
        echo "=== $target: ${seconds}s"
    fi
    grep -v "failed to allocate" "$log" | grep -E "^(stat::|==[0-9]+==ERROR|SUMMARY)" || true
    grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)" "$log" | sed 's/^/  /' | tail -2 || true
    if [ "$status" -ne 0 ]; then
        echo "$target: FAILED (exit $status), see $log"
        failed=1
    fi
done
exit $failed
