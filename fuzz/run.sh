#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan into
# build-fuzz/, then runs each target on a working copy of its committed
# corpus: for the given seconds (default 60), growing that copy from run to
# run; or, with RECDUMP_FUZZ_RUNS=N, for N inputs from seed 1 on a fresh copy,
# so that a result can be reproduced. Fails when a target finds a crash; the
# input lands in build-fuzz/findings/.
#   fuzz/run.sh [seconds] [target ...]     targets: record_loop json jsonl_writer
#                                           jsonl_reader gzip bzip2 bzip2_parallel
#                                           zstd xz lz4 salvage
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(record_loop json jsonl_writer jsonl_reader gzip bzip2 bzip2_parallel zstd xz lz4 salvage)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" --target $(printf '%s_fuzzer ' "${targets[@]}") >/dev/null

# A record may announce up to 4 GiB and msgpack-c may reserve gigabytes for a
# short payload. ASan refuses (returns null for) anything over 512 MiB, so
# those paths run fast and are exercised as the failures they are under a
# memory limit.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=512:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/findings build-fuzz/logs
failed=0
for target in "${targets[@]}"; do
    work=build-fuzz/corpus/$target
    log=build-fuzz/logs/$target.log
    if [ -n "${RECDUMP_FUZZ_RUNS:-}" ]; then
        rm -rf "$work"
        limit=(-runs="$RECDUMP_FUZZ_RUNS" -seed=1)
        echo "=== $target: $RECDUMP_FUZZ_RUNS inputs, seed 1"
    else
        limit=(-max_total_time="$seconds")
        echo "=== $target: ${seconds}s"
    fi
    mkdir -p "$work"
    cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
    status=0
    build-fuzz/fuzz/${target}_fuzzer "$work" "${limit[@]}" -max_len=4096 \
        -malloc_limit_mb=2048 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
        -artifact_prefix=build-fuzz/findings/"$target"- >"$log" 2>&1 || status=$?
    grep -v "failed to allocate" "$log" | grep -E "^(stat::|==[0-9]+==ERROR|SUMMARY)" || true
    grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)" "$log" | sed 's/^/  /' | tail -2 || true
    if [ "$status" -ne 0 ]; then
        echo "$target: FAILED (exit $status), see $log"
        failed=1
    fi
done
exit $failed
