// The library through its public API, loaded as a host loads it: its debug
// log written from several threads, and a box that another process
// emulates, whose address and identifier come in LUMATUNER_BOX_IP and
// LUMATUNER_BOX_ID (tests/windows/with_box.sh starts the box and sets them).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumatuner.h"

namespace {

// The steady clock's tick count ends the name, so repeated runs do not reuse a file an earlier one
// left behind. TEMP is tried first, then TMPDIR, then the current directory; nothing is created
// here.
std::string temp_path(const char *name) {
  const char *dir = std::getenv("TEMP");
  if (dir == nullptr) dir = std::getenv("TMPDIR");
  std::string base = dir ? dir : ".";
  return base + "/" + name +
         std::to_string(
             std::chrono::steady_clock::now().time_since_epoch().count());
}

// Every line that four threads log reaches the file once, whole, stamped
// and prefixed, each thread's in the order it logged them. Fewer lines in
// all than the queue holds, so that none may be dropped.
TEST(DllDebugLog, LinesFromSeveralThreadsReachTheFileWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  std::string path = temp_path("lumatuner_dll_log_");
  lumatuner_debug_t *dbg = lumatuner_debug_create();
  ASSERT_NE(dbg, nullptr);
  lumatuner_debug_set_prefix(dbg, "dll");
  lumatuner_debug_set_filename(dbg, path.c_str());
  // Enabled last, after the prefix and file name are set, because the check below expects the
  // prefix on each line, the first included.
  lumatuner_debug_enable(dbg);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([dbg, t] {
      for (int i = 0; i < kLines; i++)
        lumatuner_debug_printf(dbg, "thread %d line %d", t, i);
    });
  // All writers are joined before the flush, so the 200 lines have been logged by then, and the
  // log is destroyed before its file is read.
  for (auto &t : threads) t.join();
  lumatuner_debug_flush(dbg, 10000);
  lumatuner_debug_destroy(dbg);

  std::string text;
  // If the file cannot be opened, text stays empty and the final count fails with 0 against 200.
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  // Removed before the checks, since a failing ASSERT returns from the test and would leave the
  // file behind.
  std::remove(path.c_str());
  std::istringstream lines(text);
  std::set<std::pair<int, int>> seen;
  // For each thread, the line number expected next.
  int next[kThreads] = {0};
  int count = 0;
  for (std::string line; std::getline(lines, line); count++) {
    // The stamp takes 18 characters: eight, a dash, eight more and a space, with the prefix
    // starting at index 18. This must be an ASSERT, as the reads below index into the line on that
    // assumption.
    ASSERT_GT(line.size(), 18u) << line;
    EXPECT_EQ(line[8], '-') << line;
    EXPECT_EQ(line[17], ' ') << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 18, "dll thread %d line %d", &t, &i),
              2)
        << line;
    // Guards the index into next, so a garbled thread number ends the test instead of reading
    // outside the array.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << "out of order: " << line;
    next[t] = i + 1;
    EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << line;
  }
  // Lines lost from the end of a thread's output leave no gap for the order check to notice; only
  // this total shows them.
  EXPECT_EQ(count, kThreads * kLines);
}

struct BoxAddress {
  uint32_t ip = 0;
  uint32_t id = 0;
};

BoxAddress box_address() {
  BoxAddress b;
  const char *ip = std::getenv("LUMATUNER_BOX_IP");
  const char *id = std::getenv("LUMATUNER_BOX_ID");
  unsigned a[4];
  if (ip == nullptr || id == nullptr ||
      std::sscanf(ip, "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) != 4)
    return b;
  b.ip = (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
  b.id = static_cast<uint32_t>(std::strtoul(id, nullptr, 16));
  return b;
}

class OnBox : public ::testing::Test {
 protected:
  void SetUp() override {
    // Setting this variable, even to an empty text, skips the tests on purpose and gives its text
    // as the reason. Without it, a missing box is a failure, so a wrongly started run cannot pass
    // unnoticed.
    if (const char *none = std::getenv("LUMATUNER_BOX_NONE"))
      GTEST_SKIP() << none;
    box_ = box_address();
    ASSERT_NE(box_.ip, 0u) << "LUMATUNER_BOX_IP and LUMATUNER_BOX_ID name "
                              "no box; run through tests/windows/with_box.sh";
  }
  BoxAddress box_;
};

TEST_F(OnBox, DiscoveryByAddressFindsTheBox) {
  lumatuner_found_device_t found[4];
  std::memset(found, 0, sizeof(found));
  ASSERT_EQ(lumatuner_discover_find_devices_custom(box_.ip, DEVICE_TYPE_ANY,
                                                   DEVICE_ID_ANY, found, 4),
            1);
  EXPECT_EQ(found[0].ip_addr, box_.ip);
  EXPECT_EQ(found[0].device_id, box_.id);
  // Asking for another identifier at the same address finds nothing.
  EXPECT_EQ(lumatuner_discover_find_devices_custom(box_.ip, DEVICE_TYPE_ANY,
                                                   box_.id ^ 0x10, found, 4),
            0);
}

TEST_F(OnBox, ControlSessionGetsValuesAndErrors) {
  lumatuner_control_t *cs = lumatuner_control_create(DEVICE_ID_ANY, box_.ip);
  ASSERT_NE(cs, nullptr);
  struct Case {
    const char *name;
    int result;
    const char *value;  // the value on 1
  } cases[] = {
      {"/sys/model", 1, "lumatuner_atsc"},
      {"/sys/version", 1, "20250115"},
      {"/sys/no_such_thing", 0, nullptr},
  };
  for (const Case &c : cases) {
    // Reset for each case, so a pointer left from the previous get cannot satisfy the checks
    // below.
    char *value = nullptr;
    char *error = nullptr;
    ASSERT_EQ(lumatuner_control_get(cs, c.name, &value, &error), c.result)
        << c.name;
    if (c.result == 1) {
      ASSERT_NE(value, nullptr) << c.name;
      EXPECT_STREQ(value, c.value) << c.name;
    } else {
      ASSERT_NE(error, nullptr) << c.name;
      EXPECT_GT(std::strlen(error), 0u) << c.name;
    }
  }
  // The session was created with DEVICE_ID_ANY, so a match here cannot be the caller's own
  // argument handed back.
  EXPECT_EQ(lumatuner_control_get_device_id(cs), box_.id);
  EXPECT_EQ(lumatuner_control_get_device_ip(cs), box_.ip);
  lumatuner_control_destroy(cs);
}

// A tuner set to the channel of box_rf.json streams to the video receiver:
// every datagram is whole transport-stream packets, each beginning with its
// sync byte.
TEST_F(OnBox, TunedStreamArrivesAsTransportPackets) {
  lumatuner_device_t *hd = lumatuner_device_create(box_.id, box_.ip, 0);
  ASSERT_NE(hd, nullptr);
  EXPECT_STREQ(lumatuner_device_get_model_str(hd), "lumatuner_atsc");
  ASSERT_EQ(lumatuner_device_set_tuner_channel(hd, "auto:57000000"), 1);
  lumatuner_tuner_status_t status;
  ASSERT_EQ(lumatuner_device_get_tuner_status(hd, &status), 1);
  EXPECT_STREQ(status.ch_text, "auto:57000000");
  EXPECT_EQ(status.locked, 1) << status.lock_text;
  ASSERT_EQ(lumatuner_device_stream_start(hd), 1);

  uint64_t packets = 0, bad = 0;
  auto start = std::chrono::steady_clock::now();
  while (packets < 2000 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    uint32_t size = 0;
    // Asks for at most 84224 bytes, which is 448 packets of 188, so reaching 2000 packets takes
    // several calls.
    uint8_t *block = lumatuner_device_stream_recv(hd, 64 * 1316, &size);
    if (block == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // A partial packet at the end counts as one bad, and the loop bound keeps the walk inside the
    // block: with 400 bytes it checks offsets 0 and 188 and stops before 376.
    if (size % 188 != 0) bad++;
    for (uint32_t off = 0; off + 188 <= size; off += 188, packets++)
      if (block[off] != 0x47) bad++;
  }
  // Statistics and target are collected while the stream still runs, to explain a shortfall in the
  // failure message; after the stop the target reads "none".
  lumatuner_video_stats_t stats;
  std::memset(&stats, 0, sizeof(stats));
  lumatuner_video_get_stats(lumatuner_device_get_video_sock(hd), &stats);
  char *during = nullptr;
  lumatuner_device_get_tuner_target(hd, &during);
  EXPECT_GE(packets, 2000u) << "target " << (during ? during : "?") << ", "
                            << stats.pkt_count << " datagrams received";
  EXPECT_EQ(bad, 0u);
  ASSERT_EQ(lumatuner_device_stream_stop(hd), 1);
  char *target = nullptr;
  ASSERT_EQ(lumatuner_device_get_tuner_target(hd, &target), 1);
  EXPECT_STREQ(target, "none");
  lumatuner_device_destroy(hd);
}

// The host's wait through the DLL: it returns once as much as it asked for
// is in, times out when nothing comes, and ends at once when another thread
// stops the stream.
TEST_F(OnBox, StreamWaitReturnsWithDataTimesOutAndEndsOnStop) {
  lumatuner_device_t *hd = lumatuner_device_create(box_.id, box_.ip, 0);
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(lumatuner_device_stream_wait(hd, 1316, 100),
            LUMATUNER_WAIT_NO_RECEIVER);
  ASSERT_EQ(lumatuner_device_set_tuner_channel(hd, "auto:57000000"), 1);
  ASSERT_EQ(lumatuner_device_stream_start(hd), 1);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(lumatuner_device_stream_wait(hd, 64 * 1024, 10000),
              LUMATUNER_WAIT_READY)
        << i;
    uint32_t size = 0, taken = 0;
    // Drained until nothing is left, so that the next round's wait has to be met by newly arrived
    // data.
    while (lumatuner_device_stream_recv(hd, 1 << 20, &size) != nullptr)
      taken += size;
    EXPECT_GE(taken, 64u * 1024) << i;
  }
  // Clearing the target ends the sending but keeps the receiver, so the wait below can time out
  // rather than report a stopped stream. The pause lets datagrams already on their way arrive, and
  // the flush then discards them.
  ASSERT_EQ(lumatuner_device_set_tuner_target(hd, "none"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  lumatuner_device_stream_flush(hd);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lumatuner_device_stream_wait(hd, 1316, 300),
            LUMATUNER_WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0,
            std::chrono::milliseconds(299));

  std::atomic<int> result{99};
  std::thread waiter(
      [&] { result.store(lumatuner_device_stream_wait(hd, 1316, 30000)); });
  // Gives the waiter time to be inside its wait before the stop. Its own limit is 30000, so
  // returning within five seconds shows that the stop ended it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lumatuner_device_stream_stop(hd), 1);
  // Joined before the result is read and before the device, which the waiter uses, is destroyed.
  waiter.join();
  EXPECT_EQ(result.load(), LUMATUNER_WAIT_STOPPED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  lumatuner_device_destroy(hd);
}

}  // namespace
