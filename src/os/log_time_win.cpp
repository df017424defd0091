// Local time from the system's time-zone rules, which need no lock of the
// C library and no TZ variable.
#include <cstdio>

#include "os/log_time.h"
#include "os/os.h"
#include "os/win_io.h"

namespace lumatuner::os {

int64_t calendar_seconds() {
  // Ticks are 100 ns long, 10,000,000 to the second; the division drops the fraction.
  return static_cast<int64_t>(win::unix_ticks() / 10000000u);
}

size_t format_local_timestamp(char *out, size_t size) {
  return format_local_timestamp_at(calendar_seconds(), out, size);
}

size_t format_local_timestamp_at(int64_t seconds, char *out, size_t size) {
  constexpr size_t kLength = 18;
  if (size > 0) out[0] = '\0';
  // The 18 characters need a 19th byte for the terminator, so a size of 18 is refused. A negative
  // second would wrap in the unsigned arithmetic below.
  if (size <= kLength || seconds < 0) return 0;
  uint64_t ticks =
      static_cast<uint64_t>(seconds) * 10000000u + win::kEpochTicks;
  // FILETIME takes the low 32 bits first, then the high 32.
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&ft, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return 0;
  int n = std::snprintf(out, size, "%04u%02u%02u-%02u:%02u:%02u ",
                        unsigned{local.wYear}, unsigned{local.wMonth},
                        unsigned{local.wDay}, unsigned{local.wHour},
                        unsigned{local.wMinute}, unsigned{local.wSecond});
  // snprintf returns the length it wanted to write, so a five-digit year, giving 19, is refused
  // here whether or not it fitted.
  if (n != static_cast<int>(kLength)) {
    out[0] = '\0';
    return 0;
  }
  return kLength;
}

}  // namespace lumatuner::os
