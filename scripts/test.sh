#!/usr/bin/env bash
# Set-up, build, then the whole test suite: the release build, the same suite
# built with ASan and UBSan, the parallel bzip2 reader's tests built with
# ThreadSanitizer, then every fuzz target over a fixed number of inputs from a
# fixed seed (RECDUMP_FUZZ_RUNS, default 10000), so that a finding can be
# reproduced.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
ctest --preset release -j"$(nproc)"

echo "=== test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$(nproc)" >/dev/null
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --preset asan -j"$(nproc)"

echo "=== the parallel bzip2 reader under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$(nproc)" \
    --target bzip2_parallel_test compressed_cli_test bzip2_parallel_fuzzer >/dev/null
# The sweep over every prefix and bit flip runs in the other builds: here it
# would take minutes for the same code paths.
TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j"$(nproc)" \
    -R 'Bzip2_(parallel|splitter|format)\.|Compressed\.RecordSpanning|fuzz_replay_bzip2_parallel' \
    -E EveryPrefixAndEveryBitFlip

echo "=== fuzz targets, ${RECDUMP_FUZZ_RUNS:-10000} inputs each from seed 1"
RECDUMP_FUZZ_RUNS=${RECDUMP_FUZZ_RUNS:-10000} fuzz/run.sh
