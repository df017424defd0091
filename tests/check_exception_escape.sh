#!/usr/bin/env bash
# Fails when clang-tidy finds a path on which an exception could leave a
# function marked noexcept: every export is, so none may reach a host.
#   check_exception_escape.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
tidy=$(command -v clang-tidy || command -v clang-tidy-14 || true)
if [ -z "$tidy" ]; then
  echo "clang-tidy is not installed; skipping"
  exit 77
fi
out=$(find "$src/src" -name '*.cpp' ! -name '*_win.cpp' -print0 |
  xargs -0 -n 8 -P "$(nproc)" "$tidy" -p "$build" --quiet \
    -checks='-*,bugprone-exception-escape' --warnings-as-errors='*' 2>&1)
rc=$?
echo "$out" | grep -v 'warnings generated'
exit $rc
