#!/usr/bin/env bash
# Sets up, builds and starts the tester. With no FOLDER it makes a demo folder and runs on it.
#   tools/run.sh [--release 2.3] [earbench options] [FOLDER]      e.g. tools/run.sh --backend term
# --release 2.3 starts release 2.3 of the tester (build/bin/earbench-2.3) instead of 2.4.
set -euo pipefail
cd "$(dirname "$0")/.."

folder=""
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
    --backend|--buttons|--frames|--clock|--screen|--audio) options+=("$1" "$2"); shift 2 ;;
    -*) options+=("$1"); shift ;;
    *) folder="$1"; shift ;;
  esac
done
tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target earbench earbench-2.3 pairtrial make_demo

if [ -z "$folder" ]; then
  folder=build/demo/earbench
  [ -f "$folder/config.txt" ] || build/bin/make_demo earbench "$folder"
fi
exec build/bin/$program "${options[@]}" "$folder"
