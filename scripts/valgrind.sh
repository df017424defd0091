#!/usr/bin/env bash
# Runs the test binaries of the default build under valgrind's memcheck:
# any invalid access, use of uninitialised memory or definite leak fails.
# Tests that build network or mount namespaces are left out (they drive
# `ip` and other processes, which memcheck would not see into), and so is the
# allocation-failure test, which brings its own malloc.
#   scripts/valgrind.sh [GTEST_FILTER] [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-*}
jobs=${2:-$(nproc)}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
out=build/valgrind
mkdir -p "$out"
skip='*Netns*:DeviceStringHosts*:*Namespace*:*Inner*:*TwoLinks*:StockClient*:*/StockClient*:OverSockets*:*/OverSockets*:Create.*'
run_one() {
  bin=$1
  name=$(basename "$bin")
  if valgrind --quiet --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite --show-leak-kinds=definite \
      --log-file="$out/$name.valgrind" \
      "$bin" --gtest_filter="$filter-$skip" >"$out/$name.out" 2>&1; then
    echo "ok      $name"
  else
    echo "FAILED  $name (see $out/$name.valgrind and $out/$name.out)"
    return 1
  fi
}
export -f run_one
export out filter skip
ls build/tests/*_test | grep -v '/alloc_test$' |
  xargs -P "$jobs" -I{} bash -c 'run_one {}'
