// The video receiver: one UDP socket, one receive thread and one ring of
// whole 1316-byte slots that the thread fills and the host reads without
// copying.
//
// Thread safety: a single-producer, single-consumer ring without a mutex.
// The receive thread alone writes write_pos and the statistics; the host's
// calls (one at a time) alone write read_pos and pending_len. A datagram is
// published by a release store of write_pos after its slot is filled, and
// the host's acquire load of write_pos makes the slot's bytes visible; a
// block is given back by a release store of read_pos once the host is done
// with it, and the thread's acquire load of read_pos orders its next write
// into that slot after the host's reads. The slot at write_pos (the landing
// slot) is never part of the buffered data, so the block that the host
// holds is never written by the thread.
//
// At stream rates the thread lets datagrams gather in the socket between
// batches (see receive_thread.cpp); the pause bounds are fixed before the
// thread starts, apart from tests that change them to reach long pauses
// and the one-datagram batches of platforms without recvmmsg.
#ifndef LUMATUNER_VIDEO_RECEIVER_H
#define LUMATUNER_VIDEO_RECEIVER_H

#include <atomic>
#include <cstdint>

#include "lumatuner.h"
#include "os/os.h"
#include "os/video_socket.h"
#include "video/stream_stats.h"

namespace lumatuner::video {

constexpr int32_t kRecvBufferBytes = 1048576;
constexpr int32_t kSocketTimeoutMs = 1000;
constexpr int kRandomPortAttempts = 8;
// Longest pause between batches: what a stream's datagrams may wait in the
// socket before they reach the ring.
constexpr uint32_t kMaxPauseUs = 1000;
// Buffer bytes one queued datagram may cost the kernel: the datagram, its
// bookkeeping, and with some network drivers a whole page.
constexpr uint32_t kQueuedDatagramCost = 4096;

// gather_limit for a socket whose receive buffer holds buffer_bytes (0:
// unknown, taken as the size the receiver asks for).
uint32_t gather_limit_for(uint32_t buffer_bytes);

}  // namespace lumatuner::video

struct lumatuner_video_t {
  uint8_t *ring = nullptr;
  uint32_t ring_size = 0;  // whole slots, the landing slot included
  std::atomic<uint32_t> write_pos{0};
  std::atomic<uint32_t> read_pos{0};
  uint32_t pending_len = 0;  // block handed out by the last recv
  std::atomic<bool> stop{false};
  lumatuner::os::Thread thread;
  lumatuner::os::Socket sock = lumatuner::os::kInvalidSocket;
  lumatuner_debug_t *dbg = nullptr;  // borrowed
  lumatuner::video::StreamStats stats;
  // How the thread paces itself. Relaxed atomics, read by the thread at
  // each batch: nothing is published through them.
  // Datagrams one pause may let gather: a small part of what the socket's
  // receive buffer holds, so that nothing overflows while the thread sleeps.
  std::atomic<uint32_t> gather_limit{1};
  std::atomic<uint32_t> max_pause_us{lumatuner::video::kMaxPauseUs};
  std::atomic<uint32_t> max_batch{lumatuner::os::kMaxRecvBatch};
};

namespace lumatuner::video {

// Ring size for a requested buffer size: whole datagrams plus the landing
// slot; 0 when the request is below one datagram or the sum would not fit
// in 32 bits.
uint32_t ring_size_for(uint32_t buffer_size);

// Body of the receive thread; arg is the receiver.
void receive_thread(void *arg);

}  // namespace lumatuner::video

#endif
