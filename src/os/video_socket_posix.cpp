// Linux has recvmmsg with MSG_WAITFORONE: block (bounded by SO_RCVTIMEO) for
// the first datagram only. Elsewhere one recvmsg per call does the same job.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

#include "os/posix_io.h"
#include "os/video_socket.h"

namespace lumatuner::os {

#if defined(__linux__)

int64_t recv_batch(Socket s, uint8_t *const *bufs, size_t size, unsigned count,
                   BatchDatagram *out) {
  if (count == 0) return 0;
  // The cap keeps the loop inside the two stack arrays, whatever the caller asks for.
  if (count > kMaxRecvBatch) count = kMaxRecvBatch;
  iovec iov[kMaxRecvBatch];
  mmsghdr msgs[kMaxRecvBatch];
  // Zeroed headers carry no address or control buffer, so the kernel stores only payload.
  std::memset(msgs, 0, sizeof(mmsghdr) * count);
  for (unsigned i = 0; i < count; i++) {
    iov[i].iov_base = bufs[i];
    iov[i].iov_len = size;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n = posix::retry_within_timeout(posix::fd(s), SO_RCVTIMEO, [&] {
    return ::recvmmsg(posix::fd(s), msgs, count, MSG_WAITFORONE, nullptr);
  });
  if (n < 0) return posix::io_result(n);
  for (int i = 0; i < n; i++) {
    out[i].size = msgs[i].msg_len;
    // The length counts stored bytes only: 1200 bytes arriving for a 1000-byte buffer give size
    // 1000, and just this flag tells them from an exact fit.
    out[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
  }
  return n;
}

#else

int64_t recv_batch(Socket s, uint8_t *const *bufs, size_t size, unsigned count,
                   BatchDatagram *out) {
  if (count == 0) return 0;
  Datagram d = recv_from(s, bufs[0], size);
  // Checked before the cast, which would turn -1 into 4294967295. An empty datagram has size 0 and
  // still counts as one received.
  if (d.size < 0) return d.size;
  out[0].size = static_cast<uint32_t>(d.size);
  out[0].truncated = d.truncated;
  return 1;
}

#endif

}  // namespace lumatuner::os
