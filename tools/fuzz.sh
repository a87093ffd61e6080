#!/usr/bin/env bash
# A long fuzzing run of one target at the lowest priority, on the shared machine's spare time:
#   tools/fuzz.sh TARGET [SECONDS] [libFuzzer flags...]
# TARGET is fuzz_script, fuzz_config_2_4, fuzz_config_2_3, fuzz_run_2_4, fuzz_run_2_3 or fuzz_serve
# (see tests/fuzz/CMakeLists.txt). The corpus grows in build-fuzz/corpus/TARGET, starting from the
# checked-in seeds; a finding is written to build-fuzz/findings/ and ends the run with a non-zero
# status. Default: one hour.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: tools/fuzz.sh TARGET [SECONDS] [libFuzzer flags...]}
seconds=${2:-3600}
shift $(($# < 2 ? $# : 2))

tools/setup.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address,undefined \
  -DEARBENCH_FUZZ=ON -DEARBENCH_TESTS=OFF -DEARBENCH_BENCHMARKS=OFF -DEARBENCH_TOOLS=OFF >/dev/null
nice -n 19 cmake --build build-fuzz -j2 --target "$target"

seeds=$PWD/tests/fuzz/corpus/$(sed -E 's/^fuzz_//; s/_2_[34]$//' <<<"$target")
corpus=$PWD/build-fuzz/corpus/$target
findings=$PWD/build-fuzz/findings
mkdir -p "$corpus" "$findings"
exec nice -n 19 "build-fuzz/bin/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$findings/$target-" "$@" "$corpus" "$seeds"
