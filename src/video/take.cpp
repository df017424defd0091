// The host's side of the ring: handing out blocks of whole datagrams by
// pointer, releasing them on the next call, and flushing.
#include "video/receiver.h"

using lumatuner::video::kDatagramSize;

extern "C" {

uint8_t *lumatuner_video_recv(lumatuner_video_t *vs, uint32_t max_size,
                              uint32_t *actual_size) noexcept {
  uint32_t unused;
  if (actual_size == nullptr) actual_size = &unused;
  *actual_size = 0;
  if (vs == nullptr) return nullptr;
  // Acquire: the bytes of every slot published up to h are visible.
  uint32_t h = vs->write_pos.load(std::memory_order_acquire);
  // Relaxed: only the host's calls write read_pos.
  uint32_t read_pos = vs->read_pos.load(std::memory_order_relaxed);
  if (vs->pending_len > 0) {
    read_pos += vs->pending_len;
    if (read_pos >= vs->ring_size) read_pos -= vs->ring_size;
    // Release: the host has finished with the block before the thread may
    // receive into its slots.
    vs->read_pos.store(read_pos, std::memory_order_release);
    vs->pending_len = 0;
  }
  if (h == read_pos) return nullptr;
  uint32_t n = max_size / kDatagramSize * kDatagramSize;
  if (n == 0) return nullptr;
  uint32_t available = h > read_pos ? h - read_pos : vs->ring_size - read_pos;
  if (n > available) n = available;
  vs->pending_len = n;
  *actual_size = n;
  return vs->ring + read_pos;
}

void lumatuner_video_flush(lumatuner_video_t *vs) noexcept {
  if (vs == nullptr) return;
  // Acquire/release as in recv: dropping everything published so far is a
  // release of all of it.
  uint32_t h = vs->write_pos.load(std::memory_order_acquire);
  vs->read_pos.store(h, std::memory_order_release);
  vs->pending_len = 0;
  vs->stats.reset();
}

}  // extern "C"
