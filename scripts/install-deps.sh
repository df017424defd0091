#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are
# missing. Runs apt-get only as root; otherwise it lists what is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-tidy libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
  iproute2 busybox udhcpc isc-dhcp-client ffmpeg
  g++-mingw-w64-x86-64-posix wine64
  doxygen lintian pkg-config dpkg-dev file binutils
  libcpp-httplib-dev curl python3 chromium chromium-driver pandoc
)
if [ "${1:-}" = "--build-only" ]; then
  packages=(cmake ninja-build g++ libgtest-dev libgmock-dev nlohmann-json3-dev
    libcli11-dev libbenchmark-dev libcpp-httplib-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages (run as root to install them): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
