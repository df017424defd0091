// The receive thread: datagrams go straight from the socket into free slots
// of the ring, a batch per system call, and are published together by one
// store of write_pos.
//
// A stream at its real rate (a few thousand datagrams a second) would wake
// the thread for nearly every datagram, and the wake-up, not the copy, is
// what a datagram costs. So when a batch comes back with room to spare the
// socket is drained, and the thread sleeps for about the time in which a
// few datagrams arrive (at most kMaxPauseUs) before it receives again; the
// next call then takes all of them at once. A full batch means more is
// queued: the thread goes straight on. Streams slower than one datagram per
// pause gain nothing from it and the thread blocks in the receive as
// before. A pause never lets more than gather_limit datagrams queue, so the
// socket buffer cannot overflow while the thread sleeps.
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
  // Relaxed: a setting, not a publication.
  uint32_t most = vs->max_batch.load(std::memory_order_relaxed);
  if (most == 0 || most > os::kMaxRecvBatch) most = os::kMaxRecvBatch;
  return free_slots < most ? free_slots : most;
}

uint32_t next_slot(const lumatuner_video_t *vs, uint32_t pos) {
  pos += kDatagramSize;
  return pos >= vs->ring_size ? pos - vs->ring_size : pos;
}

struct Batch {
  int64_t taken;  // datagrams taken from the socket, kIoTimeout or kIoError
  unsigned room;  // most it could have taken
};

// Takes one batch into the ring.
Batch receive_batch(lumatuner_video_t *vs) {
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
  if (n < 0) return {n, room};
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
  if (room == 1) {
    uint32_t next = next_slot(vs, write_pos);
    // Acquire, as in batch_room: the host may have released a block since.
    if (next == vs->read_pos.load(std::memory_order_acquire)) {
      bump(vs->stats.drop_count);
      return {n, room};
    }
  }
  for (unsigned i = 0; i < kept; i++) write_pos = next_slot(vs, write_pos);
  // Release: the slots' bytes are visible to a host that loads write_pos.
  vs->write_pos.store(write_pos, std::memory_order_release);
  return {n, room};
}

// How long to sleep after a batch with room to spare, given that taken
// datagrams came in the elapsed_us since the last such batch: long enough
// for a few more to gather, never more than gather_limit of them or than
// max_pause_us, and 0 when fewer than one would arrive meanwhile.
uint32_t pause_for(const lumatuner_video_t *vs, uint64_t elapsed_us,
                   uint32_t taken) {
  // Relaxed: settings, not publications.
  uint64_t most = vs->max_pause_us.load(std::memory_order_relaxed);
  uint64_t gather = vs->gather_limit.load(std::memory_order_relaxed);
  if (most > static_cast<uint64_t>(kSocketTimeoutMs) * 1000)
    most = static_cast<uint64_t>(kSocketTimeoutMs) * 1000;
  if (taken == 0 || most * taken < elapsed_us) return 0;
  uint64_t filling = elapsed_us * gather / taken;
  return static_cast<uint32_t>(filling < most ? filling : most);
}

}  // namespace

void receive_thread(void *arg) {
  auto *vs = static_cast<lumatuner_video_t *>(arg);
  // Datagrams taken since the last batch with room to spare, and when
  // that was: the stream's rate, measured over one pause and what follows.
  uint64_t since = os::monotonic_us();
  uint32_t taken = 0;
  // Relaxed: the flag only asks the loop to end; join orders the rest.
  while (!vs->stop.load(std::memory_order_relaxed)) {
    Batch b = receive_batch(vs);
    if (b.taken == os::kIoTimeout) {
      since = os::monotonic_us();
      taken = 0;
      continue;
    }
    if (b.taken < 0) {
      vs->stop.store(true, std::memory_order_relaxed);
      return;
    }
    taken += static_cast<uint32_t>(b.taken);
    if (b.taken == b.room) continue;
    uint64_t now = os::monotonic_us();
    uint32_t pause = pause_for(vs, now - since, taken);
    since = now;
    taken = 0;
    if (pause > 0) os::pause_us(pause);
  }
}

}  // namespace lumatuner::video
