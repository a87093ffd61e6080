#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build, then AddressSanitizer with
# UndefinedBehaviorSanitizer on the whole suite, then ThreadSanitizer on the concurrency tests, then
# a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
jobs=$(nproc)

build_and_test() {  # DIR LABEL CMAKE-ARGS... ; runs the tests carrying LABEL, or all for ""
  local dir=$1 label=$2
  shift 2
  echo "=== $dir"
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" ${label:+-L "$label"})
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0

build_and_test build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
build_and_test build-asan "" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined -DEARBENCH_BENCHMARKS=OFF
build_and_test build-tsan concurrency -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread -DEARBENCH_BENCHMARKS=OFF

# The fuzz targets, built with clang, each run for a fixed number of inputs under ASan and UBSan.
echo "=== build-fuzz"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address,undefined \
  -DEARBENCH_FUZZ=ON -DEARBENCH_TESTS=OFF -DEARBENCH_BENCHMARKS=OFF -DEARBENCH_TOOLS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
(cd build-fuzz && ctest --output-on-failure -L fuzz)
echo "=== all tests passed"
