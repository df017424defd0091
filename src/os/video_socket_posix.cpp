// Linux has recvmmsg with MSG_WAITFORONE: block (bounded by SO_RCVTIMEO) for
// the first datagram only, or with MSG_DONTWAIT take only what is queued.
// Elsewhere one recvmsg per call does the same job.
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "os/posix_io.h"
#include "os/video_socket.h"

namespace lumatuner::os {

#if defined(__linux__)

int64_t recv_batch(Socket s, uint8_t *const *bufs, size_t size, unsigned count,
                   BatchDatagram *out, bool wait) {
  if (count == 0) return 0;
  if (count > kMaxRecvBatch) count = kMaxRecvBatch;
  iovec iov[kMaxRecvBatch];
  mmsghdr msgs[kMaxRecvBatch];
  std::memset(msgs, 0, sizeof(mmsghdr) * count);
  for (unsigned i = 0; i < count; i++) {
    iov[i].iov_base = bufs[i];
    iov[i].iov_len = size;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  auto call = [&] {
    return ::recvmmsg(posix::fd(s), msgs, count,
                      wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
  };
  int n = wait ? posix::retry_within_timeout(posix::fd(s), SO_RCVTIMEO, call)
               : posix::retry_interrupted(call);
  if (n < 0) return posix::io_result(n);
  for (int i = 0; i < n; i++) {
    out[i].size = msgs[i].msg_len;
    out[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
  }
  return n;
}

#else

int64_t recv_batch(Socket s, uint8_t *const *bufs, size_t size, unsigned count,
                   BatchDatagram *out, bool wait) {
  return recv_one(s, bufs, size, count, out, wait);
}

#endif

int64_t recv_one(Socket s, uint8_t *const *bufs, size_t size, unsigned count,
                 BatchDatagram *out, bool wait) {
  if (count == 0) return 0;
  iovec iov{bufs[0], size};
  msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  auto call = [&] {
    return ::recvmsg(posix::fd(s), &msg, wait ? 0 : MSG_DONTWAIT);
  };
  ssize_t n = wait
                  ? posix::retry_within_timeout(posix::fd(s), SO_RCVTIMEO, call)
                  : posix::retry_interrupted(call);
  if (n < 0) return posix::io_result(n);
  out[0].size = static_cast<uint32_t>(n);
  out[0].truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  return 1;
}

uint32_t recv_buffer_bytes(Socket s) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (::getsockopt(posix::fd(s), SOL_SOCKET, SO_RCVBUF, &value, &len) != 0 ||
      value < 0)
    return 0;
  return static_cast<uint32_t>(value);
}

uint64_t monotonic_us() { return posix::monotonic_us(); }

void pause_us(uint32_t us) {
  // Measured against a deadline: a sleep that a signal cut short goes on
  // for what is left of it, not for the whole time again.
  uint64_t until = posix::monotonic_us() + us;
  for (;;) {
    uint64_t now = posix::monotonic_us();
    if (now >= until) return;
    uint64_t left = until - now;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(left / 1000000u);
    ts.tv_nsec = static_cast<long>(left % 1000000u) * 1000;
    if (::nanosleep(&ts, nullptr) == 0) return;
  }
}

}  // namespace lumatuner::os
