# Cross build for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread
# model, whose standard library has std::thread and std::mutex); the tests
# run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The compiler's runtimes (libgcc, libstdc++, winpthread) linked in, so the
# DLL and the programs need no DLL beside them but the system's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
find_program(LUMATUNER_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(LUMATUNER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMATUNER_WINE})
endif()
