#!/usr/bin/env bash
# Wall time of a full scan of the default antenna plan (us-bcast, 68
# frequencies) through the lumatuner tool, against lumatuner-box receiving
# the built-in city: with one tuner, then with 2 and with 4 tuners at once.
# Every run must give the same line-up (the JSON without its "scan" block);
# the goal is a speed-up of at least 0.9 x the number of tuners.
#
#   cmake --build --preset default --target lumatuner-cli lumatuner-box
#   bench/cli_scan_bench.sh [BUILD_DIR]     (default: build)
#
# Not a test: it takes about two minutes and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tool=$build/tools/lumatuner/lumatuner
box=$build/emulator/lumatuner-box
ip=127.77.253.$((1 + $$ % 250))
work=$(mktemp -d)
"$box" --ip "$ip" --tuners 4 >"$work/box.out" &
box_pid=$!
trap 'kill $box_pid 2>/dev/null; wait $box_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/box.out" ] && break; sleep 0.1; done
cat "$work/box.out"

base=""
for tuners in 0 0,1 0,1,2,3; do
  n=$(($(tr -cd , <<<"$tuners" | wc -c) + 1))
  "$tool" scan "$ip" --tuners "$tuners" --format json -o "$work/$n.json"
  seconds=$(sed -n 's/.*"seconds": \([0-9.]*\).*/\1/p' "$work/$n.json")
  sed '/"scan": {/,$d' "$work/$n.json" >"$work/$n.lineup"
  if [ -z "$base" ]; then
    base=$seconds
    same="reference"
  elif cmp -s "$work/1.lineup" "$work/$n.lineup"; then
    same="same line-up"
  else
    same="LINE-UP DIFFERS"
  fi
  awk -v n="$n" -v s="$seconds" -v b="$base" -v same="$same" 'BEGIN {
    speedup = b / s
    printf "%d tuner%s: %6.2f s  speed-up %.2f (goal %.1f, %.2f per tuner)  %s\n",
      n, n == 1 ? " " : "s", s, speedup, 0.9 * n, speedup / n, same }'
done
