#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in the normal,
# the AddressSanitizer+UndefinedBehaviorSanitizer and the ThreadSanitizer
# builds, then the Windows cross build with its tests under wine64
# (LUMATUNER_WINE=0 leaves it out), then the ARM64 and s390x cross builds
# with theirs under qemu-user (LUMATUNER_QEMU=0 leaves them out). Tests
# that need root (network namespaces) skip with a message when it is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
# Most tests spend their time waiting for replies and time-outs, so a small
# machine runs more of them at once than it has cores.
test_jobs=$((jobs < 4 ? 4 : jobs))
presets=(${LUMATUNER_PRESETS:-default asan tsan})
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$test_jobs"
done
if [ "${LUMATUNER_WINE:-1}" != 0 ]; then
  scripts/test-wine.sh
fi
if [ "${LUMATUNER_QEMU:-1}" != 0 ]; then
  scripts/test-qemu.sh
fi
echo "=== all builds passed"
