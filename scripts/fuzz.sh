#!/usr/bin/env bash
# A long fuzzing campaign: every fuzz target (or those named) runs for
# SECONDS from its checked-in corpus, JOBS of them at once, each on one
# core; then whatever new inputs add coverage are merged into
# fuzz/corpus/<target>/ (libFuzzer's -merge=1), and a table of executions
# and findings is printed. Crashes, leaks and time-outs are left as
# <build>/fuzz/campaign/<target>-crash-* etc. with the run's log beside.
#
#   cmake --preset asan && cmake --build --preset asan -j8
#   scripts/fuzz.sh [SECONDS [JOBS [TARGET...]]]      (default 600 s, 6 jobs)
#   LUMATUNER_BUILD=build-asan scripts/fuzz.sh 60 2 discover rf_env
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
jobs=${2:-6}
shift $(( $# > 2 ? 2 : $# ))
build=${LUMATUNER_BUILD:-$root/build-asan}
case $build in /*) ;; *) build=$root/$build ;; esac
bin=$build/fuzz
out=$bin/campaign

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$root"/fuzz/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    targets+=("$n")
  done
fi
for t in "${targets[@]}"; do
  if [ ! -x "$bin/${t}_fuzz" ]; then
    echo "fuzz.sh: $bin/${t}_fuzz is missing; build the asan preset first" >&2
    exit 2
  fi
done
mkdir -p "$out"

run_one() {
  local t=$1
  local dict=() found=$out/$t
  mkdir -p "$found" "$root/fuzz/corpus/$t"
  [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  "$bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "${dict[@]}" -artifact_prefix="$out/$t-" \
    "$found" "$root/fuzz/corpus/$t" >"$out/$t.log" 2>&1
  echo $? >"$out/$t.rc"
  "$bin/${t}_fuzz" -merge=1 -timeout=10 -rss_limit_mb=2048 \
    "$root/fuzz/corpus/$t" "$found" >"$out/$t.merge.log" 2>&1
}
export -f run_one
export out bin root seconds

echo "fuzz.sh: ${#targets[@]} targets, ${seconds} s each, $jobs at once"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

status=0
printf '%-14s %12s %8s %s\n' target executions corpus result
for t in "${targets[@]}"; do
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
  rc=$(cat "$out/$t.rc" 2>/dev/null || echo '?')
  files=$(find "$root/fuzz/corpus/$t" -type f | wc -l)
  result="no finding"
  if [ "$rc" != 0 ]; then
    result="FINDING (exit $rc): $(ls "$out/$t"-* 2>/dev/null | head -1), see $out/$t.log"
    status=1
  fi
  printf '%-14s %12s %8s %s\n' "$t" "${execs:-?}" "$files" "$result"
done
exit $status
