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

void StreamStats::packet(const uint8_t *p) {
  uint32_t pid = ((p[1] & 0x1Fu) << 8) | p[2];
  if (pid == kNullPid) return;
  // Relaxed loads and stores of last_cc: only this thread writes it while
  // running, and a concurrent reset merely restarts the tracking.
  if (p[1] & 0x80u) {
    bump(te_count);
    last_cc[pid].store(kUnsetCc, std::memory_order_relaxed);
    return;
  }
  uint8_t cc = p[3] & 0x0Fu;
  uint8_t prev = last_cc[pid].load(std::memory_order_relaxed);
  if (cc == ((prev + 1) & 0x0Fu) || prev == kUnsetCc) {
    last_cc[pid].store(cc, std::memory_order_relaxed);
  } else if (cc != prev) {
    bump(miss_count);
    last_cc[pid].store(cc, std::memory_order_relaxed);
  }
}

void StreamStats::datagram(const uint8_t *d) {
  bump(pkt_count);
  for (uint32_t off = 0; off < kDatagramSize; off += kTsPacketSize)
    packet(d + off);
}

}  // namespace lumatuner::video
