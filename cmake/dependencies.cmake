# Every dependency, found once for the whole tree: the library needs only
# threads; the emulator and the tools need nlohmann-json and CLI11, the
# gateway libmicrohttpd, the line-up tests cpp-httplib's client, the tests
# GoogleTest, two benchmarks Google Benchmark.
find_package(Threads REQUIRED)
if(LUMATUNER_EMULATOR OR LUMATUNER_TOOLS)
  find_package(nlohmann_json REQUIRED)
  find_package(CLI11 CONFIG REQUIRED)
endif()
if(LUMATUNER_TOOLS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  # Debian: libmicrohttpd-dev.
  pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET GLOBAL libmicrohttpd)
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
