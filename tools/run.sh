#!/usr/bin/env bash
# Sets up, builds and starts the tester. With no FOLDER it makes a demo folder and runs on it.
#   tools/run.sh [--release 2.3] [earbench options] [FOLDER]      e.g. tools/run.sh --backend term
# --release 2.3 starts release 2.3 of the tester (build/bin/earbench-2.3) instead of 2.4.
set -euo pipefail
cd "$(dirname "$0")/.."

folder=""
backend=""
program=earbench
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --release)
      case "${2:-}" in
        2.4) program=earbench ;;
        2.3) program=earbench-2.3 ;;
        *) echo "run.sh: --release takes 2.4 or 2.3" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --backend) backend="$2"; options+=("$1" "$2"); shift 2 ;;
    --buttons|--frames|--clock|--screen|--audio|--screenshot) options+=("$1" "$2"); shift 2 ;;
    -*) options+=("$1"); shift ;;
    *) folder="$1"; shift ;;
  esac
done
# The programs' own default would fall back to one silent headless pass here.
if [ -z "$backend" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && ! { [ -t 0 ] && [ -t 1 ]; }; then
  echo "run.sh: no display and no terminal to run on: start it from a terminal, set DISPLAY to an X display (or use xvfb-run), or choose --backend sdl|term|headless" >&2
  exit 2
fi
tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Every program and tool the README names, so that each of its commands works after this one.
targets=(
  earbench earbench-2.3 pairtrial make_demo
  earbench-prepare
  earbench-report
  earbench-serve
)
# The page earbench-serve serves, where emscripten is there to build it (tools/packages/web.txt).
grep -q '^web_programs\b' <(cmake --build build --target help 2>/dev/null | sed 's/^\.\.\. //') && targets+=(web_programs)
cmake --build build -j"$(nproc)" --target "${targets[@]}"

if [ -z "$folder" ]; then
  folder=build/demo/earbench
  [ -f "$folder/config.txt" ] || build/bin/make_demo earbench "$folder"
fi
exec build/bin/$program "${options[@]}" "$folder"
