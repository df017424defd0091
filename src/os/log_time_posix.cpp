/*
 * Reads the calendar clock and formats local-time stamps with localtime_r, which fills the
 * caller's own struct tm.
 */
#include <time.h>

#include "os/log_time.h"
#include "os/os.h"

namespace lumatuner::os {

int64_t calendar_seconds() { return static_cast<int64_t>(time(nullptr)); }

size_t format_local_timestamp_at(int64_t seconds, char *out, size_t size) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  size_t n = 0;
  if (localtime_r(&t, &local) != nullptr)
    n = strftime(out, size, "%Y%m%d-%H:%M:%S ", &local);
  // strftime leaves the buffer's contents unspecified when it returns 0, so it is emptied here.
  if (n == 0 && size > 0) out[0] = '\0';
  return n;
}

size_t format_local_timestamp(char *out, size_t size) {
  return format_local_timestamp_at(calendar_seconds(), out, size);
}

}  // namespace lumatuner::os
