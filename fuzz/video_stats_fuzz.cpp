// The receiver's per-packet statistics over arbitrary bytes: whole
// datagrams first, the rest packet by packet, checked against a plain
// model of the rules and against the invariants of the counters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "video/stream_stats.h"

namespace {

using lumatuner::video::kDatagramSize;
using lumatuner::video::kTsPacketSize;

struct Model {
  // Last continuity counter per PID; 0xFF means none yet, which no real counter (0 to 15) can
  // equal.
  uint8_t last[8192];
  int64_t te = 0, miss = 0;
  Model() {
    for (auto &c : last) c = 0xFF;
  }
  void packet(const uint8_t *p) {
    unsigned pid = (p[1] & 0x1Fu) * 256u + p[2];
    if (pid == 0x1FFF) return;
    if (p[1] >= 0x80) {
      te++;
      // An errored packet forgets its PID's counter, so the next good packet there starts afresh
      // and cannot count as a gap.
      last[pid] = 0xFF;
      return;
    }
    unsigned cc = p[3] % 16u, prev = last[pid];
    // A repeated counter is no miss, nor is the wrap: after 15, (15 + 1) % 16 gives 0. A step from
    // 3 to 5 adds one miss, however many packets were lost.
    if (prev != 0xFF && cc != prev && cc != (prev + 1) % 16u) miss++;
    last[pid] = static_cast<uint8_t>(cc);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static lumatuner::video::StreamStats stats;
  static Model model;
  // Both objects are static and outlive a run, so each input must start from cleared state.
  stats.reset();
  model = Model();
  size_t at = 0, datagrams = 0;
  for (; size - at >= kDatagramSize; at += kDatagramSize, datagrams++) {
    stats.datagram(data + at);
    for (size_t p = 0; p < kDatagramSize; p += kTsPacketSize)
      model.packet(data + at + p);
  }
  for (; size - at >= kTsPacketSize; at += kTsPacketSize) {
    stats.packet(data + at);
    model.packet(data + at);
  }
  // Packets fed singly after the last whole datagram must leave pkt_count unchanged.
  if (stats.pkt_count.load() != static_cast<int32_t>(datagrams)) abort();
  if (stats.te_count.load() != model.te) abort();
  if (stats.miss_count.load() != model.miss) abort();
  if (stats.drop_count.load() != 0) abort();
  for (unsigned pid = 0; pid < 8192; pid++) {
    uint8_t cc = stats.last_cc[pid].load();
    if (cc != model.last[pid] || (cc > 15 && cc != 0xFF)) abort();
  }
  return 0;
}
