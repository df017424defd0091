#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lumabox/box.h"
#include "lumatuner.h"
#include "os/os.h"
#include "protocol/net.h"
#include "support/netns.h"
#include "support/signals.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Search {
  int count;
  std::vector<lumatuner_found_device_t> found;
  int64_t elapsed_ms;
};

Search search(uint32_t target_ip, uint32_t type, uint32_t id, int max_count) {
  Search s;
  // Stale contents, so that a field the search forgets to set shows.
  constexpr uint32_t kStale = 0xA5A5A5A5u;
  s.found.assign(static_cast<size_t>(std::max(max_count, 1)) + 1,
                 lumatuner_found_device_t{kStale, kStale, kStale});
  auto t0 = Clock::now();
  s.count = lumatuner_discover_find_devices_custom(target_ip, type, id,
                                                   s.found.data(), max_count);
  s.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0)
          .count();
  if (s.count >= 0) s.found.resize(static_cast<size_t>(s.count));
  return s;
}

// Sockets a search opens on this host: one per local address, at most 16,
// or the one wildcard socket.
uint32_t socket_count() {
  lumatuner::os::Ipv4Interface found[lumatuner::os::kMaxInterfaces];
  size_t n =
      lumatuner::os::ipv4_interfaces(found, lumatuner::os::kMaxInterfaces);
  return static_cast<uint32_t>(n == 0 ? 1 : std::min<size_t>(n, 16));
}

constexpr uint32_t kBoxId = 0x1E12345Eu;  // E is its correct check digit

lumabox::BoxConfig box_config() {
  lumabox::BoxConfig c;
  c.device_id = kBoxId;
  return c;
}

// Filters and malformed replies from an emulated box.

struct ReplyCase {
  const char *name;
  lumabox::DiscoveryReply reply;
  uint32_t want_type;
  uint32_t want_id;
  bool found;
  uint32_t type;  // recorded when found
  uint32_t id;
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// The box answers every request whatever it asks for, so what is reported
// is decided by the library's own filters.
TEST_P(ReplyTest, ReportsWhatPassesTheFilters) {
  const ReplyCase &c = GetParam();
  lumabox::Box box(box_config());
  ASSERT_TRUE(box.start());
  box.discovery().faults().ignore_filter = true;
  box.discovery().faults().reply = static_cast<int>(c.reply);

  Search s = search(box.ip(), c.want_type, c.want_id, 4);
  ASSERT_EQ(s.count, c.found ? 1 : 0);
  EXPECT_GE(box.discovery().requests(), 4u);
  if (!c.found) return;
  EXPECT_EQ(s.found[0].ip_addr, box.ip());
  EXPECT_EQ(s.found[0].device_type, c.type);
  EXPECT_EQ(s.found[0].device_id, c.id);
}

using R = lumabox::DiscoveryReply;
constexpr uint32_t kAny = 0xFFFFFFFFu;
constexpr uint32_t kType = lumabox::kTunerDeviceType;

INSTANTIATE_TEST_SUITE_P(
    Discover, ReplyTest,
    ::testing::Values(
        ReplyCase{"AnyAny", R::kNormal, kAny, kAny, true, kType, kBoxId},
        ReplyCase{"TypeMatches", R::kNormal, kType, kAny, true, kType, kBoxId},
        ReplyCase{"TypeDiffers", R::kNormal, kType + 1, kAny, false, 0, 0},
        ReplyCase{"IdMatches", R::kNormal, kAny, kBoxId, true, kType, kBoxId},
        ReplyCase{"IdDiffers", R::kNormal, kAny, kBoxId ^ 0x10, false, 0, 0},
        ReplyCase{"BothMatch", R::kNormal, kType, kBoxId, true, kType, kBoxId},
        ReplyCase{"TypeMatchesIdDiffers", R::kNormal, kType, 7, false, 0, 0},
        ReplyCase{"ZeroFiltersMissNormalReply", R::kNormal, 0, 0, false, 0, 0},
        ReplyCase{"WrongFrameType", R::kWrongFrameType, kAny, kAny, false, 0,
                  0},
        ReplyCase{"BadCrc", R::kBadCrc, kAny, kAny, false, 0, 0},
        ReplyCase{"NoTypeTagAny", R::kNoTypeTag, kAny, kAny, true, 0, kBoxId},
        ReplyCase{"NoTypeTagZeroType", R::kNoTypeTag, 0, kBoxId, true, 0,
                  kBoxId},
        ReplyCase{"NoTypeTagRealType", R::kNoTypeTag, kType, kAny, false, 0, 0},
        ReplyCase{"NoIdTagAny", R::kNoIdTag, kAny, kAny, true, kType, 0},
        ReplyCase{"NoIdTagZeroId", R::kNoIdTag, kType, 0, true, kType, 0},
        ReplyCase{"NoIdTagRealId", R::kNoIdTag, kAny, kBoxId, false, 0, 0},
        ReplyCase{"OddLengthsAny", R::kOddLengthTags, kAny, kAny, true, 0, 0},
        ReplyCase{"OddLengthsZero", R::kOddLengthTags, 0, 0, true, 0, 0},
        ReplyCase{"OddLengthsReal", R::kOddLengthTags, kType, kBoxId, false, 0,
                  0},
        ReplyCase{"ExtraTagsSkipped", R::kExtraTags, kType, kBoxId, true, kType,
                  kBoxId}),
    [](const ::testing::TestParamInfo<ReplyCase> &i) { return i.param.name; });

// Counting, timing and arguments.

TEST(Discover, BoxAnsweringManyTimesIsReportedOnce) {
  lumabox::Box box(box_config());
  ASSERT_TRUE(box.start());
  box.discovery().faults().extra_copies = 3;

  Search s = search(box.ip(), kAny, kAny, 8);
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.found[0].ip_addr, box.ip());
  EXPECT_EQ(s.found[0].device_id, kBoxId);
  // A unicast search asks the one address once per socket in each of its
  // four attempts; every one of those requests was answered four times.
  EXPECT_EQ(box.discovery().requests(), 4 * socket_count());
}

TEST(Discover, MaxCountOneReturnsAtFirstReply) {
  lumabox::Box box(box_config());
  ASSERT_TRUE(box.start());
  Search s = search(box.ip(), kAny, kBoxId, 1);
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.found[0].device_id, kBoxId);
  // A full search lasts about a second; the first reply comes at once.
  EXPECT_LT(s.elapsed_ms, 600);
}

TEST(Discover, SilentBoxGivesZeroAfterFourAttempts) {
  lumabox::Box box(box_config());
  ASSERT_TRUE(box.start());
  box.discovery().faults().silent = true;
  Search s = search(box.ip(), kAny, kAny, 4);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(box.discovery().requests(), 4 * socket_count());
  EXPECT_GE(s.elapsed_ms, 900);
  EXPECT_LT(s.elapsed_ms, 4000);
}

// A host's periodic timer interrupts the wait every 100 ms; each attempt
// must still end on time instead of starting its wait over.
TEST(Discover, SignalTimerOnTheCallerKeepsTheAttemptsOnTime) {
  lumabox::Box box(box_config());
  ASSERT_TRUE(box.start());
  box.discovery().faults().silent = true;
  lttest::Watchdog watchdog("discovery under a signal timer", 60);
  lttest::SignalTimer timer(100);
  Search s = search(box.ip(), kAny, kAny, 4);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(box.discovery().requests(), 4 * socket_count());
  EXPECT_GE(s.elapsed_ms, 900);
  EXPECT_LT(s.elapsed_ms, 4000);
  EXPECT_GE(timer.delivered(), 5);
}

TEST(Discover, LateReplyIsStillTaken) {
  lumabox::Box box(box_config());
  ASSERT_TRUE(box.start());
  box.discovery().faults().delay_ms = 400;
  Search s = search(box.ip(), kAny, kAny, 1);
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.found[0].ip_addr, box.ip());
}

TEST(Discover, MaxCountBelowOneIsRejected) {
  lumatuner_found_device_t found[1];
  for (int max_count : {0, -1, -1000}) {
    auto t0 = Clock::now();
    EXPECT_EQ(
        lumatuner_discover_find_devices_custom(0, kAny, kAny, found, max_count),
        -1)
        << max_count;
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(200));
  }
  EXPECT_EQ(lumatuner_discover_find_devices_custom(0, kAny, kAny, nullptr, 1),
            -1);
}

// No state outlives a call: searches on two threads each see their own box.
TEST(Discover, ConcurrentSearchesDoNotMix) {
  lumabox::Box a(box_config()), b;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  Search sa, sb;
  std::thread ta([&] { sa = search(a.ip(), kAny, kAny, 4); });
  std::thread tb([&] { sb = search(b.ip(), kAny, kAny, 4); });
  ta.join();
  tb.join();
  ASSERT_EQ(sa.count, 1);
  ASSERT_EQ(sb.count, 1);
  EXPECT_EQ(sa.found[0].ip_addr, a.ip());
  EXPECT_EQ(sa.found[0].device_id, a.device_id());
  EXPECT_EQ(sb.found[0].ip_addr, b.ip());
  EXPECT_EQ(sb.found[0].device_id, b.device_id());
}

// Device identifiers.

// Upper seven digits plus the one check digit that validates them, found
// through the public call alone.
uint32_t with_valid_check_digit(uint32_t id) {
  uint32_t valid = 0, hits = 0;
  for (uint32_t d0 = 0; d0 < 16; d0++) {
    uint32_t candidate = (id & ~0xFu) | d0;
    if (lumatuner_discover_validate_device_id(candidate)) {
      valid = candidate;
      hits++;
    }
  }
  EXPECT_EQ(hits, 1u) << std::hex << id;
  return valid;
}

TEST(DeviceId, EverySingleDigitChangeIsInvalid) {
  std::mt19937 gen(77);
  std::vector<uint32_t> ids = {0x00000000u, 0xFFFFFFFFu, kBoxId};
  for (uint32_t seed : {1u, 0x7F4D0102u, 0xABCDEu})
    ids.push_back(lumabox::make_device_id(seed));
  for (int i = 0; i < 64; i++) ids.push_back(with_valid_check_digit(gen()));
  for (uint32_t id : ids) {
    ASSERT_EQ(lumatuner_discover_validate_device_id(id), 1) << std::hex << id;
    for (int digit = 0; digit < 8; digit++) {
      uint32_t shift = 4u * static_cast<uint32_t>(digit);
      for (uint32_t x = 1; x < 16; x++) {
        uint32_t changed = id ^ (x << shift);
        EXPECT_EQ(lumatuner_discover_validate_device_id(changed), 0)
            << std::hex << id << " -> " << changed;
      }
    }
  }
}

TEST(DeviceId, EmulatorAssignsValidIdentifiers) {
  for (int i = 0; i < 3; i++) {
    lumabox::Box box;
    ASSERT_TRUE(box.start());
    EXPECT_EQ(lumatuner_discover_validate_device_id(box.device_id()), 1)
        << std::hex << box.device_id();
    Search s = search(box.ip(), kAny, box.device_id(), 1);
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(lumatuner_discover_validate_device_id(s.found[0].device_id), 1);
  }
}

// Hostile datagrams from a raw peer.

Bytes reply_frame(uint32_t type, uint32_t id, uint16_t frame_type,
                  size_t padding = 0) {
  lumatuner_pkt_t p;
  lumatuner_pkt_reset(&p);
  lumatuner_pkt_write_u8(&p, TAG_DEVICE_TYPE);
  lumatuner_pkt_write_var_length(&p, 4);
  lumatuner_pkt_write_u32(&p, type);
  lumatuner_pkt_write_u8(&p, TAG_DEVICE_ID);
  lumatuner_pkt_write_var_length(&p, 4);
  lumatuner_pkt_write_u32(&p, id);
  if (padding >= 3) {
    // One unknown item whose value fills the rest of the padding.
    uint32_t len = static_cast<uint32_t>(padding - 3);
    lumatuner_pkt_write_u8(&p, 0x40);
    lumatuner_pkt_write_u8(&p, static_cast<uint8_t>(0x80 | (len & 0x7F)));
    lumatuner_pkt_write_u8(&p, static_cast<uint8_t>(len >> 7));
    Bytes fill(len, 0x5A);
    lumatuner_pkt_write_mem(&p, fill.data(), len);
  }
  lumatuner_pkt_seal_frame(&p, frame_type);
  EXPECT_EQ(p.overflow, 0);
  return Bytes(p.start, p.end);
}

Bytes frame_of_payload(const Bytes &payload, uint16_t frame_type) {
  lumatuner_pkt_t p;
  lumatuner_pkt_reset(&p);
  lumatuner_pkt_write_mem(&p, payload.data(),
                          static_cast<uint32_t>(payload.size()));
  lumatuner_pkt_seal_frame(&p, frame_type);
  return Bytes(p.start, p.end);
}

Bytes with_size(Bytes b, size_t size, uint8_t fill) {
  b.resize(size, fill);
  return b;
}

constexpr uint32_t kGoodId = 0x1E00A0A1u;
constexpr uint32_t kJunkId = 0x1E00B0B1u;

Bytes good() { return reply_frame(kType, kGoodId, FRAME_DISCOVER_REPLY); }
Bytes junk_reply() { return reply_frame(kType, kJunkId, FRAME_DISCOVER_REPLY); }

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(gen());
  return b;
}

Bytes bad_crc(Bytes b) {
  b.back() ^= 0x01;
  return b;
}

Bytes header_only(uint16_t n) {
  return {0x00, FRAME_DISCOVER_REPLY, static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

// Answers every datagram it gets on port 65001 with a fixed list of
// datagrams, from its own 127.79.x.y address.
class RawPeer {
 public:
  explicit RawPeer(std::vector<Bytes> answers) : answers_(std::move(answers)) {}
  ~RawPeer() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool start() {
    std::mt19937 gen(std::random_device{}() ^ static_cast<uint32_t>(getpid()));
    for (int i = 0; i < 64 && fd_ < 0; i++) {
      ip_ = 0x7F4F0000u | (1 + gen() % 0xFFFE);
      fd_ = lumabox::bind_udp(ip_, lumabox::kBoxPort, 100);
    }
    if (fd_ < 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  uint32_t ip() const { return ip_; }

 private:
  void run() {
    uint8_t buf[2048];
    // Relaxed: the flag only asks the loop to end; join orders the rest.
    while (!stop_.load(std::memory_order_relaxed)) {
      sockaddr_in from;
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0,
                           reinterpret_cast<sockaddr *>(&from), &len);
      if (n < 0) continue;
      for (const Bytes &a : answers_) {
        sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from),
               len);
        // Paced so that the largest datagrams do not overrun the
        // discovering socket's receive buffer.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  std::vector<Bytes> answers_;
  int fd_ = -1;
  uint32_t ip_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

struct DatagramCase {
  const char *name;
  std::vector<Bytes> answers;
  int count;
  uint32_t type;  // of the record when count is 1
  uint32_t id;
};

void PrintTo(const DatagramCase &c, std::ostream *os) { *os << c.name; }

class DatagramTest : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(DatagramTest, HostileDatagramsAreDropped) {
  const DatagramCase &c = GetParam();
  RawPeer peer(c.answers);
  ASSERT_TRUE(peer.start());
  Search s = search(peer.ip(), kAny, kAny, 1);
  ASSERT_EQ(s.count, c.count);
  if (c.count == 0) return;
  EXPECT_EQ(s.found[0].ip_addr, peer.ip());
  EXPECT_EQ(s.found[0].device_type, c.type);
  EXPECT_EQ(s.found[0].device_id, c.id);
}

std::vector<Bytes> then_good(std::vector<Bytes> junk) {
  junk.push_back(good());
  return junk;
}

// Every datagram here must be dropped: none is a complete, intact
// discovery reply that fits the receive buffer.
std::vector<Bytes> all_junk() {
  return {
      Bytes{},
      Bytes{0x00},
      Bytes{0x00, 0x03, 0x00},
      header_only(12),
      with_size(good(), 19, 0),
      header_only(0xFFFF),
      with_size(header_only(0xFFFF), 2050, 0xEE),
      with_size(header_only(0xFFFF), 65507, 0xEE),
      bad_crc(junk_reply()),
      reply_frame(kType, kJunkId, FRAME_DISCOVER_REQUEST),
      reply_frame(kType, kJunkId, FRAME_GETSET_REPLY),
      random_bytes(20, 1),
      random_bytes(1500, 2),
      random_bytes(65507, 3),
      // An intact reply at the front of a datagram too long for the
      // buffer: the datagram was cut, so nothing in it is trusted.
      with_size(junk_reply(), 2051, 0x00),
      with_size(junk_reply(), 65507, 0x00),
      reply_frame(kType, kJunkId, FRAME_DISCOVER_REPLY, 2043 - 12),
  };
}

INSTANTIATE_TEST_SUITE_P(
    Discover, DatagramTest,
    ::testing::Values(
        DatagramCase{"JunkOnly", all_junk(), 0, 0, 0},
        DatagramCase{"JunkThenReply", then_good(all_junk()), 1, kType, kGoodId},
        DatagramCase{"EmptyThenReply", then_good({Bytes{}}), 1, kType, kGoodId},
        DatagramCase{"Length65535ThenReply",
                     then_good({with_size(header_only(0xFFFF), 65507, 0)}), 1,
                     kType, kGoodId},
        DatagramCase{"OversizedThenReply",
                     then_good({with_size(junk_reply(), 65507, 0)}), 1, kType,
                     kGoodId},
        DatagramCase{"BadCrcThenReply", then_good({bad_crc(junk_reply())}), 1,
                     kType, kGoodId},
        // Accepted edge cases: still whole, intact replies.
        DatagramCase{
            "FrameFillingTheBuffer",
            {reply_frame(kType, kGoodId, FRAME_DISCOVER_REPLY, 2042 - 12)},
            1,
            kType,
            kGoodId},
        DatagramCase{"TrailingBytesAfterFrame",
                     {with_size(good(), 60, 0xCC)},
                     1,
                     kType,
                     kGoodId},
        DatagramCase{"ItemRunningPastPayloadEndsTheWalk",
                     {frame_of_payload({TAG_DEVICE_TYPE, 4, 0, 0, 0, 1,
                                        TAG_DEVICE_ID, 9, 0x1E, 0, 0xA0},
                                       FRAME_DISCOVER_REPLY)},
                     1,
                     kType,
                     0},
        DatagramCase{"CutTwoByteLengthEndsTheWalk",
                     {frame_of_payload({TAG_DEVICE_ID, 4, 0x1E, 0x00, 0xA0,
                                        0xA1, 0x30, 0x81},
                                       FRAME_DISCOVER_REPLY)},
                     1,
                     0,
                     kGoodId},
        DatagramCase{"EmptyPayload",
                     {frame_of_payload({}, FRAME_DISCOVER_REPLY)},
                     1,
                     0,
                     0}),
    [](const ::testing::TestParamInfo<DatagramCase> &i) {
      return i.param.name;
    });

// Broadcast on real subnets, inside network namespaces.

uint32_t ipv4(const char *text) {
  uint32_t ip = 0;
  EXPECT_TRUE(lumabox::parse_ip(text, &ip)) << text;
  return ip;
}

// Interface names are per namespace, but keep them apart from those of
// parallel test processes all the same.
std::string ifname(const char *role) {
  return "ld" + std::to_string(getpid() % 100000) + role;
}

// Boxes that live inside a namespace: started and stopped there.
class NsBox {
 public:
  NsBox(const lttest::Netns &ns, const char *ip, uint32_t id) : ns_(ns) {
    lumabox::BoxConfig c;
    c.ip = ipv4(ip);
    c.listen_any = true;
    c.device_id = id;
    ns_.exec([&] {
      box_ = std::make_unique<lumabox::Box>(c);
      if (!box_->start()) box_.reset();
    });
  }
  ~NsBox() {
    ns_.exec([&] { box_.reset(); });
  }
  lumabox::Box *operator->() { return box_.get(); }
  explicit operator bool() const { return box_ != nullptr; }

 private:
  const lttest::Netns &ns_;
  std::unique_ptr<lumabox::Box> box_;
};

Search search_in(const lttest::Netns &ns, uint32_t target_ip, uint32_t type,
                 uint32_t id, int max_count) {
  Search s;
  ns.exec([&] { s = search(target_ip, type, id, max_count); });
  return s;
}

constexpr uint32_t kIdA = 0x1E0001A0u;
constexpr uint32_t kIdB = 0x1E0002B0u;

class DiscoverNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    LT_REQUIRE_NETNS();
    // The fixed identifiers need valid check digits of their own.
    id_a_ = with_valid_check_digit(kIdA);
    id_b_ = with_valid_check_digit(kIdB);
  }
  uint32_t id_a_ = 0, id_b_ = 0;
};

TEST_F(DiscoverNetns, BroadcastFindsBoxesOnTwoSubnets) {
  lttest::Netns host("ldh"), net_a("lda"), net_b("ldb");
  ASSERT_TRUE(lttest::veth(host, ifname("h1"), "10.77.1.1/24", net_a,
                           ifname("a"), "10.77.1.2/24"));
  ASSERT_TRUE(lttest::veth(host, ifname("h2"), "10.77.2.1/24", net_b,
                           ifname("b"), "10.77.2.2/24"));
  NsBox a(net_a, "10.77.1.2", id_a_), b(net_b, "10.77.2.2", id_b_);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);

  Search all = search_in(host, 0, kAny, kAny, 8);
  ASSERT_EQ(all.count, 2);
  std::sort(all.found.begin(), all.found.end(),
            [](const auto &x, const auto &y) { return x.ip_addr < y.ip_addr; });
  EXPECT_EQ(all.found[0].ip_addr, ipv4("10.77.1.2"));
  EXPECT_EQ(all.found[0].device_id, id_a_);
  EXPECT_EQ(all.found[0].device_type, kType);
  EXPECT_EQ(all.found[1].ip_addr, ipv4("10.77.2.2"));
  EXPECT_EQ(all.found[1].device_id, id_b_);
  EXPECT_EQ(all.found[1].device_type, kType);
  // Every attempt broadcast once on each subnet.
  EXPECT_EQ(a->discovery().requests(), 4u);
  EXPECT_EQ(b->discovery().requests(), 4u);

  Search only_b = search_in(host, 0, kAny, id_b_, 8);
  ASSERT_EQ(only_b.count, 1);
  EXPECT_EQ(only_b.found[0].ip_addr, ipv4("10.77.2.2"));
  EXPECT_EQ(only_b.found[0].device_id, id_b_);

  // Boxes that answer every request regardless: the library still filters.
  a->discovery().faults().ignore_filter = true;
  b->discovery().faults().ignore_filter = true;
  Search only_a = search_in(host, 0, kType, id_a_, 1);
  ASSERT_EQ(only_a.count, 1);
  EXPECT_EQ(only_a.found[0].ip_addr, ipv4("10.77.1.2"));

  Search none = search_in(host, 0, kType + 1, kAny, 8);
  EXPECT_EQ(none.count, 0);
}

TEST_F(DiscoverNetns, UnicastReachesOnlyTheAskedBox) {
  lttest::Netns host("ldh"), net_a("lda"), net_b("ldb");
  ASSERT_TRUE(lttest::veth(host, ifname("h1"), "10.77.1.1/24", net_a,
                           ifname("a"), "10.77.1.2/24"));
  ASSERT_TRUE(lttest::veth(host, ifname("h2"), "10.77.2.1/24", net_b,
                           ifname("b"), "10.77.2.2/24"));
  NsBox a(net_a, "10.77.1.2", id_a_), b(net_b, "10.77.2.2", id_b_);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  Search s = search_in(host, ipv4("10.77.2.2"), kAny, kAny, 8);
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.found[0].ip_addr, ipv4("10.77.2.2"));
  EXPECT_EQ(s.found[0].device_id, id_b_);
  EXPECT_EQ(a->discovery().requests(), 0u);
}

// Twenty addresses on one subnet: only the first sixteen get a socket, and
// the box that answers each of them is still reported once.
TEST_F(DiscoverNetns, AtMostSixteenSockets) {
  lttest::Netns host("ldh"), net_a("lda");
  ASSERT_TRUE(lttest::veth(host, ifname("h1"), "10.77.1.1/24", net_a,
                           ifname("a"), "10.77.1.200/24"));
  // Without loopback's address every socket broadcasts towards the box.
  ASSERT_EQ(host.run("ip addr flush dev lo"), 0);
  for (int i = 2; i <= 20; i++)
    ASSERT_EQ(host.run("ip addr add 10.77.1." + std::to_string(i) + "/24 dev " +
                       ifname("h1")),
              0);
  NsBox a(net_a, "10.77.1.200", id_a_);
  ASSERT_TRUE(a);

  Search s = search_in(host, 0, kAny, kAny, 8);
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.found[0].ip_addr, ipv4("10.77.1.200"));
  EXPECT_EQ(a->discovery().requests(), 4u * DISCOVER_MAX_SOCKETS);
}

// A host without any IPv4 address falls back to one wildcard socket; with
// no route for its broadcast the request goes out nowhere, which fails the
// search at once.
TEST_F(DiscoverNetns, NoAddressAtAll) {
  lttest::Netns host("ldh");
  ASSERT_EQ(host.run("ip addr flush dev lo && ip link set lo down"), 0);
  size_t interfaces = 1;
  host.exec([&] {
    lumatuner::os::Ipv4Interface found[lumatuner::os::kMaxInterfaces];
    interfaces =
        lumatuner::os::ipv4_interfaces(found, lumatuner::os::kMaxInterfaces);
  });
  EXPECT_EQ(interfaces, 0u);
  Search s = search_in(host, 0, kAny, kAny, 4);
  EXPECT_EQ(s.count, -1);
  EXPECT_LT(s.elapsed_ms, 1000);
}

}  // namespace
