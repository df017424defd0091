// Per-packet statistics. Only the error bit, the PID and the continuity
// counter of each header are read; sync byte, adaptation field and payload
// are not examined.
#include "video/stream_stats.h"

namespace lumatuner::video {

void StreamStats::reset() {
  // Relaxed throughout: these are statistics, read as approximate while
  // the receive thread runs.
  pkt_count.store(0, std::memory_order_relaxed);
  te_count.store(0, std::memory_order_relaxed);
  miss_count.store(0, std::memory_order_relaxed);
  drop_count.store(0, std::memory_order_relaxed);
  for (auto &cc : last_cc) cc.store(kUnsetCc, std::memory_order_relaxed);
}

void StreamStats::packet(const uint8_t *p, Tally *t) {
  uint32_t pid = ((p[1] & 0x1Fu) << 8) | p[2];
  if (pid == kNullPid) return;
  // Relaxed loads and stores of last_cc: only this thread writes it while
  // running, and a concurrent reset merely restarts the tracking.
  if (p[1] & 0x80u) {
    t->te++;
    last_cc[pid].store(kUnsetCc, std::memory_order_relaxed);
    return;
  }
  uint8_t cc = p[3] & 0x0Fu;
  uint8_t prev = last_cc[pid].load(std::memory_order_relaxed);
  if (cc == ((prev + 1) & 0x0Fu)) {
    last_cc[pid].store(cc, std::memory_order_relaxed);
  } else if (cc != prev) {
    // A first packet on the PID (prev unset) takes any counter.
    if (prev != kUnsetCc) t->miss++;
    last_cc[pid].store(cc, std::memory_order_relaxed);
  }
}

// One read-modify-write per counter that moved, rather than one per event:
// the locked add is the costly part of counting, and most batches have
// neither errors nor gaps. Relaxed, as in bump: nothing is published
// through the counters, and an add cannot undo a reset the way a load and
// a store could.
void StreamStats::add(const Tally &t, int32_t datagrams) {
  if (datagrams != 0) pkt_count.fetch_add(datagrams, std::memory_order_relaxed);
  if (t.te != 0) te_count.fetch_add(t.te, std::memory_order_relaxed);
  if (t.miss != 0) miss_count.fetch_add(t.miss, std::memory_order_relaxed);
}

void StreamStats::packet(const uint8_t *p) {
  Tally t;
  packet(p, &t);
  add(t, 0);
}

void StreamStats::datagram(const uint8_t *d) { datagrams(&d, 1); }

void StreamStats::datagrams(const uint8_t *const *d, unsigned count) {
  Tally t;
  for (unsigned i = 0; i < count; i++)
    for (uint32_t off = 0; off < kDatagramSize; off += kTsPacketSize)
      packet(d[i] + off, &t);
  add(t, static_cast<int32_t>(count));
}

}  // namespace lumatuner::video
