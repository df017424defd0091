#!/usr/bin/env bash
# Builds everything (library, emulator, the lumatuner tool, tests and
# benchmarks) and runs `lumatuner demo` against an emulated box started in
# the tool's own process. Arguments go to the demo (lumatuner demo --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --build-only
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/tools/lumatuner/lumatuner demo "$@"
