#!/usr/bin/env bash
# Set-up, build, then the whole test suite: the release build, a short run of
# every fuzz target, and the same suite built with ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"

echo "=== fuzz targets, ${RECDUMP_FUZZ_SECONDS:-30}s each"
fuzz/run.sh "${RECDUMP_FUZZ_SECONDS:-30}"

echo "=== test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$(nproc)" >/dev/null
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
