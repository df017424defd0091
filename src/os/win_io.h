// What the Windows socket files share: the Winsock handle behind a Socket
// and the mapping of a failed call onto kIoTimeout or kIoError.
#ifndef LUMATUNER_OS_WIN_IO_H
#define LUMATUNER_OS_WIN_IO_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Winsock 2 must come before windows.h, which would pull in version 1.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdint>

#include "os/os.h"

namespace lumatuner::os::win {

// INVALID_SOCKET is all ones, which widens to kInvalidSocket (-1).
inline SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

// A byte count, or the failure that WSAGetLastError describes: a receive
// or send that ran out of its time-out reads WSAETIMEDOUT.
inline int64_t io_result(int n) {
  if (n != SOCKET_ERROR) return n;
  int e = WSAGetLastError();
  return e == WSAETIMEDOUT || e == WSAEWOULDBLOCK ? kIoTimeout : kIoError;
}

// Milliseconds of a clock that a change of the wall clock does not move,
// for deadlines inside one call.
inline uint64_t monotonic_ms() { return GetTickCount64(); }

// FILETIME counts 100 ns ticks since 1601-01-01; this many lie before 1970.
constexpr uint64_t kEpochTicks = 116444736000000000ull;

// The wall clock in 100 ns ticks since 1970-01-01.
inline uint64_t unix_ticks() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) -
         kEpochTicks;
}

}  // namespace lumatuner::os::win

#endif
