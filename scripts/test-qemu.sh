#!/usr/bin/env bash
# Cross-builds the library, the emulator, the tools and the tests for ARM64
# and for s390x (64-bit big-endian) with Debian's cross compilers, and runs
# the tests under qemu-aarch64 and qemu-s390x. LUMATUNER_QEMU_PRESETS picks
# the builds (default: both). The README lists what does not run there.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# As in test-all.sh: most tests wait, so a small machine runs four at once.
test_jobs=$((jobs < 4 ? 4 : jobs))
for preset in ${LUMATUNER_QEMU_PRESETS:-arm64 s390x}; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test under qemu-user"
  ctest --preset "$preset" -j "$test_jobs"
done
