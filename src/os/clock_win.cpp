#include "os/log_time.h"
#include "os/os.h"
#include "os/win_io.h"

namespace lumatuner::os {

namespace {

// FILETIME counts 100 ns ticks since 1601-01-01; this many lie before 1970.
constexpr uint64_t kEpochTicks = 116444736000000000ull;

uint64_t filetime_ticks() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

uint64_t clock_ms() { return (filetime_ticks() - kEpochTicks) / 10000u; }

void sleep_ms(uint64_t ms) {
  // Sleep takes a DWORD, and INFINITE (all ones) would never return.
  while (ms > 0) {
    DWORD part = ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(ms);
    Sleep(part);
    ms -= part;
  }
}

int64_t calendar_seconds() {
  return static_cast<int64_t>((filetime_ticks() - kEpochTicks) / 10000000u);
}

size_t format_local_timestamp(char *out, size_t size) {
  return format_local_timestamp_at(calendar_seconds(), out, size);
}

}  // namespace lumatuner::os
