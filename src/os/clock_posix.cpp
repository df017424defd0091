// The clock and the sleep, alone in their file: a test binary may link its
// own in their place (with wait_readable's), and nothing else may come
// with them.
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

}  // namespace lumatuner::os
