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
//
// A host may sleep in the wait (wait.cpp) until enough is buffered: it
// posts how many slots it needs in wait_slots and sleeps on wakeup; the
// thread, after publishing a batch, wakes it once that many are there.
// Each side stores its own word (wait_slots, write_pos) and then, after a
// sequentially consistent fence, loads the other's, so that at least one
// of them sees both: the host does not sleep past a batch that was
// enough, or the thread wakes it. The wait's other ends (a destroy, a
// stop, the thread's end) set their flag, then notify: the wakeup keeps a
// notify that comes before the host sleeps.
#ifndef LUMATUNER_VIDEO_RECEIVER_H
#define LUMATUNER_VIDEO_RECEIVER_H

#include <atomic>
#include <cstdint>

#include "lumatuner.h"
#include "os/os.h"
#include "os/video_socket.h"
#include "os/wakeup.h"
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
// How long after a take call emptied the socket the next one leaves it
// alone: long enough for the calls of one round of a host's, far shorter
// than the time between its rounds.
constexpr uint64_t kFreshCollectUs = 100;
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
  // The last recv emptied the socket, at collected_at_us, and handed out a
  // block (take.cpp).
  bool collected_before = false;
  uint64_t collected_at_us = 0;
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
  // The host's wait: slots from read_pos that it waits to see buffered (its
  // held block included), 0 when nobody waits; and whether it sleeps only
  // until they are due, to collect them itself (wait.cpp).
  std::atomic<uint32_t> wait_slots{0};
  std::atomic<bool> wait_timed{false};
  // The stream's datagram gap in nanoseconds as the thread last measured
  // it, 0 while unknown or after a receive time-out of silence. Relaxed: a
  // hint for the wait.
  std::atomic<uint32_t> gap_ns{0};
  // Set by the device's stream stop, cleared by its start.
  std::atomic<bool> waits_stopped{false};
  // Set by destroy before it waits for every wait to have left.
  std::atomic<bool> destroyed{false};
  // Waits in progress: destroy frees nothing while one is.
  std::atomic<uint32_t> waiters{0};
  // Times the thread woke a waiting host, for tests and benchmarks.
  // Relaxed: a count.
  std::atomic<uint64_t> host_wakeups{0};
  lumatuner::os::Wakeup wakeup;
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

// Whole slots buffered from read_pos up to write_pos, the block that the
// host holds included. Loads write_pos with acquire order.
uint32_t buffered_slots(const lumatuner_video_t *vs);

// The host's take call's collection of what waits in the socket (take.cpp),
// which the wait runs too. True when it left the socket empty.
bool collect_queued(lumatuner_video_t *vs);

// For the receive thread, after it has published a batch: wakes a host
// that waits for no more slots than are buffered now, once. Returns the
// slots that host waited for, 0 when it woke none.
uint32_t wake_waiter_if_ready(lumatuner_video_t *vs);

// Slots that a waiting host still waits for, 0 when none waits or when
// it collects them itself. Receive thread, for its pacing.
uint32_t waiter_needs(const lumatuner_video_t *vs);

// Whether a host sleeps in the wait until its slots are due, to collect
// them itself. Receive thread, for its pacing.
bool waiter_collects(const lumatuner_video_t *vs);

}  // namespace lumatuner::video

#endif
