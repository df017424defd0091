// The host's wait for stream data: it sleeps until the receive thread has
// buffered as much as it asked for, its time-out passes, or the receiver
// can give no more. How the host and the thread meet without a lost
// wake-up is set out in receiver.h; the thread wakes the host once per
// wait, when the last slot it needs is published, never per datagram.
//
// Thread safety: one wait at a time per receiver, on the host's thread,
// which makes no other call on the receiver meanwhile; destroy and the
// device's stream stop may come from another thread while it sleeps.
// Destroy sets its flag and then waits until no wait is inside the
// receiver before it frees anything.
#include "video/receiver.h"
#include "video/waits.h"

using lumatuner::video::kDatagramSize;

namespace lumatuner::video {

namespace {

// Slots from read_pos that must be buffered: those of the block the host
// holds, then min_bytes in whole datagrams (at least one), no more than
// the ring can buffer beside that block.
uint32_t target_slots(const lumatuner_video_t *vs, uint32_t min_bytes) {
  uint32_t capacity = vs->ring_size / kDatagramSize - 1;
  uint32_t held = vs->pending_len / kDatagramSize;
  uint32_t want =
      min_bytes / kDatagramSize + (min_bytes % kDatagramSize != 0 ? 1u : 0u);
  if (want == 0) want = 1;
  if (want > capacity - held) want = capacity - held;
  return held + want;
}

// The ends of a wait other than enough data and the time-out, in both
// looks below. Relaxed: a flag missed here was set before a notify, which
// ends the sleep after it and whose mutex makes the flag visible to the
// next look.
bool ended(const lumatuner_video_t *vs) {
  return vs->stop.load(std::memory_order_relaxed);
}

bool stopped(const lumatuner_video_t *vs) {
  return vs->waits_stopped.load(std::memory_order_relaxed);
}

// Seq_cst: with destroy's store of the flag and its load of waiters, and
// the wait's increment of waiters, either the wait sees the flag or
// destroy sees the wait.
bool destroyed(const lumatuner_video_t *vs) {
  return vs->destroyed.load(std::memory_order_seq_cst);
}

int wait_for(lumatuner_video_t *vs, uint32_t min_bytes, uint32_t timeout_ms) {
  uint64_t deadline = os::monotonic_us() + uint64_t{timeout_ms} * 1000u;
  uint32_t target = target_slots(vs, min_bytes);
  for (;;) {
    if (destroyed(vs)) return LUMATUNER_WAIT_DESTROYED;
    if (buffered_slots(vs) >= target) return LUMATUNER_WAIT_READY;
    // What waits in the socket while the thread pauses counts as well.
    collect_queued(vs);
    if (buffered_slots(vs) >= target) return LUMATUNER_WAIT_READY;
    if (ended(vs)) return LUMATUNER_WAIT_FAILED;
    if (stopped(vs)) return LUMATUNER_WAIT_STOPPED;
    if (os::monotonic_us() >= deadline) return LUMATUNER_WAIT_TIMEOUT;
    // Relaxed, then the fence: see receiver.h.
    vs->wait_slots.store(target, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (buffered_slots(vs) < target && !destroyed(vs) && !ended(vs) &&
        !stopped(vs))
      vs->wakeup.wait_until(deadline);
    // Relaxed: the thread only reads it to decide whether to wake us.
    vs->wait_slots.store(0, std::memory_order_relaxed);
  }
}

}  // namespace

uint32_t wake_waiter_if_ready(lumatuner_video_t *vs) {
  // Seq_cst fence after write_pos's store, before the look at wait_slots:
  // see receiver.h.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Relaxed: the fence orders it.
  uint32_t want = vs->wait_slots.load(std::memory_order_relaxed);
  if (want == 0 || buffered_slots(vs) < want) return 0;
  // Relaxed: whoever takes the word wakes the host, once; the wakeup's
  // mutex orders the batch before the host's look.
  if (vs->wait_slots.exchange(0, std::memory_order_relaxed) == 0) return 0;
  // Relaxed: a count.
  vs->host_wakeups.fetch_add(1, std::memory_order_relaxed);
  vs->wakeup.notify();
  return want;
}

uint32_t waiter_needs(const lumatuner_video_t *vs) {
  // Relaxed: a hint for the pacing; a stale value costs one pause's length.
  uint32_t want = vs->wait_slots.load(std::memory_order_relaxed);
  if (want == 0) return 0;
  uint32_t have = buffered_slots(vs);
  return want > have ? want - have : 0;
}

void set_waits_stopped(lumatuner_video_t *vs, bool stopped) noexcept {
  // Relaxed: the notify that follows orders it (see ended()).
  vs->waits_stopped.store(stopped, std::memory_order_relaxed);
  if (stopped) vs->wakeup.notify();
}

}  // namespace lumatuner::video

extern "C" {

int lumatuner_video_wait(lumatuner_video_t *vs, uint32_t min_bytes,
                         uint32_t timeout_ms) noexcept {
  if (vs == nullptr) return LUMATUNER_WAIT_NO_RECEIVER;
  // Seq_cst: see destroyed().
  vs->waiters.fetch_add(1, std::memory_order_seq_cst);
  int r = lumatuner::video::wait_for(vs, min_bytes, timeout_ms);
  // Release: everything this wait did with the receiver happens before
  // destroy, which loads the count, frees it. The last touch of vs.
  vs->waiters.fetch_sub(1, std::memory_order_release);
  return r;
}

}  // extern "C"
