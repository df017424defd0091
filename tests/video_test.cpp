// The video receiver against the emulator's transport-stream source over
// real UDP sockets on loopback: ring arithmetic, statistics, whole streams
// checked byte for byte, wrong-length datagrams, port choice, shutdown and
// the ring's memory, the host's wait, the pauses between batches, one
// datagram per call, a TS validity check with ffprobe, and a
// producer/consumer stress run.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumatuner.h"
#include "os/video_socket.h"
#include "support/netns.h"
#include "support/signals.h"
#include "support/timing.h"
#include "ts/ts_mux.h"
#include "ts/ts_source.h"
#include "video/receiver.h"
#include "video/stream_stats.h"

namespace {

namespace fs = std::filesystem;
using lumabox::TsContent;
using lumabox::TsSource;
using lumabox::TsSourceConfig;
using lumatuner::video::kDatagramSize;
using lumatuner::video::StreamStats;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kPatternPid = 0x0100;

// Helpers.

class Receiver {
 public:
  explicit Receiver(uint32_t buffer_size, uint16_t port = 0)
      : vs_(lumatuner_video_create(port, buffer_size)) {}
  ~Receiver() {
    if (vs_ != nullptr) lumatuner_video_destroy(vs_);
  }
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;
  lumatuner_video_t *get() const { return vs_; }
  uint16_t port() const { return lumatuner_video_get_local_port(vs_); }
  lumatuner_video_stats_t stats() const {
    lumatuner_video_stats_t s;
    lumatuner_video_get_stats(vs_, &s);
    return s;
  }
  // Datagrams published in the ring and not yet given back.
  uint32_t buffered() const {
    uint32_t w = vs_->write_pos.load(std::memory_order_acquire);
    uint32_t r = vs_->read_pos.load(std::memory_order_relaxed);
    return (w + vs_->ring_size - r) % vs_->ring_size / kDatagramSize;
  }
  // Waits until the thread has taken pkt datagrams, dropped drops of them
  // and published buffered ones. The counters move before a datagram is
  // published, so waiting for the count alone is not enough.
  bool settle(int32_t pkt, uint32_t buffered_now, int32_t drops = 0) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      lumatuner_video_stats_t s = stats();
      if (s.pkt_count == pkt && s.drop_count == drops &&
          buffered() == buffered_now)
        return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  lumatuner_video_t *vs_;
};

TsSourceConfig source_to(const Receiver &r, TsContent content,
                         uint64_t bit_rate) {
  TsSourceConfig c;
  c.ip = kLoopback;
  c.port = r.port();
  c.content = content;
  c.bit_rate = bit_rate;
  c.pattern_pid = kPatternPid;
  return c;
}

std::vector<uint8_t> pattern(uint64_t i) {
  std::vector<uint8_t> d(kDatagramSize);
  lumabox::ts_pattern_datagram(i, kPatternPid, d.data());
  return d;
}

// Index of the pattern datagram in d, read from its first packet.
uint64_t pattern_index(const uint8_t *d) {
  uint64_t k = 0;
  for (int i = 0; i < 8; i++) k = (k << 8) | d[4 + i];
  return k / 7;
}

bool is_pattern(const uint8_t *d, uint64_t i) {
  std::vector<uint8_t> want = pattern(i);
  return std::memcmp(d, want.data(), kDatagramSize) == 0;
}

// Sends pattern datagrams first..first+count-1, one at a time, exactly.
void send_pattern(TsSource &src, uint64_t first, uint64_t count) {
  for (uint64_t i = first; i < first + count; i++) {
    std::vector<uint8_t> d = pattern(i);
    ASSERT_TRUE(src.send_raw(d.data(), d.size()));
  }
}

// Ring size.

struct SizeCase {
  const char *name;
  uint32_t buffer_size;
  uint32_t ring_size;  // 0: creation fails
};

const SizeCase kSizeCases[] = {
    {"Zero", 0, 0},
    {"BelowOneDatagram", 1315, 0},
    {"OneDatagram", 1316, 2632},
    {"OneDatagramAndABit", 2631, 2632},
    {"FiveMillion", 5000000, 5000800},
    {"LargestThatFits", 4294966031u, 4294966032u},
    {"LandingSlotOverflows", 4294966032u, 0},
    {"AllOnes", 0xFFFFFFFFu, 0},
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

class RingSize : public testing::TestWithParam<SizeCase> {};

TEST_P(RingSize, RoundsDownAndAddsTheLandingSlot) {
  const SizeCase &c = GetParam();
  EXPECT_EQ(lumatuner::video::ring_size_for(c.buffer_size), c.ring_size);
  // Only sizes that are cheap to allocate are created for real.
  if (c.ring_size > 64u << 20) return;
  Receiver r(c.buffer_size);
  if (c.ring_size == 0) {
    EXPECT_EQ(r.get(), nullptr);
    return;
  }
  ASSERT_NE(r.get(), nullptr);
  EXPECT_EQ(r.get()->ring_size, c.ring_size);
  EXPECT_EQ(r.get()->ring_size % kDatagramSize, 0u);
}

INSTANTIATE_TEST_SUITE_P(Video, RingSize, testing::ValuesIn(kSizeCases),
                         [](const auto &info) { return info.param.name; });

// Ring behaviour.

TEST(VideoRing, EmptyRingHandsOutNothing) {
  Receiver r(100 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  uint32_t got = 12345;
  EXPECT_EQ(lumatuner_video_recv(r.get(), 1 << 20, &got), nullptr);
  EXPECT_EQ(got, 0u);
}

TEST(VideoRing, FiveThousandBytesOfFourDatagramsGivesThree) {
  Receiver r(100 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  send_pattern(src, 0, 4);
  ASSERT_TRUE(r.settle(4, 4));
  uint32_t got = 0;
  uint8_t *b = lumatuner_video_recv(r.get(), 5000, &got);
  ASSERT_EQ(got, 3948u);
  for (uint64_t i = 0; i < 3; i++)
    EXPECT_TRUE(is_pattern(b + i * kDatagramSize, i)) << i;
  b = lumatuner_video_recv(r.get(), 5000, &got);
  ASSERT_EQ(got, kDatagramSize);
  EXPECT_TRUE(is_pattern(b, 3));
  EXPECT_EQ(lumatuner_video_recv(r.get(), 5000, &got), nullptr);
  EXPECT_EQ(got, 0u);
}

TEST(VideoRing, MaxSizeBelowOneDatagramStillReleasesTheBlock) {
  Receiver r(100 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  send_pattern(src, 0, 2);
  ASSERT_TRUE(r.settle(2, 2));
  uint32_t got = 0;
  uint8_t *first = lumatuner_video_recv(r.get(), kDatagramSize, &got);
  ASSERT_EQ(got, kDatagramSize);
  EXPECT_TRUE(is_pattern(first, 0));
  got = 77;
  EXPECT_EQ(lumatuner_video_recv(r.get(), kDatagramSize - 1, &got), nullptr);
  EXPECT_EQ(got, 0u);
  uint8_t *second = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(got, kDatagramSize);
  EXPECT_EQ(second, first + kDatagramSize);
  EXPECT_TRUE(is_pattern(second, 1));
}

TEST(VideoRing, BufferedDataThatWrapsComesInTwoBlocks) {
  Receiver r(2 * kDatagramSize);  // three slots
  ASSERT_NE(r.get(), nullptr);
  uint8_t *ring = r.get()->ring;
  TsSource src(source_to(r, TsContent::kPattern, 0));
  uint32_t got = 0;
  send_pattern(src, 0, 2);
  ASSERT_TRUE(r.settle(2, 2));
  ASSERT_EQ(lumatuner_video_recv(r.get(), 1 << 20, &got), ring);
  ASSERT_EQ(got, 2 * kDatagramSize);
  EXPECT_EQ(lumatuner_video_recv(r.get(), 1 << 20, &got), nullptr);
  send_pattern(src, 2, 2);  // slot 2, then slot 0
  ASSERT_TRUE(r.settle(4, 2));
  uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(b, ring + 2 * kDatagramSize);
  ASSERT_EQ(got, kDatagramSize);
  EXPECT_TRUE(is_pattern(b, 2));
  b = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(b, ring);
  ASSERT_EQ(got, kDatagramSize);
  EXPECT_TRUE(is_pattern(b, 3));
  EXPECT_EQ(r.stats().drop_count, 0);
}

TEST(VideoRing, FullRingDropsTheNewestIntoTheLandingSlot) {
  Receiver r(2 * kDatagramSize);  // three slots, two buffered at most
  ASSERT_NE(r.get(), nullptr);
  uint8_t *ring = r.get()->ring;
  TsSource src(source_to(r, TsContent::kPattern, 0));
  send_pattern(src, 0, 2);
  ASSERT_TRUE(r.settle(2, 2));
  EXPECT_EQ(r.stats().drop_count, 0);
  send_pattern(src, 2, 2);
  ASSERT_TRUE(r.settle(4, 2, 2));
  lumatuner_video_stats_t s = r.stats();
  EXPECT_EQ(s.pkt_count, 4);
  EXPECT_EQ(s.drop_count, 2);
  uint32_t got = 0;
  uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(b, ring);
  ASSERT_EQ(got, 2 * kDatagramSize);
  EXPECT_TRUE(is_pattern(b, 0));
  EXPECT_TRUE(is_pattern(b + kDatagramSize, 1));
  EXPECT_EQ(lumatuner_video_recv(r.get(), 1 << 20, &got), nullptr);
  send_pattern(src, 4, 1);
  ASSERT_TRUE(r.settle(5, 1, 2));
  b = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(b, ring + 2 * kDatagramSize);
  ASSERT_EQ(got, kDatagramSize);
  EXPECT_TRUE(is_pattern(b, 4));
  EXPECT_EQ(r.stats().drop_count, 2);
}

TEST(VideoRing, SmallestRingBuffersOneDatagram) {
  Receiver r(kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  send_pattern(src, 0, 3);
  ASSERT_TRUE(r.settle(3, 1, 2));
  EXPECT_EQ(r.stats().drop_count, 2);
  uint32_t got = 0;
  uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(got, kDatagramSize);
  EXPECT_TRUE(is_pattern(b, 0));
}

TEST(VideoRing, FlushForgetsDataStatisticsAndContinuity) {
  Receiver r(100 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  send_pattern(src, 0, 3);
  ASSERT_TRUE(r.settle(3, 3));
  uint32_t got = 0;
  ASSERT_NE(lumatuner_video_recv(r.get(), kDatagramSize, &got), nullptr);
  lumatuner_video_flush(r.get());
  lumatuner_video_stats_t s = r.stats();
  EXPECT_EQ(s.pkt_count, 0);
  EXPECT_EQ(s.te_count, 0);
  EXPECT_EQ(s.miss_count, 0);
  EXPECT_EQ(s.drop_count, 0);
  for (uint32_t pid = 0; pid < lumatuner::video::kPidCount; pid++)
    ASSERT_EQ(r.get()->stats.last_cc[pid].load(), 0xFF) << pid;
  EXPECT_EQ(lumatuner_video_recv(r.get(), 1 << 20, &got), nullptr);
  // The next datagram is not a gap, whatever its counter: the PID is unset.
  send_pattern(src, 7, 1);
  ASSERT_TRUE(r.settle(1, 1));
  uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(got, kDatagramSize);
  EXPECT_TRUE(is_pattern(b, 7));
  EXPECT_EQ(r.stats().miss_count, 0);
}

// Statistics.

struct Pkt {
  uint16_t pid;
  uint8_t cc;
  bool error;
};

struct StatsCase {
  const char *name;
  std::vector<Pkt> packets;
  int32_t te;
  int32_t miss;
  uint16_t watch_pid;  // last_cc of this PID is checked
  uint8_t watch_cc;
};

const StatsCase kStatsCases[] = {
    {"RepeatIsNotAGapButASkipIs",
     {{0x31, 5, false}, {0x31, 6, false}, {0x31, 6, false}, {0x31, 8, false}},
     0,
     1,
     0x31,
     8},
    {"FirstPacketTakesAnyCounter", {{0x44, 9, false}}, 0, 0, 0x44, 9},
    {"CountsWrapFromFifteenToZero",
     {{0x31, 14, false}, {0x31, 15, false}, {0x31, 0, false}, {0x31, 1, false}},
     0,
     0,
     0x31,
     1},
    {"GapAcrossTheWrap", {{0x31, 15, false}, {0x31, 1, false}}, 0, 1, 0x31, 1},
    {"BackwardsIsAGap", {{0x31, 7, false}, {0x31, 3, false}}, 0, 1, 0x31, 3},
    {"ErrorBitCountsAndUnsetsThePid",
     {{0x31, 3, false}, {0x31, 4, false}, {0x31, 7, true}, {0x31, 11, false}},
     1,
     0,
     0x31,
     11},
    {"ErrorBitAloneLeavesThePidUnset",
     {{0x31, 3, false}, {0x31, 4, true}},
     1,
     0,
     0x31,
     0xFF},
    {"NullPacketsChangeNothing",
     {{0x1FFF, 3, true}, {0x1FFF, 9, false}, {0x1FFF, 2, true}},
     0,
     0,
     0x1FFF,
     0xFF},
    {"NullPacketsBetweenLeaveTheGapCount",
     {{0x31, 1, false}, {0x1FFF, 9, true}, {0x31, 2, false}, {0x31, 4, false}},
     0,
     1,
     0x31,
     4},
    {"PidsAreTrackedApart",
     {{0x31, 1, false},
      {0x34, 7, false},
      {0x31, 2, false},
      {0x34, 8, false},
      {0x1031, 0, false}},
     0,
     0,
     0x1031,
     0},
    {"EveryPidBitCounts",
     {{0x1FFE, 1, false}, {0x0FFE, 9, false}, {0x1FFE, 2, false}},
     0,
     0,
     0x0FFE,
     9},
    {"MissesAdd",
     {{0x31, 0, false}, {0x31, 2, false}, {0x31, 4, false}, {0x31, 6, false}},
     0,
     3,
     0x31,
     6},
};

void write_header(uint8_t *p, const Pkt &k, uint8_t junk) {
  // Sync byte, scrambling and adaptation bits are junk on purpose: only
  // the error bit, PID and counter may matter.
  p[0] = junk;
  p[1] =
      static_cast<uint8_t>((k.error ? 0x80 : 0) | (junk & 0x60) | (k.pid >> 8));
  p[2] = static_cast<uint8_t>(k.pid & 0xFF);
  p[3] = static_cast<uint8_t>((junk & 0xF0) | k.cc);
  std::memset(p + 4, junk, 184);
}

void PrintTo(const StatsCase &c, std::ostream *os) { *os << c.name; }

class StreamStatsTable : public testing::TestWithParam<StatsCase> {};

TEST_P(StreamStatsTable, PacketByPacket) {
  const StatsCase &c = GetParam();
  StreamStats s;
  uint8_t p[188];
  uint8_t junk = 0x5A;
  for (const Pkt &k : c.packets) {
    write_header(p, k, junk);
    junk = static_cast<uint8_t>(junk * 7 + 13);
    s.packet(p);
  }
  EXPECT_EQ(s.te_count.load(), c.te);
  EXPECT_EQ(s.miss_count.load(), c.miss);
  EXPECT_EQ(s.last_cc[c.watch_pid].load(), c.watch_cc);
  EXPECT_EQ(s.pkt_count.load(), 0);
}

TEST_P(StreamStatsTable, InDatagramsPaddedWithNullPackets) {
  const StatsCase &c = GetParam();
  StreamStats s;
  uint8_t d[1316];
  size_t n = 0, datagrams = 0;
  for (size_t i = 0; i < c.packets.size(); i++) {
    write_header(d + n * 188, c.packets[i], 0x47);
    if (++n == 7 || i + 1 == c.packets.size()) {
      for (; n < 7; n++) write_header(d + n * 188, {0x1FFF, 0, true}, 0x47);
      s.datagram(d);
      datagrams++;
      n = 0;
    }
  }
  EXPECT_EQ(s.pkt_count.load(), static_cast<int32_t>(datagrams));
  EXPECT_EQ(s.te_count.load(), c.te);
  EXPECT_EQ(s.miss_count.load(), c.miss);
  EXPECT_EQ(s.last_cc[c.watch_pid].load(), c.watch_cc);
}

INSTANTIATE_TEST_SUITE_P(Video, StreamStatsTable,
                         testing::ValuesIn(kStatsCases),
                         [](const auto &info) { return info.param.name; });

TEST(VideoStats, ResetUnsetsEveryPidAndZeroesTheCounters) {
  StreamStats s;
  uint8_t p[188];
  for (uint16_t pid = 0; pid < 0x1FFF; pid++) {
    write_header(p, {pid, 3, false}, 0x47);
    s.packet(p);
  }
  write_header(p, {0x31, 9, false}, 0x47);
  s.packet(p);
  write_header(p, {0x32, 9, true}, 0x47);
  s.packet(p);
  ASSERT_EQ(s.miss_count.load(), 1);
  ASSERT_EQ(s.te_count.load(), 1);
  s.reset();
  EXPECT_EQ(s.miss_count.load(), 0);
  EXPECT_EQ(s.te_count.load(), 0);
  for (uint32_t pid = 0; pid < lumatuner::video::kPidCount; pid++)
    ASSERT_EQ(s.last_cc[pid].load(), 0xFF) << pid;
}

// Whole streams over sockets.

struct StreamCase {
  const char *name;
  TsContent content;
  uint32_t error_every, drop_every, repeat_every, odd_every;
  uint32_t burst;
};

const StreamCase kStreamCases[] = {
    {"CleanMultiplex", TsContent::kMux, 0, 0, 0, 0, 1},
    {"Pattern", TsContent::kPattern, 0, 0, 0, 0, 1},
    {"ErrorBits", TsContent::kMux, 101, 0, 0, 0, 1},
    {"ContinuityGaps", TsContent::kMux, 0, 97, 0, 0, 1},
    {"RepeatedPackets", TsContent::kMux, 0, 0, 89, 0, 1},
    {"OddLengthsBetween", TsContent::kPattern, 0, 0, 0, 3, 1},
    {"Bursts", TsContent::kMux, 0, 0, 0, 0, 64},
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class VideoStream : public testing::TestWithParam<StreamCase> {};

// The source sends a faulty stretch, then a clean tail so that every PID
// shows its last gap; the test thread takes blocks as they come.
TEST_P(VideoStream, EveryByteArrivesInOrderAndIsCountedExactly) {
  const StreamCase &c = GetParam();
  constexpr uint64_t kFaulty = 2500, kTail = 500;
  Receiver r(8u << 20);
  ASSERT_NE(r.get(), nullptr);
  TsSourceConfig cfg = source_to(r, c.content, lumabox::kQamBitRate);
  cfg.burst = c.burst;
  TsSource src(cfg);
  ASSERT_TRUE(src.open());
  src.faults().error_every = c.error_every;
  src.faults().drop_every = c.drop_every;
  src.faults().repeat_every = c.repeat_every;
  src.faults().odd_every = c.odd_every;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    src.send(kFaulty);
    src.faults().error_every = 0;
    src.faults().drop_every = 0;
    src.faults().repeat_every = 0;
    src.send(kTail);
    sent.store(true);
  });
  uint64_t checksum = 0xcbf29ce484222325ull, bytes = 0, next_index = 0;
  bool in_order = true;
  auto drain = [&] {
    uint32_t got = 0;
    while (uint8_t *b =
               lumatuner_video_recv(r.get(), 64 * kDatagramSize, &got)) {
      checksum = lumabox::fnv1a64(checksum, b, got);
      bytes += got;
      if (c.content == TsContent::kPattern)
        for (uint32_t off = 0; off < got; off += kDatagramSize)
          in_order = in_order && is_pattern(b + off, next_index++);
    }
  };
  while (!sent.load()) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sender.join();
  lumabox::TsSent s = src.sent();
  ASSERT_EQ(s.datagrams, kFaulty + kTail);
  ASSERT_EQ(s.send_failures, 0u);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (bytes < s.bytes && std::chrono::steady_clock::now() < end) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  lumatuner_video_stats_t st = r.stats();
  EXPECT_EQ(st.pkt_count, static_cast<int32_t>(s.datagrams));
  EXPECT_EQ(st.drop_count, 0);
  EXPECT_EQ(bytes, s.bytes);
  EXPECT_EQ(checksum, s.checksum);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(st.te_count, static_cast<int32_t>(s.errors_set));
  EXPECT_EQ(st.miss_count, static_cast<int32_t>(s.packets_dropped));
  EXPECT_EQ(s.errors_set > 0, c.error_every > 0);
  EXPECT_EQ(s.packets_dropped > 0, c.drop_every > 0);
  EXPECT_EQ(s.packets_repeated > 0, c.repeat_every > 0);
  EXPECT_EQ(s.odd_datagrams > 0, c.odd_every > 0);
}

INSTANTIATE_TEST_SUITE_P(Video, VideoStream, testing::ValuesIn(kStreamCases),
                         [](const auto &info) { return info.param.name; });

TEST(VideoStream, WrongLengthDatagramsChangeNothingAndTheThreadGoesOn) {
  Receiver r(100 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  const size_t kOdd[] = {0, 1, 188, 1315, 1317, 1400, 9000, 65507};
  std::vector<uint8_t> junk(65507);
  for (size_t i = 0; i < junk.size(); i++)
    junk[i] = i % 188 == 0 ? 0x47 : static_cast<uint8_t>(0x80 | i);
  uint64_t next = 0;
  for (size_t size : kOdd) {
    send_pattern(src, next++, 1);
    ASSERT_TRUE(src.send_raw(junk.data(), size)) << size;
    ASSERT_TRUE(src.send_raw(junk.data(), size)) << size;
  }
  send_pattern(src, next++, 1);
  ASSERT_TRUE(
      r.settle(static_cast<int32_t>(next), static_cast<uint32_t>(next)));
  uint32_t got = 0;
  uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(got, next * kDatagramSize);
  for (uint64_t i = 0; i < next; i++)
    EXPECT_TRUE(is_pattern(b + i * kDatagramSize, i)) << i;
  lumatuner_video_stats_t s = r.stats();
  EXPECT_EQ(s.pkt_count, static_cast<int32_t>(next));
  EXPECT_EQ(s.te_count, 0);
  EXPECT_EQ(s.miss_count, 0);
  EXPECT_EQ(s.drop_count, 0);
  EXPECT_FALSE(r.get()->stop.load());
}

TEST(VideoStream, ReplayedFileArrivesOverAndOver) {
  // 100 datagrams of multiplex in a file; 250 sent loop it two and a half
  // times. The loop point breaks continuity, so only the bytes are checked.
  std::string path = (fs::temp_directory_path() /
                      ("lt_video_replay_" + std::to_string(::getpid()) + ".ts"))
                         .string();
  std::vector<uint8_t> file(100 * kDatagramSize);
  lumabox::TsMux mux{lumabox::TsMuxConfig{}};
  for (size_t at = 0; at < file.size(); at += 188) mux.next_packet(&file[at]);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(file.data()),
              static_cast<std::streamsize>(file.size()));
    out.write("junk", 4);  // a partial packet at the end is left out
  }
  Receiver r(300 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  TsSourceConfig cfg = source_to(r, TsContent::kFile, lumabox::kQamBitRate);
  cfg.file = path;
  TsSource src(cfg);
  ASSERT_TRUE(src.send(250));
  fs::remove(path);
  ASSERT_TRUE(r.settle(250, 250));
  std::vector<uint8_t> got_bytes;
  uint32_t got = 0;
  while (uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got))
    got_bytes.insert(got_bytes.end(), b, b + got);
  ASSERT_EQ(got_bytes.size(), 250 * kDatagramSize);
  for (size_t i = 0; i < got_bytes.size(); i += kDatagramSize)
    ASSERT_EQ(std::memcmp(&got_bytes[i], &file[i % file.size()], kDatagramSize),
              0)
        << "datagram " << i / kDatagramSize;
}

// Port, log lines, shutdown.

TEST(VideoPort, PortZeroPicksOneFromTheUpperHalf) {
  // Alive at once, so each draws past the ports the others hold.
  Receiver a(10 * kDatagramSize), b(10 * kDatagramSize), c(10 * kDatagramSize);
  for (const Receiver *r : {&a, &b, &c}) {
    ASSERT_NE(r->get(), nullptr);
    EXPECT_GE(r->port(), 32768);
    EXPECT_LE(r->port(), 65535);
  }
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(b.port(), c.port());
  EXPECT_NE(a.port(), c.port());
}

TEST(VideoPort, ManyMadeAtOnceAllGetPortsAndLeaveRandAlone) {
  // Made back to back, most within one millisecond: with a seed taken from
  // the clock alone they would all draw the same eight ports.
  std::srand(12345);
  int expected = std::rand();
  std::srand(12345);
  std::vector<std::unique_ptr<Receiver>> all;
  for (int i = 0; i < 24; i++) {
    all.push_back(std::make_unique<Receiver>(2 * kDatagramSize));
    ASSERT_NE(all.back()->get(), nullptr) << "receiver " << i;
  }
  EXPECT_EQ(std::rand(), expected);
  // Each destroy waits out a receive time-out; let them wait together.
  std::vector<std::thread> done;
  for (auto &r : all) done.emplace_back([&r] { r.reset(); });
  for (auto &t : done) t.join();
}

TEST(VideoPort, GivenPortIsBoundAndATakenOneFails) {
  uint16_t port;
  {
    Receiver probe(10 * kDatagramSize);
    ASSERT_NE(probe.get(), nullptr);
    port = probe.port();
  }
  Receiver r(10 * kDatagramSize, port);
  ASSERT_NE(r.get(), nullptr);
  EXPECT_EQ(r.port(), port);
  Receiver again(10 * kDatagramSize, port);
  EXPECT_EQ(again.get(), nullptr);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(VideoLog, StatisticsLineAndPortFailure) {
  std::string path = (fs::temp_directory_path() /
                      ("lt_video_log_" + std::to_string(::getpid())))
                         .string();
  fs::remove(path);
  lumatuner_debug_t *dbg = lumatuner_debug_create();
  ASSERT_NE(dbg, nullptr);
  lumatuner_debug_set_filename(dbg, path.c_str());
  lumatuner_debug_enable(dbg);
  {
    Receiver r(100 * kDatagramSize);
    ASSERT_NE(r.get(), nullptr);
    lumatuner_video_debug_print_stats(r.get());  // no handle yet: nothing
    lumatuner_video_set_debug(r.get(), dbg);
    TsSource src(source_to(r, TsContent::kPattern, 0));
    send_pattern(src, 0, 2);
    send_pattern(src, 5, 1);  // a gap
    ASSERT_TRUE(r.settle(3, 3));
    lumatuner_video_debug_print_stats(r.get());
    // Stop the thread so that the socket can be swapped for a dead one.
    lumatuner_video_t *vs = r.get();
    vs->stop.store(true);
    vs->thread.join();
    lumatuner::os::Socket saved = vs->sock;
    vs->sock = lumatuner::os::kInvalidSocket;
    EXPECT_EQ(lumatuner_video_get_local_port(vs), 0);
    vs->sock = saved;
  }
  lumatuner_debug_flush(dbg, 5000);
  lumatuner_debug_destroy(dbg);
  std::string log = read_file(path);
  fs::remove(path);
  EXPECT_NE(log.find(" video sock: pkt=3 te=0 miss=1 drop=0\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" lumatuner_video_get_local_port: getsockname failed ("),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("pkt=0"), std::string::npos) << log;
}

TEST(VideoLifetime, DestroyReturnsWithinAboutASecondWithoutTraffic) {
  lumatuner_video_t *vs = lumatuner_video_create(0, 10 * kDatagramSize);
  ASSERT_NE(vs, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  long ms = lttest::ms_taken([&] { lumatuner_video_destroy(vs); });
  EXPECT_LT(ms, 3000);
}

// A host that blocks its timer signal on its own threads gets it delivered
// to the receive thread instead; here it is aimed there every 200 ms.
TEST(VideoLifetime, DestroyReturnsWithinAboutASecondWhileSignalsHitTheThread) {
  lttest::SignalsAtNewThreads host;
  lumatuner_video_t *vs = lumatuner_video_create(0, 10 * kDatagramSize);
  ASSERT_NE(vs, nullptr);
  host.aim(200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_GE(host.sent(), 3);
  lttest::Watchdog watchdog("lumatuner_video_destroy with signals", 30);
  long ms = lttest::ms_taken([&] { lumatuner_video_destroy(vs); });
  EXPECT_LT(ms, 3000);
}

TEST(VideoLifetime, NullReceiverIsHarmless) {
  uint32_t got = 5;
  EXPECT_EQ(lumatuner_video_recv(nullptr, 1316, &got), nullptr);
  EXPECT_EQ(got, 0u);
  lumatuner_video_flush(nullptr);
  lumatuner_video_debug_print_stats(nullptr);
  lumatuner_video_set_debug(nullptr, nullptr);
  EXPECT_EQ(lumatuner_video_get_local_port(nullptr), 0);
  lumatuner_video_destroy(nullptr);
}

// The ring is mapped memory of its own: page-aligned, and no longer mapped
// once the receiver is destroyed (a heap block would stay in the arenas).
TEST(VideoLifetime, RingIsMappedForItselfAndReturnedOnDestroy) {
  auto mapped = [](uintptr_t lo, uintptr_t hi) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      unsigned long long a = 0, b = 0;
      if (std::sscanf(line.c_str(), "%llx-%llx", &a, &b) == 2 && a < hi &&
          b > lo)
        return true;
    }
    return false;
  };
  lumatuner_video_t *vs = lumatuner_video_create(0, 64u << 20);
  ASSERT_NE(vs, nullptr);
  auto lo = reinterpret_cast<uintptr_t>(vs->ring);
  uintptr_t hi = lo + vs->ring_size;
  EXPECT_EQ(lo % 4096, 0u);
  EXPECT_TRUE(mapped(lo, hi));
  lumatuner_video_destroy(vs);
  EXPECT_FALSE(mapped(lo, hi));
}

// The stream is valid MPEG-2 TS.

bool have_ffprobe() {
  return lttest::sh("command -v ffprobe >/dev/null 2>&1") == 0;
}

TEST(VideoTs, CapturedMultiplexIsRecognisedByFfprobe) {
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe is not installed";
  Receiver r(16u << 20);
  ASSERT_NE(r.get(), nullptr);
  TsSourceConfig cfg = source_to(r, TsContent::kMux, lumabox::kQamBitRate);
  cfg.mux.programs = {{3, 0x0100, 0x0101, 0x0104, "Luma One"},
                      {4, 0x0200, 0x0201, 0x0204, "Luma Two"},
                      {7, 0x0300, 0, 0x0304, "Luma Radio"}};
  cfg.bit_rate = 0;  // as fast as possible; PCRs still follow 38.8 Mbit/s
  cfg.mux.bit_rate = lumabox::kQamBitRate;
  TsSource src(cfg);
  // 1.2 s of multiplex, sent in slices so that the socket buffer keeps up.
  constexpr uint64_t kDatagrams = 4400;
  std::string path = (fs::temp_directory_path() /
                      ("lt_video_" + std::to_string(::getpid()) + ".ts"))
                         .string();
  std::ofstream out(path, std::ios::binary);
  uint32_t got = 0;
  for (uint64_t done = 0; done < kDatagrams; done += 200) {
    ASSERT_TRUE(src.send(200));
    ASSERT_TRUE(r.settle(static_cast<int32_t>(done + 200), 200));
    while (uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got))
      out.write(reinterpret_cast<const char *>(b), got);
  }
  out.close();
  EXPECT_EQ(r.stats().miss_count, 0);
  std::string json = lttest::sh_output(
      "ffprobe -v error -show_programs -of json '" + path + "'");
  std::string cc_log = lttest::sh_output("ffprobe -v debug '" + path +
                                         "' 2>&1 | grep -ci continuity");
  fs::remove(path);
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << json;
  ASSERT_EQ(j["programs"].size(), 3u) << json;
  struct Want {
    int number;
    int pmt_pid, pcr_pid;
    const char *name;
    std::vector<std::string> codecs;
  };
  const Want want[] = {{3, 0x100, 0x101, "Luma One", {"mpeg2video", "mp2"}},
                       {4, 0x200, 0x201, "Luma Two", {"mpeg2video", "mp2"}},
                       {7, 0x300, 0x304, "Luma Radio", {"mp2"}}};
  for (const Want &w : want) {
    const nlohmann::json *p = nullptr;
    for (const auto &q : j["programs"])
      if (q["program_num"] == w.number) p = &q;
    ASSERT_NE(p, nullptr) << w.number;
    EXPECT_EQ((*p)["pmt_pid"], w.pmt_pid);
    EXPECT_EQ((*p)["pcr_pid"], w.pcr_pid);
    EXPECT_EQ((*p)["tags"]["service_name"], w.name);
    std::vector<std::string> codecs;
    for (const auto &s : (*p)["streams"]) codecs.push_back(s["codec_name"]);
    EXPECT_EQ(codecs, w.codecs) << w.number;
    for (const auto &s : (*p)["streams"])
      if (s["codec_type"] == "video") {
        EXPECT_EQ(s["width"], 720);
        EXPECT_EQ(s["height"], 480);
      }
  }
  EXPECT_EQ(cc_log, "0\n") << "ffprobe saw continuity errors";
}

// Pauses between batches.

// Gives the thread pauses long enough that a test can send during one:
// every pause lasts pause_ms, unless fewer than one datagram came per
// pause_ms since the last one, which is never the case here. A second is
// the most a pause may last: the thread must still notice a stop within
// its receive time-out.
void long_pauses(const Receiver &r, uint32_t pause_ms) {
  r.get()->gather_limit.store(1u << 20);
  r.get()->max_pause_us.store(pause_ms * 1000);
}

// The thread, pausing, leaves what was sent meanwhile in the socket: a
// tenth of a second later still only was_buffered datagrams are in the ring.
void expect_pausing(const Receiver &r, uint32_t was_buffered) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(r.buffered(), was_buffered) << "the thread did not pause";
}

// Values buffered() takes until it reaches want (or 5 s pass), each once.
std::vector<uint32_t> watch_buffered(const Receiver &r, uint32_t want) {
  std::vector<uint32_t> seen;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    uint32_t b = r.buffered();
    if (seen.empty() || seen.back() != b) seen.push_back(b);
    if (b == want) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return seen;
}

TEST(VideoPause, GatherLimitIsAQuarterOfTheBuffer) {
  using lumatuner::video::gather_limit_for;
  EXPECT_EQ(gather_limit_for(2097152), 128u);  // what Linux grants for 1 MiB
  EXPECT_EQ(gather_limit_for(425984), 26u);    // cut by a low system limit
  EXPECT_EQ(gather_limit_for(0), 64u);         // unknown: the size asked for
  EXPECT_EQ(gather_limit_for(100), 1u);
  Receiver r(10 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  uint32_t granted = lumatuner::os::recv_buffer_bytes(r.get()->sock);
  EXPECT_GT(granted, 0u);
  EXPECT_EQ(r.get()->gather_limit.load(), gather_limit_for(granted));
}

TEST(VideoPause, WrongLengthsInsideOneGatheredBatch) {
  Receiver r(100 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  long_pauses(r, 1000);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  send_pattern(src, 0, 1);
  ASSERT_TRUE(r.settle(1, 1));
  // The thread sleeps now; all of these wait for it in the socket.
  std::vector<uint8_t> junk(2000, 0x47);
  const size_t kOdd[] = {188, 1317, 0, 1315, 2000};
  uint64_t next = 1;
  for (size_t size : kOdd) {
    ASSERT_TRUE(src.send_raw(junk.data(), size)) << size;
    send_pattern(src, next++, 1);
  }
  expect_pausing(r, 1);
  std::vector<uint32_t> seen = watch_buffered(r, 6);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 6})) << "not one batch";
  ASSERT_TRUE(r.settle(6, 6));
  uint32_t got = 0;
  uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(got, 6 * kDatagramSize);
  for (uint64_t i = 0; i < 6; i++)
    EXPECT_TRUE(is_pattern(b + i * kDatagramSize, i)) << i;
  lumatuner_video_stats_t s = r.stats();
  EXPECT_EQ(s.pkt_count, 6);
  EXPECT_EQ(s.te_count, 0);
  EXPECT_EQ(s.miss_count, 0);
  EXPECT_EQ(s.drop_count, 0);
}

struct FullCase {
  const char *name;
  bool release_during_pause;  // the host gives its block back meanwhile
  int32_t drops;
  std::vector<uint64_t> kept;  // pattern datagrams left in the ring
};

const FullCase kFullCases[] = {
    {"HostAway", false, 3, {0, 1, 2}},
    {"HostTakesAndReleases", true, 2, {1, 2, 3}},
};

void PrintTo(const FullCase &c, std::ostream *os) { *os << c.name; }

class VideoPauseFullRing : public testing::TestWithParam<FullCase> {};

// A ring of four slots (three buffered at most) holds one datagram when
// five more gather during a pause.
TEST_P(VideoPauseFullRing, CountsEveryDatagramExactly) {
  const FullCase &c = GetParam();
  Receiver r(3 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  long_pauses(r, 1000);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  send_pattern(src, 0, 1);
  ASSERT_TRUE(r.settle(1, 1));
  uint32_t got = 0;
  if (c.release_during_pause) {
    ASSERT_NE(lumatuner_video_recv(r.get(), 1 << 20, &got), nullptr);
    EXPECT_EQ(lumatuner_video_recv(r.get(), 1 << 20, &got), nullptr);
  }
  send_pattern(src, 1, 5);
  expect_pausing(r, c.release_during_pause ? 0 : 1);
  ASSERT_TRUE(r.settle(6, 3, c.drops));
  std::vector<uint64_t> kept;
  while (uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got))
    for (uint32_t off = 0; off < got; off += kDatagramSize)
      kept.push_back(pattern_index(b + off));
  EXPECT_EQ(kept, c.kept);
  // Dropped datagrams were seen by the statistics: no gap is counted.
  lumatuner_video_stats_t s = r.stats();
  EXPECT_EQ(s.pkt_count, 6);
  EXPECT_EQ(s.drop_count, c.drops);
  EXPECT_EQ(s.miss_count, 0);
  EXPECT_EQ(s.te_count, 0);
  // The ring takes datagrams again.
  send_pattern(src, 6, 1);
  ASSERT_TRUE(r.settle(7, 1, c.drops));
  uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(got, kDatagramSize);
  EXPECT_TRUE(is_pattern(b, 6));
  EXPECT_EQ(r.stats().miss_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Video, VideoPauseFullRing,
                         testing::ValuesIn(kFullCases),
                         [](const auto &info) { return info.param.name; });

TEST(VideoPause, StopDuringAPauseEndsTheThreadWithExactCounters) {
  Receiver r(100 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  long_pauses(r, 1000);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  // One datagram first: two could come in two batches a pause apart, and a
  // stream of one datagram a second is too slow to pause for.
  send_pattern(src, 0, 1);
  ASSERT_TRUE(r.settle(1, 1));
  send_pattern(src, 1, 3);  // wait in the socket for the pause to end
  expect_pausing(r, 1);
  auto t0 = std::chrono::steady_clock::now();
  r.get()->stop.store(true);
  r.get()->thread.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count();
  EXPECT_LT(ms, 3000);
  // The thread ended at the end of its pause, before another receive.
  lumatuner_video_stats_t s = r.stats();
  EXPECT_EQ(s.pkt_count, 1);
  EXPECT_EQ(s.drop_count, 0);
  EXPECT_EQ(s.miss_count, 0);
  EXPECT_EQ(r.buffered(), 1u);
  uint32_t got = 0;
  uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(got, kDatagramSize);
  EXPECT_TRUE(is_pattern(b, 0));
}

TEST(VideoPause, DestroyDuringAPauseReturns) {
  lumatuner_video_t *vs = lumatuner_video_create(0, 100 * kDatagramSize);
  ASSERT_NE(vs, nullptr);
  vs->gather_limit.store(1u << 20);
  vs->max_pause_us.store(600000);
  TsSourceConfig cfg;
  cfg.ip = kLoopback;
  cfg.port = lumatuner_video_get_local_port(vs);
  cfg.content = TsContent::kPattern;
  cfg.bit_rate = 0;
  cfg.pattern_pid = kPatternPid;
  TsSource src(cfg);
  send_pattern(src, 0, 1);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  lumatuner_video_stats_t s{};
  while (s.pkt_count == 0 && std::chrono::steady_clock::now() < end) {
    lumatuner_video_get_stats(vs, &s);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(s.pkt_count, 1);
  long ms = lttest::ms_taken([&] { lumatuner_video_destroy(vs); });
  EXPECT_LT(ms, 3000);
}

// A paced stream, a silence longer than the receive time-out, and the
// stream again: the tail of each stretch reaches the ring without waiting
// for more traffic, and nothing is lost or counted twice.
TEST(VideoPause, StreamThatStopsAndRestarts) {
  Receiver r(1000 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  auto paced = [&](uint64_t first, uint64_t count) {
    for (uint64_t i = first; i < first + count; i++) {
      send_pattern(src, i, 1);
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
  };
  paced(0, 300);
  ASSERT_TRUE(r.settle(300, 300));
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_FALSE(r.get()->stop.load());
  paced(300, 300);
  ASSERT_TRUE(r.settle(600, 600));
  paced(600, 2);  // a short burst after the stream, then silence
  ASSERT_TRUE(r.settle(602, 602));
  std::vector<uint64_t> order;
  uint32_t got = 0;
  while (uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got))
    for (uint32_t off = 0; off < got; off += kDatagramSize) {
      uint64_t idx = pattern_index(b + off);
      ASSERT_TRUE(is_pattern(b + off, idx));
      order.push_back(idx);
    }
  ASSERT_EQ(order.size(), 602u);
  for (uint64_t i = 0; i < order.size(); i++) ASSERT_EQ(order[i], i);
  lumatuner_video_stats_t s = r.stats();
  EXPECT_EQ(s.pkt_count, 602);
  EXPECT_EQ(s.miss_count, 0);
  EXPECT_EQ(s.drop_count, 0);
  EXPECT_EQ(s.te_count, 0);
}

// A host that polls gets what waits in the socket, however long the
// thread sleeps: its call collects it, unless told not to.
TEST(VideoPause, TakeCollectsWhatGatheredDuringAPause) {
  for (bool host_receives : {true, false}) {
    SCOPED_TRACE(host_receives ? "host collects" : "thread alone");
    Receiver r(100 * kDatagramSize);
    ASSERT_NE(r.get(), nullptr);
    long_pauses(r, 1000);
    r.get()->host_receives.store(host_receives);
    TsSource src(source_to(r, TsContent::kPattern, 0));
    send_pattern(src, 0, 1);
    ASSERT_TRUE(r.settle(1, 1));
    send_pattern(src, 1, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint32_t got = 0;
    uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got);
    uint32_t want = host_receives ? 6 : 1;
    ASSERT_EQ(got, want * kDatagramSize);
    for (uint64_t i = 0; i < want; i++)
      EXPECT_TRUE(is_pattern(b + i * kDatagramSize, i)) << i;
    EXPECT_EQ(r.stats().pkt_count, static_cast<int32_t>(want));
    // Either way every datagram arrives, in order, counted once (the block
    // held still counts as buffered).
    ASSERT_TRUE(r.settle(6, 6));
    b = lumatuner_video_recv(r.get(), 1 << 20, &got);
    if (!host_receives) {
      ASSERT_EQ(got, 5 * kDatagramSize);
      for (uint64_t i = 0; i < 5; i++)
        EXPECT_TRUE(is_pattern(b + i * kDatagramSize, i + 1)) << i;
    }
    lumatuner_video_stats_t s = r.stats();
    EXPECT_EQ(s.pkt_count, 6);
    EXPECT_EQ(s.drop_count, 0);
    EXPECT_EQ(s.miss_count, 0);
  }
}

// The host's call fills free slots only; datagrams that find the ring
// full are the thread's to count and drop.
TEST(VideoPause, TakeNeverDropsIntoAFullRing) {
  Receiver r(2 * kDatagramSize);  // three slots, two buffered at most
  ASSERT_NE(r.get(), nullptr);
  long_pauses(r, 1000);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  send_pattern(src, 0, 1);
  ASSERT_TRUE(r.settle(1, 1));
  send_pattern(src, 1, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint32_t got = 0;
  uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(got, 2 * kDatagramSize);
  EXPECT_TRUE(is_pattern(b, 0));
  EXPECT_TRUE(is_pattern(b + kDatagramSize, 1));
  lumatuner_video_stats_t s = r.stats();
  EXPECT_EQ(s.pkt_count, 2);
  EXPECT_EQ(s.drop_count, 0);
  // The block is held: after its pause the thread finds the ring full.
  ASSERT_TRUE(r.settle(5, 2, 3));
  EXPECT_EQ(lumatuner_video_recv(r.get(), 1 << 20, &got), nullptr);
  s = r.stats();
  EXPECT_EQ(s.miss_count, 0);
}

// Once the thread has ended, no more arrives, not even through the host.
TEST(VideoPause, TakeCollectsNothingOnceTheThreadHasEnded) {
  Receiver r(100 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  send_pattern(src, 0, 2);
  ASSERT_TRUE(r.settle(2, 2));
  r.get()->stop.store(true);
  r.get()->thread.join();
  send_pattern(src, 2, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint32_t got = 0;
  uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(got, 2 * kDatagramSize);
  EXPECT_TRUE(is_pattern(b, 0));
  EXPECT_EQ(lumatuner_video_recv(r.get(), 1 << 20, &got), nullptr);
  EXPECT_EQ(r.stats().pkt_count, 2);
}

// A socket failure that the host's call meets ends the thread as one that
// the thread meets would; what is buffered stays readable.
TEST(VideoPause, SocketFailureInTheHostsCallEndsTheThread) {
  Receiver r(100 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  long_pauses(r, 1000);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  send_pattern(src, 0, 1);
  ASSERT_TRUE(r.settle(1, 1));
  lumatuner_video_t *vs = r.get();
  // Swapped under the receiving flag, so that the thread's use of the
  // socket is ordered before the swap and after the swap back.
  while (vs->receiving.exchange(true)) std::this_thread::yield();
  lumatuner::os::Socket saved = vs->sock;
  vs->sock = lumatuner::os::kInvalidSocket;
  vs->receiving.store(false);
  uint32_t got = 0;
  uint8_t *b = lumatuner_video_recv(vs, 1 << 20, &got);
  ASSERT_EQ(got, kDatagramSize);
  EXPECT_TRUE(is_pattern(b, 0));
  EXPECT_TRUE(vs->stop.load());
  auto t0 = std::chrono::steady_clock::now();
  vs->thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  vs->sock = saved;
  send_pattern(src, 1, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(lumatuner_video_recv(vs, 1 << 20, &got), nullptr);
  EXPECT_EQ(r.stats().pkt_count, 1);
}

// A signal that interrupts a pause does not start it over.
TEST(VideoPause, SignalsDoNotLengthenAPause) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = [](int) {};
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> elapsed_us{0};
  std::thread sleeper([&] {
    uint64_t t0 = lumatuner::os::monotonic_us();
    lumatuner::os::pause_us(300000);
    elapsed_us.store(lumatuner::os::monotonic_us() - t0);
    done.store(true);
  });
  // Every 20 ms for up to 3 s: a pause that restarted on each would never
  // end in that time.
  int sent = 0;
  for (int i = 0; i < 150 && !done.load(); i++) {
    pthread_kill(sleeper.native_handle(), SIGUSR1);
    sent++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sleeper.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(sent, 5);
  EXPECT_GE(elapsed_us.load(), 300000u);
  EXPECT_LT(elapsed_us.load(), 2000000u);
}

// The host's wait.

struct WaitOutcome {
  int result;
  long ms;
};

WaitOutcome timed_wait(lumatuner_video_t *vs, uint32_t min_bytes,
                       uint32_t timeout_ms) {
  WaitOutcome o{0, 0};
  o.ms = lttest::ms_taken(
      [&] { o.result = lumatuner_video_wait(vs, min_bytes, timeout_ms); });
  return o;
}

// What is buffered when the wait looks: datagrams in the ring, of which
// the host holds a block, against the bytes asked for.
struct BufferedCase {
  const char *name;
  uint32_t ring_datagrams;
  uint64_t sent;
  uint32_t held;  // datagrams of the block taken before the wait
  uint32_t min_bytes;
  int expected;
};

const BufferedCase kBufferedCases[] = {
    {"ZeroBytesMeansOneDatagram", 10, 1, 0, 0, LUMATUNER_WAIT_READY},
    {"ExactlyEnough", 10, 5, 0, 5 * kDatagramSize, LUMATUNER_WAIT_READY},
    {"PartOfADatagramRoundsUp", 10, 5, 0, 4 * kDatagramSize + 1,
     LUMATUNER_WAIT_READY},
    {"OneByteShort", 10, 5, 0, 5 * kDatagramSize + 1, LUMATUNER_WAIT_TIMEOUT},
    {"MoreThanTheRingHoldsIsCapped", 3, 3, 0, 1u << 30, LUMATUNER_WAIT_READY},
    {"HeldBlockDoesNotCount", 10, 5, 2, 4 * kDatagramSize,
     LUMATUNER_WAIT_TIMEOUT},
    {"WhatFollowsTheHeldBlock", 10, 5, 2, 3 * kDatagramSize,
     LUMATUNER_WAIT_READY},
    {"CapLeavesRoomForTheHeldBlock", 3, 3, 2, 1u << 30, LUMATUNER_WAIT_READY},
};

void PrintTo(const BufferedCase &c, std::ostream *os) { *os << c.name; }

class VideoWaitBuffered : public testing::TestWithParam<BufferedCase> {};

// With the data in the ring already, a wait returns at once and the
// thread wakes nobody; with too little, it waits out its time-out.
TEST_P(VideoWaitBuffered, ReturnsAtOnceOrAtTheTimeout) {
  const BufferedCase &c = GetParam();
  Receiver r(c.ring_datagrams * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  send_pattern(src, 0, c.sent);
  ASSERT_TRUE(
      r.settle(static_cast<int32_t>(c.sent), static_cast<uint32_t>(c.sent)));
  uint32_t got = 0;
  if (c.held > 0) {
    ASSERT_NE(lumatuner_video_recv(r.get(), c.held * kDatagramSize, &got),
              nullptr);
    ASSERT_EQ(got, c.held * kDatagramSize);
  }
  WaitOutcome o = timed_wait(r.get(), c.min_bytes, 200);
  EXPECT_EQ(o.result, c.expected);
  if (c.expected == LUMATUNER_WAIT_READY) {
    EXPECT_LT(o.ms, 150);
  } else {
    EXPECT_GE(o.ms, 199);
    EXPECT_LT(o.ms, 2000);
  }
  EXPECT_EQ(r.get()->host_wakeups.load(), 0u);
  // The held block is still the host's, and comes after the wait.
  if (c.held > 0) {
    uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(is_pattern(b, c.held));
  }
}

INSTANTIATE_TEST_SUITE_P(Video, VideoWaitBuffered,
                         testing::ValuesIn(kBufferedCases),
                         [](const auto &info) { return info.param.name; });

// Sends pattern datagrams first..first+count-1 every gap_ms on a thread of
// its own; sent() tells how many have gone.
class SlowSender {
 public:
  SlowSender(TsSource &src, uint64_t first, uint64_t count, int gap_ms)
      : thread_([this, &src, first, count, gap_ms] {
          for (uint64_t i = first; i < first + count; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            std::vector<uint8_t> d = pattern(i);
            sent_.fetch_add(1);
            if (!src.send_raw(d.data(), d.size())) break;
          }
        }) {}
  ~SlowSender() { thread_.join(); }
  uint64_t sent() const { return sent_.load(); }

 private:
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// A datagram every 10 ms: the wait returns once the twentieth is in, not
// before, and the thread wakes the host once at most for all of them (the
// host may collect the last itself when it knows the stream's pace).
TEST(VideoWait, ReturnsAtTheThresholdWokenOnce) {
  Receiver r(100 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  SlowSender sender(src, 0, 20, 10);
  WaitOutcome o = timed_wait(r.get(), 20 * kDatagramSize, 30000);
  ASSERT_EQ(o.result, LUMATUNER_WAIT_READY);
  EXPECT_EQ(sender.sent(), 20u);
  EXPECT_EQ(r.buffered(), 20u);
  EXPECT_LE(r.get()->host_wakeups.load(), 1u);
  uint32_t got = 0;
  uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got);
  ASSERT_EQ(got, 20 * kDatagramSize);
  for (uint64_t i = 0; i < 20; i++)
    EXPECT_TRUE(is_pattern(b + i * kDatagramSize, i)) << i;
}

// A wait that was woken leaves nothing behind: the next ones, with no data
// in between, wait out their whole time-out.
TEST(VideoWait, TwoWaitsInARowWithoutDataBothTimeOut) {
  Receiver r(100 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  {
    SlowSender sender(src, 0, 3, 30);
    ASSERT_EQ(timed_wait(r.get(), 3 * kDatagramSize, 30000).result,
              LUMATUNER_WAIT_READY);
  }
  uint32_t got = 0;
  while (lumatuner_video_recv(r.get(), 1 << 20, &got) != nullptr) {
  }
  for (int i = 0; i < 2; i++) {
    WaitOutcome o = timed_wait(r.get(), kDatagramSize, 300);
    EXPECT_EQ(o.result, LUMATUNER_WAIT_TIMEOUT) << i;
    EXPECT_GE(o.ms, 299) << i;
    EXPECT_LT(o.ms, 2300) << i;
  }
}

// A timer signal every 20 ms interrupts the waiting thread: the wait
// neither ends early nor starts its time-out again.
TEST(VideoWait, SignalTimerOnTheWaitingThreadKeepsTheDeadline) {
  Receiver r(100 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  lttest::Watchdog watchdog("lumatuner_video_wait under a signal timer", 30);
  lttest::SignalTimer timer(20);
  WaitOutcome o = timed_wait(r.get(), kDatagramSize, 500);
  EXPECT_EQ(o.result, LUMATUNER_WAIT_TIMEOUT);
  EXPECT_GE(o.ms, 499);
  EXPECT_LT(o.ms, 2500);
  EXPECT_GE(timer.delivered(), 10);
}

// Destroyed by another thread, the receiver ends the wait at once, and
// frees nothing while the wait is still inside it.
TEST(VideoWait, DestroyFromAnotherThreadEndsTheWait) {
  lumatuner_video_t *vs = lumatuner_video_create(0, 100 * kDatagramSize);
  ASSERT_NE(vs, nullptr);
  std::atomic<int> result{99};
  std::atomic<int64_t> returned_ns{0};
  std::thread waiter([&] {
    result.store(lumatuner_video_wait(vs, kDatagramSize, 30000));
    returned_ns.store(
        std::chrono::steady_clock::now().time_since_epoch().count());
  });
  // Relaxed would do; the test only needs the waiter to be asleep.
  while (vs->wait_slots.load() == 0) std::this_thread::yield();
  auto t0 = std::chrono::steady_clock::now();
  long ms = lttest::ms_taken([&] { lumatuner_video_destroy(vs); });
  waiter.join();
  EXPECT_EQ(result.load(), LUMATUNER_WAIT_DESTROYED);
  auto waited =
      std::chrono::nanoseconds(returned_ns.load()) - t0.time_since_epoch();
  EXPECT_LT(waited, std::chrono::milliseconds(500));
  EXPECT_LT(ms, 3000);
}

// The receive thread's socket fails while the host sleeps: the wait ends
// with the failure, and what came before stays readable.
TEST(VideoWait, SocketFailureEndsTheWait) {
  Receiver r(100 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  long_pauses(r, 300);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  send_pattern(src, 0, 1);
  ASSERT_TRUE(r.settle(1, 1));
  lumatuner_video_t *vs = r.get();
  std::atomic<int> result{99};
  std::thread waiter([&] {
    result.store(lumatuner_video_wait(vs, 2 * kDatagramSize, 30000));
  });
  while (vs->wait_slots.load() == 0) std::this_thread::yield();
  // Swapped under the receiving flag, as the thread's and the host's fills
  // take it (see SocketFailureInTheHostsCallEndsTheThread).
  while (vs->receiving.exchange(true)) std::this_thread::yield();
  lumatuner::os::Socket saved = vs->sock;
  vs->sock = lumatuner::os::kInvalidSocket;
  vs->receiving.store(false);
  long ms = lttest::ms_taken([&] { waiter.join(); });
  EXPECT_EQ(result.load(), LUMATUNER_WAIT_FAILED);
  EXPECT_LT(ms, 3000);
  // Enough is buffered comes first; then the failure, at once.
  EXPECT_EQ(timed_wait(vs, kDatagramSize, 5000).result, LUMATUNER_WAIT_READY);
  WaitOutcome o = timed_wait(vs, 2 * kDatagramSize, 5000);
  EXPECT_EQ(o.result, LUMATUNER_WAIT_FAILED);
  EXPECT_LT(o.ms, 1000);
  uint32_t got = 0;
  uint8_t *b = lumatuner_video_recv(vs, 1 << 20, &got);
  ASSERT_EQ(got, kDatagramSize);
  EXPECT_TRUE(is_pattern(b, 0));
  vs->thread.join();
  vs->sock = saved;
}

TEST(VideoWait, NullReceiverHasNoneToWaitFor) {
  EXPECT_EQ(lumatuner_video_wait(nullptr, 1, 1000), LUMATUNER_WAIT_NO_RECEIVER);
}

// Platforms without recvmmsg take one datagram per call.

TEST(VideoOneAtATime, RecvOneTakesOneDatagramPerCall) {
  lumatuner::os::Socket s = lumatuner::os::udp_socket();
  ASSERT_NE(s, lumatuner::os::kInvalidSocket);
  ASSERT_TRUE(lumatuner::os::bind_ipv4(s, kLoopback, 0));
  ASSERT_TRUE(lumatuner::os::set_int_option(
      s, lumatuner::os::Option::kRecvTimeoutMs, 200));
  uint16_t port = 0;
  ASSERT_TRUE(lumatuner::os::local_address(s, nullptr, &port));
  TsSourceConfig cfg;
  cfg.ip = kLoopback;
  cfg.port = port;
  cfg.content = TsContent::kPattern;
  cfg.bit_rate = 0;
  TsSource src(cfg);
  std::vector<uint8_t> big(1400, 0x47);
  send_pattern(src, 0, 1);
  ASSERT_TRUE(src.send_raw(big.data(), big.size()));
  send_pattern(src, 1, 1);
  std::vector<uint8_t> ring(4 * kDatagramSize);
  uint8_t *bufs[4] = {&ring[0], &ring[kDatagramSize], &ring[2 * kDatagramSize],
                      &ring[3 * kDatagramSize]};
  lumatuner::os::BatchDatagram out[4];
  struct Want {
    uint32_t size;
    bool truncated;
    int64_t pattern;  // -1: not a pattern datagram
  };
  const Want want[] = {{kDatagramSize, false, 0},
                       {kDatagramSize, true, -1},
                       {kDatagramSize, false, 1}};
  for (const Want &w : want) {
    ASSERT_EQ(lumatuner::os::recv_one(s, bufs, kDatagramSize, 4, out, true), 1);
    EXPECT_EQ(out[0].size, w.size);
    EXPECT_EQ(out[0].truncated, w.truncated);
    if (w.pattern >= 0) {
      EXPECT_TRUE(is_pattern(bufs[0], static_cast<uint64_t>(w.pattern)));
    }
  }
  EXPECT_EQ(lumatuner::os::recv_one(s, bufs, kDatagramSize, 4, out, true),
            lumatuner::os::kIoTimeout);
  // Without waiting an empty socket answers at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lumatuner::os::recv_one(s, bufs, kDatagramSize, 4, out, false),
            lumatuner::os::kIoTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0,
            std::chrono::milliseconds(150));
  send_pattern(src, 2, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(lumatuner::os::recv_one(s, bufs, kDatagramSize, 4, out, false), 1);
  EXPECT_TRUE(is_pattern(bufs[0], 2));
  EXPECT_EQ(lumatuner::os::recv_one(s, bufs, kDatagramSize, 0, out, true), 0);
  lumatuner::os::close_socket(s);
}

// The receiver held to one datagram per call, as there: a paced stream
// with odd lengths between arrives whole and exactly counted.
TEST(VideoOneAtATime, ReceiverKeepsUpAndCountsExactly) {
  Receiver r(8u << 20);
  ASSERT_NE(r.get(), nullptr);
  r.get()->max_batch.store(1);
  TsSourceConfig cfg = source_to(r, TsContent::kPattern, lumabox::kQamBitRate);
  TsSource src(cfg);
  ASSERT_TRUE(src.open());
  src.faults().odd_every = 5;
  src.faults().drop_every = 211;
  ASSERT_TRUE(src.send(3000));
  lumabox::TsSent sent = src.sent();
  ASSERT_TRUE(r.settle(3000, 3000));
  uint64_t checksum = 0xcbf29ce484222325ull, bytes = 0;
  uint32_t got = 0;
  while (uint8_t *b = lumatuner_video_recv(r.get(), 1 << 20, &got)) {
    checksum = lumabox::fnv1a64(checksum, b, got);
    bytes += got;
  }
  EXPECT_EQ(bytes, sent.bytes);
  EXPECT_EQ(checksum, sent.checksum);
  lumatuner_video_stats_t s = r.stats();
  EXPECT_EQ(s.pkt_count, 3000);
  EXPECT_EQ(s.drop_count, 0);
  EXPECT_EQ(s.miss_count, static_cast<int32_t>(sent.packets_dropped));
  EXPECT_GT(sent.packets_dropped, 0u);
  EXPECT_GT(sent.odd_datagrams, 0u);
}

// Producer and consumer at once.

// The host holds each block for a while as the thread keeps filling a small
// ring; a block's checksum when handed out and when given back must agree,
// and every datagram in it must be a whole, in-order pattern datagram.
// A flush in the middle of a burst, while the thread may be between
// counting a batch and publishing it: afterwards the statistics count
// exactly the datagrams the host is handed (and those dropped into a full
// ring). Counting runs ahead of publishing, so each round waits until the
// two agree; a count that a flush lost never does.
TEST(VideoStress, FlushMidBurstKeepsCountsAndDataInStep) {
  Receiver r(8192 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  // The thread takes every batch at once, never pausing, so that it is
  // busy counting and publishing when the flush comes.
  r.get()->max_pause_us.store(0);
  TsSource src(source_to(r, TsContent::kPattern, 0));
  constexpr uint64_t kBurst = 200;
  int mismatched = 0;
  for (uint64_t round = 0; round < 400 && mismatched < 3; round++) {
    std::atomic<uint64_t> sent{0};
    std::thread sender([&] {
      for (uint64_t i = 0; i < kBurst; i++) {
        std::vector<uint8_t> d = pattern(round * kBurst + i);
        if (!src.send_raw(d.data(), d.size())) break;
        sent.store(i + 1, std::memory_order_relaxed);
      }
    });
    while (sent.load(std::memory_order_relaxed) < kBurst / 2)
      std::this_thread::yield();
    lumatuner_video_flush(r.get());
    sender.join();
    uint64_t taken = 0;
    lumatuner_video_stats_t s{};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      uint32_t got = 0;
      while (lumatuner_video_recv(r.get(), 64 * kDatagramSize, &got) != nullptr)
        taken += got / kDatagramSize;
      s = r.stats();
      if (static_cast<uint64_t>(s.pkt_count) == taken + s.drop_count) break;
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (static_cast<uint64_t>(s.pkt_count) != taken + s.drop_count) {
      ADD_FAILURE() << "round " << round << ": counted " << s.pkt_count
                    << ", handed out " << taken << ", dropped " << s.drop_count;
      mismatched++;
    }
  }
}

TEST(VideoStress, HeldBlocksAreNeverOverwritten) {
  Receiver r(24 * kDatagramSize);
  ASSERT_NE(r.get(), nullptr);
  TsSourceConfig cfg = source_to(r, TsContent::kPattern, 0);
  cfg.limit = 60000;
  TsSource src(cfg);
  src.faults().odd_every = 7;  // exercises moving datagrams down in a batch
  ASSERT_TRUE(src.start());
  uint64_t blocks = 0, datagrams = 0, last_index = 0;
  bool first = true, intact = true, whole = true, ordered = true;
  uint32_t max_size = 3 * kDatagramSize;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!src.done() && std::chrono::steady_clock::now() < end) {
    uint32_t got = 0;
    uint8_t *b = lumatuner_video_recv(r.get(), max_size, &got);
    max_size = max_size % (11 * kDatagramSize) + kDatagramSize;
    if (b == nullptr) {
      std::this_thread::yield();
      continue;
    }
    blocks++;
    uint64_t before = lumabox::fnv1a64(0, b, got);
    for (uint32_t off = 0; off < got; off += kDatagramSize) {
      uint64_t idx = pattern_index(b + off);
      whole = whole && is_pattern(b + off, idx);
      ordered = ordered && (first || idx > last_index);
      first = false;
      last_index = idx;
      datagrams++;
    }
    // Hold the block while more datagrams arrive.
    for (volatile int spin = 0; spin < 20000; spin = spin + 1) {
    }
    intact = intact && lumabox::fnv1a64(0, b, got) == before;
  }
  src.stop();
  EXPECT_TRUE(intact);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(ordered);
  EXPECT_GT(blocks, 100u);
  lumatuner_video_stats_t s = r.stats();
  EXPECT_EQ(s.te_count, 0);
  // Drops leave gaps in the pattern's PID, so only the count is checked.
  EXPECT_LE(datagrams, static_cast<uint64_t>(s.pkt_count));
}

}  // namespace
