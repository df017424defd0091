#!/usr/bin/env bash
# Fails when the shared library calls one of its own exports through its
# PLT, where a host's function of the same name would be called instead.
set -euo pipefail
lib=$1
own=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
plt=$(readelf -rW "$lib" | awk '/JUMP_SLOT/ {print $5}' | sed 's/@.*//' | sort -u)
self=$(comm -12 <(echo "$own") <(echo "$plt"))
if [ -n "$self" ]; then
  echo "own exports called through the PLT:"; echo "$self"; exit 1
fi
echo "$(echo "$plt" | grep -c .) PLT slots, none for the library's own exports"
