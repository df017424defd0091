# What the Linux cross toolchain files share (aarch64-linux-gnu.cmake,
# s390x-linux-gnu.cmake): Debian's cross compiler for LUMATUNER_CROSS_TRIPLE,
# qemu-user to run what it builds, and the target's libraries that Debian
# ships only as binaries of the target's own architecture.
#
# The header-only libraries (nlohmann-json, CLI11) are the host's: Debian's
# cross compilers search /usr/include after their own headers. cpp-httplib
# is a shared library, with OpenSSL, zlib and brotli under it, and so are
# the gateway's libmicrohttpd (with GnuTLS) and SQLite: their packages for
# LUMATUNER_CROSS_DEB_ARCH are unpacked, not installed, into
# the build tree's target/ (a multiarch install would tie the host's libc
# and OpenSSL to the versions the mirror has for every architecture), which
# needs that architecture in apt (scripts/install-deps.sh adds it).
# GoogleTest is built there too, from Debian's sources in /usr/src/googletest.
# Both happen once, at the first configure of the build tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${LUMATUNER_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${LUMATUNER_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LUMATUNER_CROSS_TRIPLE}-g++)
set(lt_cross_libc /usr/${LUMATUNER_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${lt_cross_libc})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(LUMATUNER_QEMU_PROGRAM ${LUMATUNER_CROSS_QEMU})
if(LUMATUNER_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMATUNER_QEMU_PROGRAM} -L ${lt_cross_libc})
endif()

# One target tree per build tree; the compiler checks (try_compile projects,
# which read this file again) are handed the same one.
if(NOT LUMATUNER_CROSS_TARGET_DIR)
  set(LUMATUNER_CROSS_TARGET_DIR ${CMAKE_BINARY_DIR}/target CACHE PATH
      "The target's libraries and GoogleTest, made at the first configure")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMATUNER_CROSS_TARGET_DIR)
set(lt_target ${LUMATUNER_CROSS_TARGET_DIR})
# Made by the build tree's own configure only, not by the compiler checks
# nor by the GoogleTest build below.
if(LUMATUNER_CROSS_GTEST_BUILD OR CMAKE_BINARY_DIR MATCHES "/CMakeFiles/")
  set(lt_prepare FALSE)
else()
  set(lt_prepare TRUE)
endif()
set(lt_target_lib ${lt_target}/usr/lib/${LUMATUNER_CROSS_TRIPLE})
list(APPEND CMAKE_FIND_ROOT_PATH ${lt_target})
# The header-only packages' CMake files are the host's.
set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH "")
set(CLI11_DIR /usr/share/cmake/CLI11 CACHE PATH "")

set(lt_debs libcpp-httplib0.11 libcpp-httplib-dev libssl3 libssl-dev zlib1g
    zlib1g-dev libbrotli1 libbrotli-dev
    libmicrohttpd12 libmicrohttpd-dev libgnutls30 libgmp10 libhogweed6
    libidn2-0 libnettle8 libp11-kit0 libffi8 libtasn1-6 libunistring2
    libsqlite3-0 libsqlite3-dev)
# A new list unpacks anew.
string(MD5 lt_debs_hash "${lt_debs}")
set(lt_unpacked ${lt_target}/unpacked-${lt_debs_hash})
if(lt_prepare AND NOT EXISTS ${lt_unpacked})
  file(REMOVE_RECURSE ${lt_target}/debs)
  file(MAKE_DIRECTORY ${lt_target}/debs)
  list(TRANSFORM lt_debs APPEND ":${LUMATUNER_CROSS_DEB_ARCH}" OUTPUT_VARIABLE lt_names)
  message(STATUS "Fetching the ${LUMATUNER_CROSS_DEB_ARCH} packages of cpp-httplib and its libraries")
  execute_process(COMMAND apt-get download ${lt_names}
                  WORKING_DIRECTORY ${lt_target}/debs RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "apt-get download of the ${LUMATUNER_CROSS_DEB_ARCH} packages failed "
                        "(scripts/install-deps.sh adds the architecture to apt):\n${err}")
  endif()
  file(GLOB lt_files ${lt_target}/debs/*.deb)
  foreach(deb ${lt_files})
    execute_process(COMMAND dpkg-deb -x ${deb} ${lt_target} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb -x ${deb} failed")
    endif()
  endforeach()
  # One library directory, as on a merged /usr: zlib's runtime is under
  # /lib, and its development link points there by an absolute path.
  file(GLOB lt_files ${lt_target}/lib/${LUMATUNER_CROSS_TRIPLE}/*)
  foreach(f ${lt_files})
    get_filename_component(name ${f} NAME)
    file(RENAME ${f} ${lt_target_lib}/${name})
  endforeach()
  file(GLOB lt_files ${lt_target_lib}/*.so)
  foreach(f ${lt_files})
    if(IS_SYMLINK ${f})
      file(READ_SYMLINK ${f} to)
      if(IS_ABSOLUTE ${to})
        get_filename_component(to ${to} NAME)
        file(CREATE_LINK ${to} ${f} SYMBOLIC)
      endif()
    endif()
  endforeach()
  file(TOUCH ${lt_unpacked})
endif()

if(lt_prepare AND NOT EXISTS ${lt_target}/usr/lib/cmake/GTest/GTestConfig.cmake)
  message(STATUS "Building GoogleTest for ${LUMATUNER_CROSS_TRIPLE} from /usr/src/googletest")
  set(gtest_build ${CMAKE_BINARY_DIR}/googletest)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S /usr/src/googletest -B ${gtest_build} -G ${CMAKE_GENERATOR}
            --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
            -DLUMATUNER_CROSS_GTEST_BUILD=ON -DLUMATUNER_CROSS_TARGET_DIR=${lt_target}
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${lt_target}/usr
            -DCMAKE_INSTALL_LIBDIR=lib
    COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${gtest_build} COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${gtest_build} COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
endif()

# cpp-httplib's pkg-config module and those it requires, seen from the
# target tree.
set(ENV{PKG_CONFIG_LIBDIR} ${lt_target_lib}/pkgconfig:${lt_target}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${lt_target})
# OpenSSL keeps its architecture's configuration header under the multiarch
# directory, which the cross compiler does not search.
set(CMAKE_C_FLAGS_INIT "-idirafter ${lt_target}/usr/include/${LUMATUNER_CROSS_TRIPLE}")
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${lt_target}/usr/include/${LUMATUNER_CROSS_TRIPLE}")
# The linker finds the libraries under cpp-httplib there; the programs find
# them at run time through their build RPATH, as DT_RPATH, which unlike
# RUNPATH also serves the libraries that cpp-httplib needs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${lt_target_lib} -Wl,--disable-new-dtags")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${lt_target_lib} -Wl,--disable-new-dtags")
