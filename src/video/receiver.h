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
#ifndef LUMATUNER_VIDEO_RECEIVER_H
#define LUMATUNER_VIDEO_RECEIVER_H

#include <atomic>
#include <cstdint>

#include "lumatuner.h"
#include "os/os.h"
#include "video/stream_stats.h"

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
};

namespace lumatuner::video {

constexpr int32_t kRecvBufferBytes = 1048576;
constexpr int32_t kSocketTimeoutMs = 1000;
constexpr int kRandomPortAttempts = 8;

// Ring size for a requested buffer size: whole datagrams plus the landing
// slot; 0 when the request is below one datagram or the sum would not fit
// in 32 bits.
uint32_t ring_size_for(uint32_t buffer_size);

// Body of the receive thread; arg is the receiver.
void receive_thread(void *arg);

}  // namespace lumatuner::video

#endif
