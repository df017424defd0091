// The video receiver: one UDP socket, one receive thread and one ring of
// whole 1316-byte slots that are filled from the socket and read by the
// host without copying.
//
// Thread safety: a single-producer, single-consumer ring without a mutex.
// The producer is whoever holds the receiving flag: the receive thread, or
// the host's take call, which collects what is queued when the thread is
// not receiving (taking the flag with an acquire exchange, giving it back
// with a release store, so that each filler sees the last one's write_pos,
// slots and statistics). Nobody holds the flag while waiting for the
// socket, only while taking what is queued, so the host's flush takes it
// too, briefly, and drops exactly what was counted before it. The filler
// alone writes write_pos, and the holder of the flag the statistics; the
// host's calls (one at a time) alone write read_pos and pending_len. A datagram
// is published by a release store of write_pos after its slot is filled, and
// the host's acquire load of write_pos makes the slot's bytes visible; a block
// is given back by a release store of read_pos once the host is done with it,
// and a filler's acquire load of read_pos orders its next write into that slot
// after the host's reads. The slot at write_pos (the landing slot) is never
// part of the buffered data, so the block that the host holds is never written.
//
// At stream rates the thread lets datagrams gather in the socket between
// batches (see receive_thread.cpp); the pacing settings are fixed before
// the thread starts, apart from tests that change them to reach long
// pauses and the one-datagram batches of platforms without recvmmsg, and
// benchmarks that compare the forms of pacing.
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
// Longest pause between batches. A host that takes blocks collects what
// is queued itself, so the pause delays only datagrams that no host call
// asks for meanwhile.
constexpr uint32_t kMaxPauseUs = 10000;
// Pause of the thread when it finds the host's take call receiving, which
// takes a few microseconds.
constexpr uint32_t kBusyPauseUs = 200;
// Batches one take call collects at most, so that the call stays short.
constexpr unsigned kHostBatches = 4;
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
  std::atomic<bool> host_receives{true};
  // Set while someone receives into the ring (see above).
  std::atomic<bool> receiving{false};
  // Datagrams of any length taken from the socket since creation, by either
  // filler: the stream's rate for the thread's pacing. Relaxed: a count.
  std::atomic<uint64_t> received{0};
};

namespace lumatuner::video {

// Ring size for a requested buffer size: whole datagrams plus the landing
// slot; 0 when the request is below one datagram or the sum would not fit
// in 32 bits.
uint32_t ring_size_for(uint32_t buffer_size);

// Body of the receive thread; arg is the receiver.
void receive_thread(void *arg);

struct Batch {
  int64_t taken;  // datagrams taken from the socket, kIoTimeout or kIoError
  uint32_t room;  // most it could have taken
};

// Receives one batch of what is queued into the ring, without waiting; the
// caller holds the receiving flag. may_drop: with the ring full, receive
// one datagram into the landing slot and count it dropped; otherwise a
// full ring receives nothing ({0, 0}).
Batch fill_batch(lumatuner_video_t *vs, bool may_drop);

}  // namespace lumatuner::video

#endif
