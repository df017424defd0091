// Batched datagram receive for the video receiver: one call takes every
// datagram already queued on the socket (up to a batch), each into a buffer
// of its own, so a busy stream costs one system call per batch rather than
// one per datagram.
#ifndef LUMATUNER_OS_VIDEO_SOCKET_H
#define LUMATUNER_OS_VIDEO_SOCKET_H

#include <cstddef>
#include <cstdint>

#include "os/os.h"

namespace lumatuner::os {

constexpr unsigned kMaxRecvBatch = 32;

struct BatchDatagram {
  uint32_t size;   // bytes stored in its buffer
  bool truncated;  // the datagram was longer than its buffer
};

// Waits up to the socket's receive time-out for a first datagram, then takes
// those already queued without waiting, up to count (at most
// kMaxRecvBatch). Datagram i lands in bufs[i], at most size bytes, and is
// described by out[i]. Returns how many were received (at least 1),
// kIoTimeout or kIoError.
int64_t recv_batch(Socket s, uint8_t *const *bufs, size_t size, unsigned count,
                   BatchDatagram *out);

}  // namespace lumatuner::os

#endif
