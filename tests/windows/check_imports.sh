#!/usr/bin/env bash
# Fails unless each PE file imports only lumatuner.dll and DLLs that every
# Windows system has: the compiler's runtimes must be linked in, not left
# for the host to ship beside the library.
#   check_imports.sh FILE...
set -euo pipefail
objdump=$(command -v x86_64-w64-mingw32-objdump || command -v objdump)
fail=0
for f in "$@"; do
  imports=$("$objdump" -p "$f" | awk '/DLL Name:/ {print $3}')
  foreign=$(echo "$imports" | grep -viE '^(lumatuner|kernel32|msvcrt|ws2_32|iphlpapi|advapi32|user32)\.dll$' || true)
  if [ -n "$foreign" ]; then
    echo "$(basename "$f") imports DLLs that are not the system's:"; echo "$foreign" | sed 's/^/  /'
    fail=1
  else
    echo "$(basename "$f"): $(echo $imports)"
  fi
done
exit "$fail"
