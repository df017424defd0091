#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are
# missing. Runs apt-get only as root; otherwise it lists what is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-tidy libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
  iproute2 busybox udhcpc isc-dhcp-client ffmpeg
  g++-mingw-w64-x86-64-posix wine64
  g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user googletest
  doxygen lintian pkg-config dpkg-dev file binutils
  libcpp-httplib-dev curl python3 chromium chromium-driver pandoc
)
# The ARM64 and s390x cross builds link the tools against cpp-httplib, which
# is a library of each architecture (with OpenSSL, zlib and brotli under it):
# Debian's multiarch packages of those architectures.
cross_arches=(arm64 s390x)
for a in "${cross_arches[@]}"; do
  packages+=("libcpp-httplib-dev:$a")
done
if [ "${1:-}" = "--build-only" ]; then
  packages=(cmake ninja-build g++ libgtest-dev libgmock-dev nlohmann-json3-dev
    libcli11-dev libbenchmark-dev libcpp-httplib-dev)
  cross_arches=()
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
for a in "${cross_arches[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$a" || dpkg --add-architecture "$a"
done
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
