#!/usr/bin/env bash
# Sets up, builds and starts the tester. With no FOLDER it makes a demo folder and runs on it.
#   tools/run.sh [earbench options] [FOLDER]      e.g. tools/run.sh --backend term
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target earbench pairtrial make_demo

folder=""
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --backend|--buttons|--frames|--clock|--screen|--audio) options+=("$1" "$2"); shift 2 ;;
    -*) options+=("$1"); shift ;;
    *) folder="$1"; shift ;;
  esac
done
if [ -z "$folder" ]; then
  folder=build/demo/earbench
  [ -f "$folder/config.txt" ] || build/bin/make_demo earbench "$folder"
fi
exec build/bin/earbench "${options[@]}" "$folder"
