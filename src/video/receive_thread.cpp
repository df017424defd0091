// The receive thread: datagrams go straight from the socket into free slots
// of the ring, a batch per system call, and are published together by one
// store of write_pos.
#include <cstring>

#include "os/video_socket.h"
#include "video/receiver.h"

namespace lumatuner::video {

namespace {

// Slots the next batch may fill: the landing slot plus every free slot
// after it that leaves a landing slot behind. A full ring still receives
// one datagram into the landing slot, which is then counted and dropped.
unsigned batch_room(const lumatuner_video_t *vs, uint32_t write_pos) {
  // Acquire: the host's reads of a released block happen before this
  // thread writes into its slots again.
  uint32_t read_pos = vs->read_pos.load(std::memory_order_acquire);
  uint32_t buffered = write_pos >= read_pos
                          ? write_pos - read_pos
                          : vs->ring_size - read_pos + write_pos;
  uint32_t free_slots = (vs->ring_size - buffered) / kDatagramSize - 1;
  if (free_slots == 0) return 1;
  return free_slots < os::kMaxRecvBatch ? free_slots : os::kMaxRecvBatch;
}

uint32_t next_slot(const lumatuner_video_t *vs, uint32_t pos) {
  pos += kDatagramSize;
  return pos >= vs->ring_size ? pos - vs->ring_size : pos;
}

// Takes one batch into the ring. False when the socket failed.
bool receive_batch(lumatuner_video_t *vs) {
  // Relaxed: this thread is the only writer of write_pos.
  uint32_t write_pos = vs->write_pos.load(std::memory_order_relaxed);
  unsigned room = batch_room(vs, write_pos);
  uint8_t *bufs[os::kMaxRecvBatch];
  uint32_t pos = write_pos;
  for (unsigned i = 0; i < room; i++) {
    bufs[i] = vs->ring + pos;
    pos = next_slot(vs, pos);
  }
  os::BatchDatagram got[os::kMaxRecvBatch];
  int64_t n = os::recv_batch(vs->sock, bufs, kDatagramSize, room, got);
  if (n == os::kIoTimeout) return true;
  if (n < 0) return false;
  // Datagrams of the wrong length leave their slot free; a good one behind
  // such a slot moves down so that the stored slots stay consecutive.
  unsigned kept = 0;
  for (int64_t i = 0; i < n; i++) {
    if (got[i].size != kDatagramSize || got[i].truncated) continue;
    if (bufs[kept] != bufs[i]) std::memcpy(bufs[kept], bufs[i], kDatagramSize);
    vs->stats.datagram(bufs[kept]);
    kept++;
  }
  if (kept == 0) return true;
  if (room == 1) {
    uint32_t next = next_slot(vs, write_pos);
    // Acquire, as in batch_room: the host may have released a block since.
    if (next == vs->read_pos.load(std::memory_order_acquire)) {
      bump(vs->stats.drop_count);
      return true;
    }
  }
  for (unsigned i = 0; i < kept; i++) write_pos = next_slot(vs, write_pos);
  // Release: the slots' bytes are visible to a host that loads write_pos.
  vs->write_pos.store(write_pos, std::memory_order_release);
  return true;
}

}  // namespace

void receive_thread(void *arg) {
  auto *vs = static_cast<lumatuner_video_t *>(arg);
  // Relaxed: the flag only asks the loop to end; join orders the rest.
  while (!vs->stop.load(std::memory_order_relaxed)) {
    if (!receive_batch(vs)) {
      vs->stop.store(true, std::memory_order_relaxed);
      return;
    }
  }
}

}  // namespace lumatuner::video
