#include <sys/time.h>
#include <time.h>

#include <cerrno>

#include "os/os.h"

namespace lumatuner::os {

uint64_t clock_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000u +
         static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

void sleep_ms(uint64_t ms) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000u);
  ts.tv_nsec = static_cast<long>((ms % 1000u) * 1000000u);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

size_t format_local_timestamp(char *out, size_t size) {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
  return strftime(out, size, "%Y%m%d-%H:%M:%S ", &local);
}

}  // namespace lumatuner::os
