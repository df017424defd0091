#!/usr/bin/env bash
# The installed tree and the Debian packages, checked as a host developer
# and a Debian user meet them.
#
#   packaging_test.sh install BUILD_DIR WORK       install BUILD_DIR into WORK/prefix
#   packaging_test.sh installed_exports SRC WORK   export checks on the installed library
#   packaging_test.sh examples_find_package SRC WORK
#   packaging_test.sh examples_pkg_config SRC WORK
#   packaging_test.sh box_library_symbols SRC WORK no library symbol in the emulator library
#   packaging_test.sh library_only_build SRC WORK  library alone, without the tools' packages
#   packaging_test.sh debian_packages SRC WORK     build, inspect, lint and unpack the .debs
#
# CC, CXX, SANITIZE_FLAGS (the build's -fsanitize=... if any) and
# SANITIZE_LINK_FLAGS are taken from the environment for building the
# examples.
set -euo pipefail
# With pipefail a `grep -q` that ends a pipe early can fail the pipe with
# its writer's SIGPIPE, so pipes end in `grep ... >/dev/null`, which reads
# to the end.
mode=$1
src=$2
work=$3
prefix=$work/prefix
cc=${CC:-cc}
cxx=${CXX:-c++}
san=${SANITIZE_FLAGS:-}
# A sanitized library needs the C++ parts of the sanitizer runtimes, which
# clang's C link leaves out unless asked (SANITIZE_LINK_FLAGS).
san_link="$san ${SANITIZE_LINK_FLAGS:-}"
jobs=4

fail() { echo "FAIL: $*" >&2; exit 1; }

# Paths in a package, without the targets of its links.
contents() { dpkg-deb -c "$1" | awk '{print $6}'; }

libdir_of() { dirname "$(find "$1" -name 'liblumatuner.so.0' | head -n 1)"; }

# Starts the installed lumatuner-box of root $1 on a free 127.77.x.y and
# sets box_ip and box_pid.
start_box() {
  local bin=$1/bin/lumatuner-box
  [ -x "$bin" ] || fail "no $bin"
  for _ in $(seq 20); do
    box_ip=127.77.$((RANDOM % 254 + 1)).$((RANDOM % 254 + 1))
    "$bin" --ip "$box_ip" > "$work/box.out" 2>&1 &
    box_pid=$!
    for _ in $(seq 50); do
      if grep -q "$box_ip" "$work/box.out"; then
        trap 'kill $box_pid 2>/dev/null || true' EXIT
        return 0
      fi
      kill -0 $box_pid 2>/dev/null || break
      sleep 0.1
    done
    kill $box_pid 2>/dev/null || true
    wait $box_pid 2>/dev/null || true
  done
  fail "lumatuner-box did not start: $(cat "$work/box.out")"
}

# Runs the two examples built in $1 against the tree under root $2.
run_examples() {
  start_box "$2"
  "$1/tune_and_receive" "$box_ip" auto:189000000 2 | tee "$1/tune.out"
  grep -q 'lock=8vsb' "$1/tune.out" || fail "tune_and_receive did not lock"
  grep -qE 'received [1-9][0-9]* bytes' "$1/tune.out" || fail "tune_and_receive received nothing"
  "$1/scan_with_box" | tee "$1/scan.out"
  grep -q 'both stations found' "$1/scan.out" || fail "scan_with_box missed a station"
}

# Builds the examples with CMake against root $1 into $2.
examples_cmake() {
  rm -rf "$2"
  CC=$cc CXX=$cxx CFLAGS="$san" CXXFLAGS="$san" LDFLAGS="$san_link" \
    cmake -S "$src/examples" -B "$2" -DCMAKE_PREFIX_PATH="$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$2.log" ||
    { cat "$2.log"; fail "examples do not configure against $1"; }
  cmake --build "$2" -j "$jobs" || fail "examples do not build against $1"
}

case $mode in
  install)
    rm -rf "$work/prefix"
    cmake --install "$src" --prefix "$prefix"
    ;;

  installed_exports)
    lib=$(libdir_of "$prefix")/liblumatuner.so.0
    "$src/tests/check_exports.sh" "$lib" "$prefix/include/lumatuner.h"
    "$src/tests/check_self_binding.sh" "$lib"
    soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
    [ "$soname" = liblumatuner.so.0 ] || fail "SONAME is '$soname'"
    ;;

  examples_find_package)
    examples_cmake "$prefix" "$work/examples-cmake"
    # The examples use the installed library, not one of the build tree.
    ldd "$work/examples-cmake/tune_and_receive" | grep "$prefix" >/dev/null ||
      fail "tune_and_receive does not load the installed library"
    run_examples "$work/examples-cmake" "$prefix"
    ;;

  examples_pkg_config)
    out=$work/examples-pc
    rm -rf "$out" && mkdir -p "$out"
    libdir=$(libdir_of "$prefix")
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    pkg-config --exists lumatuner lumabox || fail "pkg-config does not find the .pc files"
    $cc $san_link -std=c11 -Wall -Wextra -Werror -o "$out/tune_and_receive" "$src/examples/tune_and_receive.c" \
      $(pkg-config --cflags --libs lumatuner) -Wl,-rpath,"$libdir"
    $cxx $san -std=c++17 -Wall -Wextra -Werror -o "$out/scan_with_box" "$src/examples/scan_with_box.cpp" \
      $(pkg-config --cflags --libs lumatuner lumabox) -Wl,-rpath,"$libdir"
    run_examples "$out" "$prefix"
    # The static library with what Libs.private adds; a C compiler drives
    # the link, so the C++ runtime must come from there.
    $cc $san_link -std=c11 -o "$out/tune_static" "$src/examples/tune_and_receive.c" $(pkg-config --cflags lumatuner) \
      -L"$libdir" -l:liblumatuner.a $(pkg-config --static --libs lumatuner | sed 's/-llumatuner\b//')
    if ldd "$out/tune_static" | grep liblumatuner >/dev/null; then fail "the static link loads the shared library"; fi
    "$out/tune_static" "$box_ip" auto:189000000 1 | grep -E 'received [1-9]' >/dev/null || fail "the static build received nothing"
    ;;

  box_library_symbols)
    lib=$(libdir_of "$prefix")/liblumabox.a
    [ -f "$lib" ] || fail "no $lib"
    # Neither a definition of nor a call to anything of the library.
    found=$(nm -C "$lib" | grep -E ' [A-Za-z] .*(lumatuner_|channelscan_|lumatuner::)' || true)
    [ -z "$found" ] || fail "library symbols in the emulator library:"$'\n'"$found"
    # The emulator's own code lies in its namespace.
    stray=$(nm -C --defined-only "$lib" | awk '$2 ~ /^[TDRB]$/' | cut -d' ' -f3- |
      sed -E 's/^(typeinfo name for|typeinfo for|vtable for|guard variable for) //' |
      grep -v '^lumabox::' | grep -v '^std::' || true)
    [ -z "$stray" ] || fail "emulator symbols outside namespace lumabox:"$'\n'"$stray"
    # Only the two public faces are on a user's include path.
    dirs=$(sed -n 's/.*INTERFACE_INCLUDE_DIRECTORIES "\(.*\)".*/\1/p' "$(dirname "$lib")/cmake/lumatuner/lumatuner-targets.cmake" | sort -u)
    [ "$dirs" = '${_IMPORT_PREFIX}/include' ] || fail "include directories of the installed targets: $dirs"
    ls "$prefix/include" | sort | tr '\n' ' ' | grep -x 'lumabox lumatuner.h ' >/dev/null || fail "unexpected headers: $(ls "$prefix/include")"
    echo "liblumabox.a: no library symbol, everything in lumabox::"
    ;;

  library_only_build)
    out=$work/library-only
    rm -rf "$out"
    # The tools' and tests' packages are made unfindable, as on a machine
    # that has only a compiler and CMake.
    cmake -S "$src" -B "$out" -DLUMATUNER_TESTS=OFF -DLUMATUNER_BENCH=OFF -DLUMATUNER_FUZZ=OFF \
      -DLUMATUNER_EMULATOR=OFF -DLUMATUNER_TOOLS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
      -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_httplib=ON
    cmake --build "$out" -j "$jobs"
    cmake --install "$out" --prefix "$out/prefix"
    "$src/tests/check_exports.sh" "$(libdir_of "$out/prefix")/liblumatuner.so.0" "$src/include/lumatuner.h"
    [ -f "$(libdir_of "$out/prefix")/liblumatuner.a" ] || fail "no static library"
    [ ! -e "$out/prefix/include/lumabox" ] || fail "emulator headers installed without the emulator"
    ;;

  debian_packages)
    out=$work/deb
    rm -rf "$out" && mkdir -p "$out"
    # Configured for /usr with Debian's build flags, as a package is built.
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
      cmake -S "$src" -B "$out/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DLUMATUNER_TESTS=OFF -DLUMATUNER_BENCH=OFF > "$out/configure.log"
    cmake --build "$out/build" -j "$jobs"
    (cd "$out/build" && cpack -G DEB > "$out/cpack.log") || { cat "$out/cpack.log"; fail "cpack failed"; }
    debs=("$out"/build/*.deb)
    [ ${#debs[@]} -eq 3 ] || fail "expected 3 packages, got ${debs[*]}"
    version=$(dpkg-deb -f "$out"/build/liblumatuner0_*.deb Version)
    for d in "${debs[@]}"; do echo "== $(basename "$d")"; dpkg-deb -f "$d" Package Version Depends; done
    runtime=$(echo "$out"/build/liblumatuner0_*.deb)
    contents "$runtime" | grep '/liblumatuner.so.0$' >/dev/null || fail "liblumatuner0 lacks liblumatuner.so.0"
    contents "$runtime" | grep '/liblumatuner.so$' >/dev/null && fail "liblumatuner0 holds the development link"
    dpkg-deb -I "$runtime" shlibs | grep -x "liblumatuner 0 liblumatuner0 (>= $version)" >/dev/null || fail "no shlibs entry"
    dpkg-deb -I "$runtime" triggers | grep 'ldconfig' >/dev/null || fail "no ldconfig trigger"
    dpkg-deb -f "$runtime" Depends | grep 'libc6' >/dev/null || fail "shlibdeps gave no dependencies"
    dev=$(echo "$out"/build/liblumatuner-dev_*.deb)
    dpkg-deb -f "$dev" Depends | grep -x "liblumatuner0 (= $version)" >/dev/null || fail "liblumatuner-dev does not depend on liblumatuner0"
    for f in include/lumatuner.h include/lumabox/box.h liblumatuner.so liblumatuner.a liblumabox.a \
             lumatuner-config.cmake lumatuner-config-version.cmake pkgconfig/lumatuner.pc pkgconfig/lumabox.pc; do
      contents "$dev" | grep "/$f\$" >/dev/null || fail "liblumatuner-dev lacks $f"
    done
    contents "$out"/build/lumatuner-tools_*.deb | grep '/usr/bin/lumatuner-box$' >/dev/null || fail "no lumatuner-box"
    lintian --fail-on error,warning "${debs[@]}" || fail "lintian"
    # Unpacked into a scratch root, the packages serve a host project.
    for d in "${debs[@]}"; do dpkg-deb -x "$d" "$out/root"; done
    examples_cmake "$out/root/usr" "$out/examples"
    LD_LIBRARY_PATH=$(libdir_of "$out/root/usr") run_examples "$out/examples" "$out/root/usr"
    ;;

  *)
    fail "unknown mode $mode"
    ;;
esac
