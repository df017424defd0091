// The host's wait for stream data: it sleeps until as much as it asked for
// is buffered, its time-out passes, or the receiver can give no more. How
// the host and the thread meet without a lost wake-up is set out in
// receiver.h; the thread wakes the host once per wait, when the last slot
// it needs is published, never per datagram. Once the thread knows the
// stream's pace, the host rather sleeps until its slots are due and takes
// them from the socket itself: one wake-up per wait instead of two.
//
// Thread safety: one wait at a time per receiver, on the host's thread,
// which makes no other call on the receiver meanwhile; destroy and the
// device's stream stop may come from another thread while it sleeps.
// Destroy sets its flag and then waits until no wait is inside the
// receiver before it frees anything.
#include <cstdint>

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
  // While the thread knows the stream's gap, the host sleeps until the
  // slots it waits for are due and collects them itself, which spares the
  // thread its wake-up. A timed look that finds nothing new (the stream
  // may have stopped) ends that for this wait: the thread's wake-up is
  // left. have_before is what was buffered when a timed sleep began.
  constexpr uint32_t kNotTimed = UINT32_MAX;
  bool timed = true;
  uint32_t have_before = kNotTimed;
  for (;;) {
    if (destroyed(vs)) return LUMATUNER_WAIT_DESTROYED;
    if (buffered_slots(vs) >= target) return LUMATUNER_WAIT_READY;
    // What waits in the socket while the thread pauses counts as well.
    collect_queued(vs);
    uint32_t have = buffered_slots(vs);
    if (have >= target) return LUMATUNER_WAIT_READY;
    if (have == have_before) timed = false;
    if (ended(vs)) return LUMATUNER_WAIT_FAILED;
    if (stopped(vs)) return LUMATUNER_WAIT_STOPPED;
    uint64_t now = os::monotonic_us();
    if (now >= deadline) return LUMATUNER_WAIT_TIMEOUT;
    uint64_t wake_at = deadline;
    have_before = kNotTimed;
    // Relaxed: a hint; a stale gap costs a look too early or too late.
    uint32_t gap_ns = timed ? vs->gap_ns.load(std::memory_order_relaxed) : 0;
    if (gap_ns > 0) {
      // Half a gap more, so that the last slot is in.
      uint64_t due = now + (uint64_t{target - have} * 2 + 1) * gap_ns / 2000;
      if (due < wake_at) {
        wake_at = due;
        have_before = have;
      }
    }
    // Relaxed, then the fence: see receiver.h.
    vs->wait_timed.store(have_before != kNotTimed, std::memory_order_relaxed);
    vs->wait_slots.store(target, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (buffered_slots(vs) < target && !destroyed(vs) && !ended(vs) &&
        !stopped(vs))
      vs->wakeup.wait_until(wake_at);
    // Relaxed: the thread only reads them to decide whether to wake us and
    // how to pace itself.
    vs->wait_slots.store(0, std::memory_order_relaxed);
    vs->wait_timed.store(false, std::memory_order_relaxed);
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
  // Relaxed: hints for the pacing; a stale value costs one pause's length.
  if (vs->wait_timed.load(std::memory_order_relaxed)) return 0;
  uint32_t want = vs->wait_slots.load(std::memory_order_relaxed);
  if (want == 0) return 0;
  uint32_t have = buffered_slots(vs);
  return want > have ? want - have : 0;
}

bool waiter_collects(const lumatuner_video_t *vs) {
  // Relaxed: a hint for the pacing (see waiter_needs).
  return vs->wait_timed.load(std::memory_order_relaxed);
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
