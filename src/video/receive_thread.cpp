// The receive thread and its pacing.
//
// A stream at its real rate (a few thousand datagrams a second) would wake
// the thread for nearly every datagram, and the wake-up, not the copy, is
// what a datagram costs. So when a batch comes back with room to spare the
// socket is drained, and the thread sleeps while more datagrams gather; the
// next call takes all of them at once, and a host's take call in between
// collects them itself (see take.cpp). A full batch means more is queued:
// the thread goes straight on. A pause lasts at most max_pause_us (up to
// the receive time-out for a host that collects or waits, below) and never
// lets more than gather_limit datagrams queue at the stream's rate, so the
// socket buffer cannot overflow while nobody receives. Streams slower than
// one datagram per pause gain nothing from it: the thread blocks in the
// receive as before.
//
// The stream's rate is measured from one pause decision to the next, over
// every datagram that either filler took meanwhile. That stretch always
// holds a pause or a wait for the socket that ended with a datagram, so it
// is about one datagram gap long at least: the rate is never read off the
// few microseconds between a wait's end and the batch after it, which
// would make a pause shorter than the gap and the thread wake twice per
// datagram. A stretch may hold a silence, though (the stream started or
// came back within it), which makes the stream look slower than it is and
// a pause too long for the socket buffer; so the faster of the last two
// stretches sets the pause, and the first decision of the thread, with
// only one stretch behind it, pauses no longer than max_pause_us even for
// a waiting host.
//
// A pause during which a host took datagrams means that the host collects
// for itself: the thread pauses again, even when it finds the socket
// empty, instead of waking for the next datagram, and for as long as the
// socket buffer allows (gather_limit), since it is there only for when the
// host stops. With a host asleep in the wait, a pause lasts until about
// when the slots it waits for are due, up to the receive time-out, and so
// does the pause after the batch that woke it, since the host comes back
// for as many: each of its wake-ups takes about one of the thread's. Once
// the thread has measured the stream's gap (gap_ns), the waiting host
// sleeps until its slots are due and collects them itself, and the thread
// paces as for a host that collects.
#include <cstdint>

#include "os/video_socket.h"
#include "video/receiver.h"

namespace lumatuner::video {

namespace {

// How long to sleep after a batch with room to spare, given that taken
// datagrams came in the elapsed_us since the last pause decision: long
// enough for more to gather, never more than gather_limit of them, than
// the needs slots a waiting host still waits for (and half a gap, so that
// the last of them is there), or than max_pause_us; 0 when fewer than one
// would arrive meanwhile. A host that waits, or collects for itself, wants
// nothing of the thread before then, so the receive time-out takes the
// place of max_pause_us once two stretches confirm the rate.
uint32_t pause_for(const lumatuner_video_t *vs, uint64_t elapsed_us,
                   uint64_t taken, uint32_t needs, bool host_collects,
                   bool confirmed) {
  // Relaxed: settings, not publications.
  uint64_t most = vs->max_pause_us.load(std::memory_order_relaxed);
  uint64_t gather = vs->gather_limit.load(std::memory_order_relaxed);
  const uint64_t longest = static_cast<uint64_t>(kSocketTimeoutMs) * 1000;
  if (confirmed && (needs > 0 || host_collects)) most = longest;
  // Half slots, so that a waiting host's last slot gets half a gap more.
  uint64_t halves = 2 * gather;
  if (needs > 0 && 2 * uint64_t{needs} + 1 < halves)
    halves = 2 * uint64_t{needs} + 1;
  if (most > longest) most = longest;
  if (taken == 0 || most * taken < elapsed_us) return 0;
  uint64_t filling = elapsed_us * halves / (2 * taken);
  return static_cast<uint32_t>(filling < most ? filling : most);
}

// Nanoseconds between datagrams when taken of them came in elapsed_us.
uint32_t gap_ns_of(uint64_t elapsed_us, uint64_t taken) {
  uint64_t ns = elapsed_us * 1000 / taken;
  return ns < UINT32_MAX ? static_cast<uint32_t>(ns) : UINT32_MAX;
}

// The thread ends on a socket failure: a waiting host learns of it at once.
void end_thread(lumatuner_video_t *vs) {
  // Relaxed: the notify orders it before the host's look (see wait.cpp).
  vs->stop.store(true, std::memory_order_relaxed);
  vs->wakeup.notify();
}

}  // namespace

void receive_thread(void *arg) {
  auto *vs = static_cast<lumatuner_video_t *>(arg);
  // When the last pause decision was made, and the datagrams received by
  // then, by this thread and the host: the stream's rate is measured from
  // there (see above).
  uint64_t since = os::monotonic_us();
  // Relaxed: a count (see received).
  uint64_t seen = vs->received.load(std::memory_order_relaxed);
  // The stretch before the current one; none yet while taken_before is 0.
  uint64_t elapsed_before = 0, taken_before = 0;
  // Whether the thread comes from a pause, and the count when it began.
  bool paused = false;
  uint64_t at_pause = seen;
  // Slots that a host woken since the last decision waited for: it takes
  // what is there and most likely comes back for as many.
  uint32_t woke_for = 0;
  // Relaxed: the flag only asks the loop to end; join orders the rest.
  while (!vs->stop.load(std::memory_order_relaxed)) {
    // Acquire: the host's last fill (write_pos, slots, statistics) happens
    // before this one.
    if (vs->receiving.exchange(true, std::memory_order_acquire)) {
      os::pause_us(kBusyPauseUs);
      continue;
    }
    // Relaxed: a count (see received).
    uint64_t before_fill = vs->received.load(std::memory_order_relaxed);
    Batch b = fill_batch(vs, true);
    // Release: this fill happens before the host's next one.
    vs->receiving.store(false, std::memory_order_release);
    if (b.taken > 0) {
      uint32_t woke = wake_waiter_if_ready(vs);
      if (woke > 0) woke_for = woke;
    }
    if (b.taken < 0 && b.taken != os::kIoTimeout) {
      end_thread(vs);
      return;
    }
    if (b.taken > 0 && b.taken == b.room) {
      paused = false;
      continue;
    }
    // Relaxed: a count (see received).
    uint64_t total = vs->received.load(std::memory_order_relaxed);
    bool host_collects = paused && before_fill != at_pause;
    if (b.taken == os::kIoTimeout && !host_collects) {
      // Nothing queued: wait for the socket without the flag, so that the
      // host may take or flush meanwhile; a stop is seen within the wait.
      // The rate's stretch goes on across it.
      bool ready = false;
      int r = os::wait_readable(&vs->sock, 1, &ready, kSocketTimeoutMs);
      if (r < 0) {
        end_thread(vs);
        return;
      }
      // A whole time-out of silence: the gap is not known any more.
      // Relaxed: a hint (see gap_ns).
      if (r == 0) vs->gap_ns.store(0, std::memory_order_relaxed);
      paused = false;
      continue;
    }
    uint64_t now = os::monotonic_us();
    uint64_t elapsed = now - since, taken = total - seen;
    uint32_t needs = waiter_needs(vs);
    if (needs == 0 && !waiter_collects(vs)) needs = woke_for;
    woke_for = 0;
    host_collects = host_collects || waiter_collects(vs);
    bool faster_before = taken_before * elapsed > taken * elapsed_before;
    uint32_t pause = faster_before ? pause_for(vs, elapsed_before, taken_before,
                                               needs, host_collects, true)
                                   : pause_for(vs, elapsed, taken, needs,
                                               host_collects, taken_before > 0);
    // Relaxed: a hint for the wait (see gap_ns).
    if (taken_before > 0)
      vs->gap_ns.store(gap_ns_of(faster_before ? elapsed_before : elapsed,
                                 faster_before ? taken_before : taken),
                       std::memory_order_relaxed);
    elapsed_before = elapsed;
    taken_before = taken;
    since = now;
    seen = total;
    paused = pause > 0;
    at_pause = total;
    if (pause > 0) os::pause_us(pause);
  }
}

}  // namespace lumatuner::video
