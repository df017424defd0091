// The readiness wait, in a file of its own with the clock and the sleep,
// so that a test binary can link its own time in place of the platform's.
#include "os/os.h"
#include "os/win_io.h"

namespace lumatuner::os {

using win::sock;

int wait_readable(const Socket *socks, size_t count, bool *ready,
                  uint32_t timeout_ms) {
  if (count > 64 || count > FD_SETSIZE) return -1;
  if (count == 0) {
    // select fails on empty sets; waiting on nothing is a plain sleep.
    sleep_ms(timeout_ms);
    return 0;
  }
  fd_set readable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  for (size_t i = 0; i < count; i++) {
    FD_SET(sock(socks[i]), &readable);
    FD_SET(sock(socks[i]), &failed);
  }
  timeval tv{static_cast<long>(timeout_ms / 1000),
             static_cast<long>((timeout_ms % 1000) * 1000)};
  int r = ::select(0, &readable, nullptr, &failed, &tv);
  if (r == SOCKET_ERROR) return -1;
  // select counts a socket once per set it is in; report each socket once.
  int n = 0;
  for (size_t i = 0; i < count; i++) {
    ready[i] = FD_ISSET(sock(socks[i]), &readable) ||
               FD_ISSET(sock(socks[i]), &failed);
    if (ready[i]) n++;
  }
  return n;
}

}  // namespace lumatuner::os
