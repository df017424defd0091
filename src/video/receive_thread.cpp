// The receive thread and its pacing.
//
// A stream at its real rate (a few thousand datagrams a second) would wake
// the thread for nearly every datagram, and the wake-up, not the copy, is
// what a datagram costs. So when a batch comes back with room to spare the
// socket is drained, and the thread sleeps while more datagrams gather; the
// next call takes all of them at once, and a host's take call in between
// collects them itself (see take.cpp). A full batch means more is queued:
// the thread goes straight on. A pause lasts at most max_pause_us and never
// lets more than gather_limit datagrams queue at the stream's rate, so the
// socket buffer cannot overflow while nobody receives. Streams slower than
// one datagram per pause gain nothing from it: the thread blocks in the
// receive as before.
#include "os/video_socket.h"
#include "video/receiver.h"

namespace lumatuner::video {

namespace {

// How long to sleep after a batch with room to spare, given that taken
// datagrams came in the elapsed_us since the last such batch: long enough
// for more to gather, never more than gather_limit of them or than
// max_pause_us, and 0 when fewer than one would arrive meanwhile.
uint32_t pause_for(const lumatuner_video_t *vs, uint64_t elapsed_us,
                   uint64_t taken) {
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
  // The datagrams received so far, by this thread and the host, and when
  // the last batch with room to spare came: the stream's rate, measured
  // over one pause and what follows it.
  uint64_t since = os::monotonic_us();
  // Relaxed: a count (see received).
  uint64_t seen = vs->received.load(std::memory_order_relaxed);
  // Relaxed: the flag only asks the loop to end; join orders the rest.
  while (!vs->stop.load(std::memory_order_relaxed)) {
    // Acquire: the host's last fill (write_pos, slots, statistics) happens
    // before this one.
    if (vs->receiving.exchange(true, std::memory_order_acquire)) {
      os::pause_us(kBusyPauseUs);
      continue;
    }
    Batch b = fill_batch(vs, true);
    // Release: this fill happens before the host's next one.
    vs->receiving.store(false, std::memory_order_release);
    if (b.taken == os::kIoTimeout) {
      // Nothing queued: wait for the socket without the flag, so that the
      // host may take or flush meanwhile; a stop is seen within the wait.
      bool ready = false;
      if (os::wait_readable(&vs->sock, 1, &ready, kSocketTimeoutMs) < 0) {
        vs->stop.store(true, std::memory_order_relaxed);
        return;
      }
      since = os::monotonic_us();
      seen = vs->received.load(std::memory_order_relaxed);
      continue;
    }
    if (b.taken < 0) {
      vs->stop.store(true, std::memory_order_relaxed);
      return;
    }
    if (b.taken == b.room) continue;
    uint64_t now = os::monotonic_us();
    uint64_t total = vs->received.load(std::memory_order_relaxed);
    uint32_t pause = pause_for(vs, now - since, total - seen);
    since = now;
    seen = total;
    if (pause > 0) os::pause_us(pause);
  }
}

}  // namespace lumatuner::video
