#!/usr/bin/env bash
# Cross-builds the library, lumatuner.dll and the Windows tests with
# MinGW-w64 and runs the tests under wine64, against a box that the host's
# own lumatuner-box emulates (built here in the default preset).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
echo "=== mingw: the host's box emulator"
[ -f build/CMakeCache.txt ] || cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target lumatuner-box
echo "=== mingw: configure and build"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
echo "=== mingw: test under wine64"
ctest --preset mingw -j "$jobs"
