#!/usr/bin/env bash
# Soak run of the tester on the sdl backend (a virtual X server, SDL's dummy sound driver): a
# switch among A, B, X and Y in four passes of five for MINUTES of real time (default 10). Every 10 s it notes
# the program's open files and resident memory; at the end it checks that neither grew and that no
# stream stuck (every switch restarts a 20 s clip, so a stream that stopped switching would fall
# silent for seconds: no silence may last longer than 8 blocks), and counts the underruns: blocks
# of the output that are silence although a clip was selected.
#   tools/soak.sh [MINUTES]
# Not part of tools/test.sh. Leaves its folder, samples and output in build/soak/.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
passes=$((minutes * 60 * 60))

tools/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j2 --target earbench

dir=$PWD/build/soak
rm -rf "$dir"
mkdir -p "$dir/folder/syssound"
clip() {  # FILE LEFT SECONDS: every frame holds LEFT (little-endian, two bytes) on the left, 1 on the right
  local left=$1
  head -c $((176400 * $3)) < <(yes "$(printf "\\x$(printf %02x $((left & 255)))\\x$(printf %02x $((left >> 8)))\\x01")" |
    tr '\n' '\0') >"$2"
}
printf '[testname]\nsoak\n[criteria]\n9/10\n[encoders]\norig=_o\ncand=_c\n[sounds]\ns\n' >"$dir/folder/config.txt"
for cue in ok ng perari pi katakata collision; do clip 1000 "$dir/folder/syssound/$cue.raw" 1; done
clip 10000 "$dir/folder/s_o.raw" 20  # A
clip 20000 "$dir/folder/s_c.raw" 20  # B
# Home (L), the candidate's column (Right), then A, B, X and Y in turn, one new button a pass, and a
# pass with none: the controller takes one new button a pass and forgets held ones only in a pass
# that acts on none, so this is a switch in four passes of every five.
{
  printf '1 l\n2 -\n3 right\n4 -\n'
  awk -v n="$passes" 'BEGIN { split("square triangle cross circle -", b, " "); for (p = 60; p < n; p++) print p, b[p % 5 + 1] }'
} >"$dir/buttons.txt"

display=$((100 + $$ % 100))
Xvfb ":$display" -nolisten tcp -screen 0 1024x768x24 >"$dir/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

DISPLAY=":$display" WAYLAND_DISPLAY='' SDL_AUDIODRIVER=dummy build/bin/earbench --backend sdl \
  --buttons "$dir/buttons.txt" --frames "$passes" --audio "$dir/out.raw" --screen "$dir/end.txt" \
  "$dir/folder" 2>"$dir/stderr.txt" &
program=$!
echo "seconds open_files rss_kib" >"$dir/samples.txt"
start=$(date +%s)
while kill -0 "$program" 2>/dev/null; do
  files=$(ls "/proc/$program/fd" 2>/dev/null | wc -l) || true
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$program/status" 2>/dev/null) || true
  [ -n "$rss" ] && echo "$(($(date +%s) - start)) $files $rss" >>"$dir/samples.txt"
  sleep 10
done
wait "$program" && status=0 || status=$?

# The output from 2 s after the first switch on, frame by frame (left sample): silent frames, and
# the longest silence.
skip=$(((60 + 120) * 44100 / 60 * 4))
clips=$(od -An -v -td2 -w4096 "$dir/out.raw" | awk '{ c[$1]++ } END { for (k in c) printf "%s in %d blocks, ", k, c[k] }')
read -r frames silent longest < <(tail -c +$((skip + 1)) "$dir/out.raw" | od -An -v -td2 -w4 |
  awk '{ if ($1 == 0) { z++; run++ } else run = 0; if (run > max) max = run; n++ }
       END { print n + 0, z + 0, max + 0 }')
awk -v clips="$clips" -v status="$status" -v frames="$frames" -v silent="$silent" -v longest="$longest" '
  NR == 3 { f0 = $2; r0 = $3 } NR > 1 { f = $2; r = $3; if ($3 > rmax) rmax = $3 }
  END {
    printf "exit status %d; %d samples\n", status, NR - 1
    printf "open files: %d after 10 s, %d at the end\n", f0, f
    printf "resident memory: %d KiB after 10 s, %d KiB at the end, %d KiB at most\n", r0, r, rmax
    printf "clips heard: %s\n", clips
    printf "output: %d frames checked, %d silent (%.1f blocks: underruns), longest silence %d frames\n",
           frames, silent, silent / 1024, longest
    bad = status != 0 || f > f0 || r > r0 + 2048 || longest > 8 * 1024
    print bad ? "soak: FAILED" : "soak: passed"
    exit bad
  }' "$dir/samples.txt"
