#!/usr/bin/env bash
# Set-up, build, then the whole test suite: the format check, the release
# build's suite (g++), the same suite built with clang, ASan and UBSan, the
# parallel bzip2 reader's tests built with ThreadSanitizer, then every fuzz
# target, linked from that same sanitized build, over a fixed number of inputs
# from a fixed seed (RECDUMP_FUZZ_RUNS, default 3000), so that a finding can
# be reproduced. Ends with the time each stage took, on the clock and in CPU
# time (user and system, of every process the stage ran).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

timings=()
report() {
    [ ${#timings[@]} -eq 0 ] || { echo "=== time per stage (wall, CPU)"; printf '%s\n' "${timings[@]}"; }
}
trap report EXIT
# CPU seconds of the processes this shell has waited for (read from /proc,
# since `times` in a subshell sees none).
cpu() {
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%d", ($16 + $17) / hz }' /proc/$$/stat
}
stage() {
    local name=$1 start=$SECONDS start_cpu status=0
    start_cpu=$(cpu)
    shift
    echo "=== $name"
    "$@" || status=$?
    timings+=("$(printf '%5d s %6d s  %s' $((SECONDS - start)) $(($(cpu) - start_cpu)) "$name")")
    return $status
}
build() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j"$jobs" "${@:2}" >/dev/null
}

stage "set-up and release build" scripts/setup.sh release
# A formatting difference fails the run at its end, after the tests ran.
format=0
stage "format" scripts/check_format.sh || format=$?
stage "release tests" ctest --preset release -j"$jobs"

# One build serves the sanitized suite and the fuzzers.
stage "ASan+UBSan build, with the fuzz targets" build asan
stage "ASan+UBSan tests" env ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
    UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j"$jobs"

stage "TSan build of the parallel bzip2 reader's tests" build tsan \
    --target bzip2_parallel_test compressed_cli_test compressed_formats_test bzip2_parallel_fuzzer \
    bzip2_salvage_test unit_salvage_test
# The sweeps over every prefix and bit flip, and the salvage tests that damage
# each block in turn, run in the other builds: here they would take minutes
# for the same code paths. The memory bound is measured in the release build:
# here the sanitizer's shadow memory grows for a minute and proves nothing.
# The xz reader's block pool and
# the zstd frame pool run in the format and salvage tests named.
stage "TSan tests" env TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j"$jobs" \
    -R 'Bzip2_(parallel|splitter|format|pipe|memory|salvage)\.|Compressed\.RecordSpanning|fuzz_replay_bzip2_parallel|WriterOutputReadsBackAcrossFramesAndAppends|FilesOfTheFormatsOwnTool|Unit_salvage_test.*(Damaged|Resuming)|Unit_salvage_large' \
    -E 'EveryPrefixAndEveryBitFlip|EveryBitFlip|DeliversExactlyTheBlocksThatSurvive|GapsSayWhatWasPassedOver|DecodedBytesAheadOfTheConsumerAreBounded'

stage "fuzz targets, ${RECDUMP_FUZZ_RUNS:-3000} inputs each from seed 1" \
    env RECDUMP_FUZZ_RUNS="${RECDUMP_FUZZ_RUNS:-3000}" fuzz/run.sh
exit $format
