#!/usr/bin/env bash
# Builds the library and runs the demo against an emulated box.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --build-only
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target lumatuner-demo
exec build/tools/lumatuner-demo "$@"
