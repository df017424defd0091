// The host's side of the ring: handing out blocks of whole datagrams by
// pointer, releasing them on the next call, and flushing.
#include "video/receiver.h"

using lumatuner::video::kDatagramSize;

namespace lumatuner::video {

// Takes what waits in the socket into the free slots of the ring, unless
// the thread is receiving or has ended. A host that polls thus gets every
// datagram that came before its call, however long the thread sleeps; the
// thread, which wakes for a stop or a socket failure, is left to drop
// datagrams that find the ring full. True when the socket was left empty.
bool collect_queued(lumatuner_video_t *vs) {
  // Relaxed: settings and the stop flag; a late view costs one call's
  // collection at most.
  if (!vs->host_receives.load(std::memory_order_relaxed) ||
      vs->stop.load(std::memory_order_relaxed))
    return false;
  // Acquire and release: as in the thread, each fill happens before the
  // next one.
  if (vs->receiving.exchange(true, std::memory_order_acquire)) return false;
  bool drained = false;
  for (unsigned i = 0; i < lumatuner::video::kHostBatches; i++) {
    lumatuner::video::Batch b = lumatuner::video::fill_batch(vs, false);
    // A failed socket ends the thread, whoever meets the failure first:
    // the thread finds the flag after its pause. Relaxed, as in the thread.
    if (b.taken == lumatuner::os::kIoError)
      vs->stop.store(true, std::memory_order_relaxed);
    if (b.taken <= 0 || b.taken < b.room) {
      drained = b.taken == lumatuner::os::kIoTimeout ||
                (b.taken > 0 && b.taken < b.room);
      break;
    }
  }
  vs->receiving.store(false, std::memory_order_release);
  return drained;
}

}  // namespace lumatuner::video

extern "C" {

uint8_t *lumatuner_video_recv(lumatuner_video_t *vs, uint32_t max_size,
                              uint32_t *actual_size) noexcept {
  uint32_t unused;
  if (actual_size == nullptr) actual_size = &unused;
  *actual_size = 0;
  if (vs == nullptr) return nullptr;
  // Relaxed: only the host's calls write read_pos.
  uint32_t read_pos = vs->read_pos.load(std::memory_order_relaxed);
  if (vs->pending_len > 0) {
    read_pos += vs->pending_len;
    if (read_pos >= vs->ring_size) read_pos -= vs->ring_size;
    // Release: the host has finished with the block before anyone may
    // receive into its slots.
    vs->read_pos.store(read_pos, std::memory_order_release);
    vs->pending_len = 0;
  }
  // A host takes blocks until a call hands out none: the call right after
  // one that emptied the socket and handed out what it took does not look
  // at the socket again, microseconds later, for nothing. A call that comes
  // later (the host's next round) looks.
  uint64_t now = lumatuner::os::monotonic_us();
  bool fresh = vs->collected_before &&
               now - vs->collected_at_us < lumatuner::video::kFreshCollectUs;
  vs->collected_before = false;
  bool drained = !fresh && lumatuner::video::collect_queued(vs);
  if (drained) vs->collected_at_us = now;
  // Acquire: the bytes of every slot published up to h are visible.
  uint32_t h = vs->write_pos.load(std::memory_order_acquire);
  if (h == read_pos) return nullptr;
  uint32_t n = max_size / kDatagramSize * kDatagramSize;
  if (n == 0) return nullptr;
  vs->collected_before = drained;
  uint32_t available = h > read_pos ? h - read_pos : vs->ring_size - read_pos;
  if (n > available) n = available;
  vs->pending_len = n;
  *actual_size = n;
  return vs->ring + read_pos;
}

void lumatuner_video_flush(lumatuner_video_t *vs) noexcept {
  if (vs == nullptr) return;
  // With the receiving flag held, no batch is between being counted and
  // being published: what is dropped is exactly what the statistics held,
  // and whatever comes after is both counted and kept. A filler holds the
  // flag only while it takes what is queued. Acquire and release, as in
  // the fillers.
  while (vs->receiving.exchange(true, std::memory_order_acquire))
    lumatuner::os::pause_us(lumatuner::video::kBusyPauseUs);
  // Relaxed: the flag's acquire ordered the last filler's store before it.
  uint32_t h = vs->write_pos.load(std::memory_order_relaxed);
  // Release: dropping everything published so far is a release of all of
  // it to the fillers.
  vs->read_pos.store(h, std::memory_order_release);
  vs->pending_len = 0;
  vs->collected_before = false;
  vs->stats.reset();
  vs->receiving.store(false, std::memory_order_release);
}

}  // extern "C"
