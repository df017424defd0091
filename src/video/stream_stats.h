// Stream-health statistics of one video receiver: whole datagrams, transport
// errors, continuity gaps, ring drops, and the last continuity counter of
// every PID.
//
// Thread safety: the receive thread is the only writer of the counters
// while it runs; the host's thread resets and reads them at any time. Every
// word is a relaxed atomic so that such a reset is well defined; an
// increment that coincides with a reset may be lost, and so may the reset
// of a PID's counter that the thread is updating, which statistics
// tolerate.
#ifndef LUMATUNER_VIDEO_STREAM_STATS_H
#define LUMATUNER_VIDEO_STREAM_STATS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lumatuner::video {

constexpr uint32_t kTsPacketSize = 188;
constexpr uint32_t kDatagramSize = 1316;  // seven transport packets
constexpr uint32_t kPidCount = 8192;
constexpr uint32_t kNullPid = 0x1FFF;
constexpr uint8_t kUnsetCc = 0xFF;

struct StreamStats {
  std::atomic<int32_t> pkt_count{0};
  std::atomic<int32_t> te_count{0};
  std::atomic<int32_t> miss_count{0};
  std::atomic<int32_t> drop_count{0};
  std::atomic<uint8_t> last_cc[kPidCount];

  StreamStats() { reset(); }

  // Zeroes the counters and unsets every PID.
  void reset();
  // One 188-byte transport packet: error bit and continuity of its PID.
  void packet(const uint8_t *p);
  // One whole datagram: counts it and runs packet() on its seven packets.
  void datagram(const uint8_t *d);
  // count whole datagrams, as datagram() on each in turn, with one update
  // of each counter that changed for the lot.
  void datagrams(const uint8_t *const *d, unsigned count);

 private:
  struct Tally {
    int32_t te = 0;
    int32_t miss = 0;
  };
  void packet(const uint8_t *p, Tally *t);
  void add(const Tally &t, int32_t datagrams);
};

// Adds one to a counter. Relaxed: nothing is published through it. A
// read-modify-write rather than a load and a store, so that a reset by the
// host between the two cannot be undone by a stale value.
inline void bump(std::atomic<int32_t> &c) {
  c.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace lumatuner::video

#endif
