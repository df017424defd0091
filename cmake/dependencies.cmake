# Every dependency, found once for the whole tree: the library needs only
# threads; the emulator and the tools need nlohmann-json and CLI11, the
# gateway libmicrohttpd, SQLite and zlib, the line-up tests cpp-httplib's
# client, the tests GoogleTest, two benchmarks Google Benchmark.
find_package(Threads REQUIRED)
if(LUMATUNER_EMULATOR OR LUMATUNER_TOOLS)
  find_package(nlohmann_json REQUIRED)
  find_package(CLI11 CONFIG REQUIRED)
endif()
if(LUMATUNER_TOOLS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  # The gateway's gzip. Debian: zlib1g-dev.
  find_package(ZLIB REQUIRED)
  # Debian: libmicrohttpd-dev. A cross build's target tree holds the
  # library without the pkg-config modules of the TLS stack under it, so
  # there the library and its header are found directly.
  pkg_check_modules(MICROHTTPD QUIET IMPORTED_TARGET GLOBAL libmicrohttpd)
  if(NOT MICROHTTPD_FOUND)
    find_library(LUMATUNER_MICROHTTPD_LIBRARY microhttpd)
    find_path(LUMATUNER_MICROHTTPD_INCLUDE_DIR microhttpd.h)
    if(NOT LUMATUNER_MICROHTTPD_LIBRARY OR NOT LUMATUNER_MICROHTTPD_INCLUDE_DIR)
      message(FATAL_ERROR "libmicrohttpd not found (Debian: libmicrohttpd-dev)")
    endif()
    add_library(PkgConfig::MICROHTTPD INTERFACE IMPORTED GLOBAL)
    target_link_libraries(PkgConfig::MICROHTTPD INTERFACE ${LUMATUNER_MICROHTTPD_LIBRARY})
    target_include_directories(PkgConfig::MICROHTTPD INTERFACE ${LUMATUNER_MICROHTTPD_INCLUDE_DIR})
  endif()
  # The gateway's store. Debian: libsqlite3-dev.
  find_package(SQLite3)
  if(NOT SQLite3_FOUND)
    message(FATAL_ERROR "SQLite not found (Debian: libsqlite3-dev)")
  endif()
endif()
if(LUMATUNER_TESTS AND NOT WIN32)
  find_package(GTest REQUIRED)
endif()
if(LUMATUNER_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(STATUS "Google Benchmark not found (Debian: libbenchmark-dev): "
                   "control_bench and debug_bench are not built")
  endif()
endif()
