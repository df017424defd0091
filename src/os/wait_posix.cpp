// The readiness wait, in a file of its own with the clock and the sleep,
// so that a test binary can link its own time in place of the platform's.
#include "os/os.h"
#include "os/posix_io.h"

namespace lumatuner::os {

int wait_readable(const Socket *socks, size_t count, bool *ready,
                  uint32_t timeout_ms) {
  return posix::poll_readable(socks, count, ready,
                              uint64_t{timeout_ms} * 1000u);
}

}  // namespace lumatuner::os
