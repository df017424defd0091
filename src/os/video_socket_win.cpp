// Winsock has no call that takes several datagrams at once: the first
// receive waits (bounded by SO_RCVTIMEO), and those already queued behind
// it, as FIONREAD tells, are taken without waiting.
#include "os/video_socket.h"
#include "os/win_io.h"

namespace lumatuner::os {

int64_t recv_batch(Socket s, uint8_t *const *bufs, size_t size, unsigned count,
                   BatchDatagram *out) {
  if (count == 0) return 0;
  if (count > kMaxRecvBatch) count = kMaxRecvBatch;
  unsigned n = 0;
  while (n < count) {
    if (n > 0) {
      u_long queued = 0;
      if (ioctlsocket(win::sock(s), FIONREAD, &queued) != 0 || queued == 0)
        break;
    }
    Datagram d = recv_from(s, bufs[n], size);
    if (d.size < 0) {
      if (n == 0) return d.size;
      break;
    }
    out[n].size = static_cast<uint32_t>(d.size);
    out[n].truncated = d.truncated;
    n++;
  }
  return n;
}

}  // namespace lumatuner::os
