#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are
# missing. Runs apt-get only as root; otherwise it lists what is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-tidy libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
  iproute2 busybox udhcpc isc-dhcp-client ffmpeg xmltv-util
  g++-mingw-w64-x86-64-posix wine64
  g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user googletest
  doxygen lintian pkg-config dpkg-dev file binutils
  libcpp-httplib-dev libmicrohttpd-dev libsqlite3-dev zlib1g-dev vlc-bin vlc-plugin-base curl python3
  chromium chromium-driver pandoc
)
# The ARM64 and s390x cross builds unpack cpp-httplib and the libraries
# under it of their architecture into the build tree (cmake/cross-linux.cmake
# fetches them with apt-get download), so apt lists those architectures.
cross_arches=(arm64 s390x)
if [ "${1:-}" = "--build-only" ]; then
  packages=(cmake ninja-build g++ libgtest-dev libgmock-dev nlohmann-json3-dev
    libcli11-dev libbenchmark-dev libcpp-httplib-dev libmicrohttpd-dev
    libsqlite3-dev zlib1g-dev)
  cross_arches=()
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
missing_arches=()
foreign=$(dpkg --print-foreign-architectures)
for a in "${cross_arches[@]}"; do
  grep -qx "$a" <<<"$foreign" || missing_arches+=("$a")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_arches[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  [ ${#missing[@]} -eq 0 ] ||
    echo "missing packages (run as root to install them): ${missing[*]}" >&2
  [ ${#missing_arches[@]} -eq 0 ] ||
    echo "architectures apt does not list (run as root to add them): ${missing_arches[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
for a in "${missing_arches[@]}"; do
  dpkg --add-architecture "$a"
done
apt-get update -q
[ ${#missing[@]} -eq 0 ] || apt-get install -y -q --no-install-recommends "${missing[@]}"
