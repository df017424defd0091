// What the video receiver asks of the platform beyond plain sockets: a
// batched datagram receive, so that a busy stream costs one system call per
// batch rather than one per datagram; the receive buffer that the kernel
// really granted; and a monotonic clock and short pause, with which the
// receive thread lets datagrams gather between batches at stream rates.
#ifndef LUMATUNER_OS_VIDEO_SOCKET_H
#define LUMATUNER_OS_VIDEO_SOCKET_H

#include <cstddef>
#include <cstdint>

#include "os/os.h"

namespace lumatuner::os {

// Most datagrams that one recv_batch call takes: a batch where the
// platform has recvmmsg, one datagram per call elsewhere.
#if defined(__linux__)
constexpr unsigned kMaxRecvBatch = 32;
#else
constexpr unsigned kMaxRecvBatch = 1;
#endif

struct BatchDatagram {
  uint32_t size;   // bytes stored in its buffer
  bool truncated;  // the datagram was longer than its buffer
};

// With wait, waits up to the socket's receive time-out for a first
// datagram; without, takes only what is queued already. Then takes those
// already queued without waiting, up to count (at most kMaxRecvBatch).
// Datagram i lands in bufs[i], at most size bytes, and is described by
// out[i]. Returns how many were received (at least 1), kIoTimeout (nothing
// came, or without wait nothing was queued) or kIoError.
int64_t recv_batch(Socket s, uint8_t *const *bufs, size_t size, unsigned count,
                   BatchDatagram *out, bool wait = true);

// The portable form of recv_batch: one datagram per call, whatever count
// says. recv_batch is this on platforms without recvmmsg.
int64_t recv_one(Socket s, uint8_t *const *bufs, size_t size, unsigned count,
                 BatchDatagram *out, bool wait = true);

// Bytes of queued datagrams the kernel lets the socket hold, as it reports
// them (Linux reports twice the size asked for, the other half being its
// bookkeeping); 0 when it will not say.
uint32_t recv_buffer_bytes(Socket s);

// Microseconds of a clock that never steps; only differences mean anything.
uint64_t monotonic_us();

// Sleeps for us microseconds. A signal that interrupts the sleep does not
// lengthen it: the sleep goes on only for what is left.
void pause_us(uint32_t us);

}  // namespace lumatuner::os

#endif
