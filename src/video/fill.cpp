// Filling the ring from the socket: datagrams go straight into free slots,
// a batch per system call, and are published together by one store of
// write_pos. The receive thread fills; so does the host's take call, which
// collects what is queued when it finds nobody else receiving.
#include <cstring>

#include "os/video_socket.h"
#include "video/receiver.h"

namespace lumatuner::video {

namespace {

// Free slots after the landing slot: how many more datagrams the ring can
// buffer now.
uint32_t free_slots(const lumatuner_video_t *vs, uint32_t write_pos) {
  // Acquire: the host's reads of a released block happen before a filler
  // writes into its slots again.
  uint32_t read_pos = vs->read_pos.load(std::memory_order_acquire);
  uint32_t buffered = write_pos >= read_pos
                          ? write_pos - read_pos
                          : vs->ring_size - read_pos + write_pos;
  return (vs->ring_size - buffered) / kDatagramSize - 1;
}

uint32_t next_slot(const lumatuner_video_t *vs, uint32_t pos) {
  pos += kDatagramSize;
  return pos >= vs->ring_size ? pos - vs->ring_size : pos;
}

}  // namespace

uint32_t buffered_slots(const lumatuner_video_t *vs) {
  // Acquire: a host that goes on to read the slots counted here sees their
  // bytes. Relaxed for read_pos: only the host's calls move it, so the host
  // reads its own value; the thread only weighs the count against what a
  // waiting host asked for, and a stale read_pos there costs at most one
  // needless wake-up, after which the host looks again.
  uint32_t w = vs->write_pos.load(std::memory_order_acquire);
  uint32_t r = vs->read_pos.load(std::memory_order_relaxed);
  uint32_t bytes = w >= r ? w - r : vs->ring_size - r + w;
  return bytes / kDatagramSize;
}

Batch fill_batch(lumatuner_video_t *vs, bool may_drop) {
  // Relaxed: the filler holds the receiving flag, whose acquire ordered
  // the last filler's store of write_pos before this load.
  uint32_t write_pos = vs->write_pos.load(std::memory_order_relaxed);
  // The landing slot plus every free slot after it that leaves a landing
  // slot behind. A full ring still receives one datagram into the landing
  // slot, which is then counted and dropped.
  uint32_t room = free_slots(vs, write_pos);
  if (room == 0) {
    if (!may_drop) return {0, 0};
    room = 1;
  }
  // Relaxed: a setting, not a publication.
  uint32_t most = vs->max_batch.load(std::memory_order_relaxed);
  if (most == 0 || most > os::kMaxRecvBatch) most = os::kMaxRecvBatch;
  if (room > most) room = most;
  uint8_t *bufs[os::kMaxRecvBatch];
  uint32_t pos = write_pos;
  for (unsigned i = 0; i < room; i++) {
    bufs[i] = vs->ring + pos;
    pos = next_slot(vs, pos);
  }
  os::BatchDatagram got[os::kMaxRecvBatch];
  int64_t n = os::recv_batch(vs->sock, bufs, kDatagramSize, room, got, false);
  if (n < 0) return {n, room};
  // Relaxed: a running total for the thread's pacing, nothing more.
  vs->received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  // Datagrams of the wrong length leave their slot free; a good one behind
  // such a slot moves down so that the stored slots stay consecutive.
  unsigned kept = 0;
  for (int64_t i = 0; i < n; i++) {
    if (got[i].size != kDatagramSize || got[i].truncated) continue;
    if (bufs[kept] != bufs[i]) std::memcpy(bufs[kept], bufs[i], kDatagramSize);
    kept++;
  }
  if (kept == 0) return {n, room};
  vs->stats.datagrams(bufs, kept);
  if (room == 1 && free_slots(vs, write_pos) == 0) {
    bump(vs->stats.drop_count);
    return {n, room};
  }
  for (unsigned i = 0; i < kept; i++) write_pos = next_slot(vs, write_pos);
  // Release: the slots' bytes are visible to a host that loads write_pos.
  vs->write_pos.store(write_pos, std::memory_order_release);
  return {n, room};
}

}  // namespace lumatuner::video
