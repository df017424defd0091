// Channel scans against an emulated box over real sockets: what the scan
// reports, which requests it makes and how it ends. The box's variables are
// reached through a store that watches tuner 0's channel, status and stream
// information and can fail a chosen request, so tests see what the library
// asked as well as what it reported.
//
// Scans wait by design (250 ms per status read, at least eight reads of the
// stream information on a locked frequency), so most tests scan one or two
// frequencies of nz-bcast, whose first frequency is 506000000 Hz, and the
// library and the box run on time scaled tenfold; one test runs on the
// real clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "lumabox/box.h"
#include "lumatuner.h"
#include "support/scaled_time.h"

namespace {

constexpr uint32_t kNz = LUMATUNER_CHANNEL_MAP_NZ_BCAST;
constexpr uint32_t kNzFirst = 506000000;
constexpr uint32_t kNzStep = 8000000;
constexpr uint32_t kNzCount = 38;

uint32_t nz(uint32_t k) { return kNzFirst + k * kNzStep; }

std::string auto_channel(uint32_t hz) { return "auto:" + std::to_string(hz); }

// What the library asked of tuner 0. Requests arrive on the control
// server's connection threads; the mutex guards the record and the rule.
class WatchedStore : public lumabox::VariableStore {
 public:
  enum class Fail { kRefuse, kStopAnswering };

  explicit WatchedStore(lumabox::Box *box) : box_(box) {}

  // The nth (from 1) get or set of name fails as chosen.
  void fail(const std::string &name, bool is_set, int nth, Fail how) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_name_ = name;
    fail_set_ = is_set;
    fail_nth_ = nth;
    fail_how_ = how;
  }

  bool get(const std::string &name, std::string *out) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (name == "/tuner0/status") status_reads_++;
    if (name == "/tuner0/streaminfo") streaminfo_reads_++;
    if (failing(name, false, out)) return false;
    bool ok = box_->variables().get(name, out);
    if (ok && name == "/tuner0/streaminfo") streaminfo_.push_back(*out);
    return ok;
  }

  bool set(const std::string &name, const std::string &value,
           std::string *out) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (name == "/tuner0/channel") channel_sets_.push_back(value);
    if (failing(name, true, out)) return false;
    return box_->variables().set(name, value, out);
  }

  std::vector<std::string> channel_sets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return channel_sets_;
  }
  std::vector<std::string> streaminfo_replies() const {
    std::lock_guard<std::mutex> lock(mu_);
    return streaminfo_;
  }
  int status_reads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return status_reads_;
  }
  int streaminfo_reads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return streaminfo_reads_;
  }

 private:
  bool failing(const std::string &name, bool is_set, std::string *out) {
    if (fail_nth_ == 0 || name != fail_name_ || is_set != fail_set_)
      return false;
    if (--fail_nth_ != 0) return false;
    if (fail_how_ == Fail::kRefuse) {
      *out = "ERROR: refused";
      return true;
    }
    // The box falls silent from this reply on, so every later exchange
    // times out. Relaxed: the server reads the setting for this reply on
    // this same thread, after the store returns.
    box_->control_faults().no_reply.store(true, std::memory_order_relaxed);
    return false;
  }

  lumabox::Box *box_;
  mutable std::mutex mu_;
  std::vector<std::string> channel_sets_;
  std::vector<std::string> streaminfo_;
  int status_reads_ = 0;
  int streaminfo_reads_ = 0;
  std::string fail_name_;
  bool fail_set_ = false;
  int fail_nth_ = 0;
  Fail fail_how_ = Fail::kRefuse;
};

// The callback's extra argument: every event as "TYPE text", and an event
// type whose first occurrence answers stop_result instead of 1.
struct Recorder {
  std::vector<std::string> events;
  std::string stop_type;
  int stop_result = 1;
};

int record(va_list args, const char *type, const char *text) {
  Recorder *r = va_arg(args, Recorder *);
  r->events.push_back(std::string(type) + " " + text);
  return r->stop_type == type ? r->stop_result : 1;
}

std::string scanning(uint32_t hz, const std::string &names) {
  return "SCANNING " + std::to_string(hz) + " (" + names + ")";
}

std::string scanning_nz(uint32_t k) {
  return scanning(nz(k), "nz-bcast:" + std::to_string(25 + k));
}

const std::string kNoSignalLock = "LOCK none (ss=8 snq=0 seq=0)";
const std::string kGoodLock = "LOCK 8vsb (ss=80 snq=70 seq=100)";

// A station at 506000000 Hz with programs "1: 1.1 PROG-1" and on, which
// locks, clears up and lists its programs at once.
lumabox::RfChannel &station(lumabox::RfEnvironment &rf, int programs) {
  lumabox::RfChannel &c = rf.add_channel(kNzFirst);
  for (int i = 1; i <= programs; i++)
    c.program(static_cast<uint16_t>(i), std::to_string(i) + ".1",
              "PROG-" + std::to_string(i));
  return c;
}

std::string program_event(int i) {
  return "PROGRAM " + std::to_string(i) + ": " + std::to_string(i) +
         ".1 PROG-" + std::to_string(i);
}

lumabox::BoxConfig on_scaled_time() {
  lumabox::BoxConfig cfg;
  cfg.clock = lttest::box_clock();
  return cfg;
}

class ScanTest : public ::testing::Test {
 protected:
  explicit ScanTest(uint32_t scale = 10) : scale_(scale) {}

  void SetUp() override {
    ASSERT_TRUE(box_.start());
    box_.set_variables(store_);
    hd_ = lumatuner_device_create(DEVICE_ID_ANY, box_.ip(), 0);
    ASSERT_NE(hd_, nullptr);
  }
  void TearDown() override {
    if (hd_) lumatuner_device_destroy(hd_);
  }

  // Scans the first nz-bcast frequency and checks that the position moved
  // on to the second.
  int scan_first_nz(Recorder *rec) {
    const lumatuner_channel_entry_t *pos = nullptr;
    int result = channelscan_execute_single(hd_, kNz, &pos, record, rec);
    EXPECT_STREQ(pos ? lumatuner_channel_entry_name(pos) : "(null)",
                 "nz-bcast:26");
    return result;
  }

  lttest::TimeScale scale_;
  lumabox::Box box_{on_scaled_time()};
  std::shared_ptr<WatchedStore> store_ = std::make_shared<WatchedStore>(&box_);
  lumatuner_device_t *hd_ = nullptr;
};

// One frequency shared by several plans.

struct SharedCase {
  const char *name;
  uint32_t mask;
  const char *names;      // every entry at 57000000 Hz, in list order
  const char *next_name;  // where the position lands
};

void PrintTo(const SharedCase &c, std::ostream *os) { *os << c.name; }

class SharedFrequency : public ScanTest,
                        public ::testing::WithParamInterface<SharedCase> {};

TEST_P(SharedFrequency, TunedOnceNamingEveryEntry) {
  const SharedCase &c = GetParam();
  lumabox::RfEnvironment rf;
  rf.add_channel(57000000).program(3, "3.1", "KBOX-HD");
  box_.set_rf_environment(rf);

  // Start at the first 57000000 Hz entry (us-hrc lies lower in the list).
  const lumatuner_channel_entry_t *pos = lumatuner_channel_list_first(c.mask);
  while (pos && lumatuner_channel_entry_frequency(pos) != 57000000)
    pos = lumatuner_channel_list_next(c.mask, pos);
  ASSERT_NE(pos, nullptr);

  Recorder rec;
  EXPECT_EQ(channelscan_execute_single(hd_, c.mask, &pos, record, &rec), 1);
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{scanning(57000000, c.names), kGoodLock,
                                      "PROGRAM 3: 3.1 KBOX-HD"}));
  EXPECT_EQ(store_->channel_sets(),
            std::vector<std::string>{auto_channel(57000000)});
  ASSERT_NE(pos, nullptr);
  EXPECT_STREQ(lumatuner_channel_entry_name(pos), c.next_name);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, SharedFrequency,
    ::testing::Values(SharedCase{"bcast_and_cable",
                                 LUMATUNER_CHANNEL_MAP_US_BCAST |
                                     LUMATUNER_CHANNEL_MAP_US_CABLE,
                                 "us-bcast:2, us-cable:2", "us-bcast:3"},
                      SharedCase{"four_us_plans",
                                 LUMATUNER_CHANNEL_MAP_US_BCAST |
                                     LUMATUNER_CHANNEL_MAP_US_CABLE |
                                     LUMATUNER_CHANNEL_MAP_US_IRC |
                                     LUMATUNER_CHANNEL_MAP_US_HRC,
                                 "us-bcast:2, us-cable:2, us-irc:2",
                                 "us-hrc:3"},
                      SharedCase{"cable_alone", LUMATUNER_CHANNEL_MAP_US_CABLE,
                                 "us-cable:2", "us-cable:3"}),
    [](const ::testing::TestParamInfo<SharedCase> &info) {
      return std::string(info.param.name);
    });

// Frequencies without a usable lock.

struct NoLockCase {
  const char *name;
  void (*tune)(lumabox::RfEnvironment &rf);
  const char *lock_event;
  int status_reads;  // the wait for lock's only
};

void PrintTo(const NoLockCase &c, std::ostream *os) { *os << c.name; }

class NoLock : public ScanTest,
               public ::testing::WithParamInterface<NoLockCase> {};

TEST_P(NoLock, ReportsLockOnlyAndMovesOn) {
  const NoLockCase &c = GetParam();
  lumabox::RfEnvironment rf;
  c.tune(rf);
  box_.set_rf_environment(rf);

  Recorder rec;
  EXPECT_EQ(scan_first_nz(&rec), 1);
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{scanning_nz(0), c.lock_event}));
  EXPECT_EQ(store_->status_reads(), c.status_reads);
  EXPECT_EQ(store_->streaminfo_reads(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Receptions, NoLock,
    ::testing::Values(
        NoLockCase{"nothing_on_the_air", [](lumabox::RfEnvironment &) {},
                   "LOCK none (ss=8 snq=0 seq=0)", 1},
        NoLockCase{
            "signal_that_never_locks",
            [](lumabox::RfEnvironment &rf) { station(rf, 2).locks = false; },
            "LOCK none (ss=80 snq=70 seq=0)", 10},
        NoLockCase{"unusable_lock",
                   [](lumabox::RfEnvironment &rf) {
                     rf.add_channel(kNzFirst, "8vsb", 60, 20).unusable = true;
                   },
                   "LOCK (8vsb) (ss=60 snq=20 seq=0)", 1}),
    [](const ::testing::TestParamInfo<NoLockCase> &info) {
      return std::string(info.param.name);
    });

// Programs from the stream information.

struct LinesCase {
  const char *name;
  int programs;
  bool unterminated;
  int reported;  // leading programs that come out as "PROGRAM"
};

void PrintTo(const LinesCase &c, std::ostream *os) { *os << c.name; }

class ProgramLines : public ScanTest,
                     public ::testing::WithParamInterface<LinesCase> {};

TEST_P(ProgramLines, OnePerCompleteLine) {
  const LinesCase &c = GetParam();
  lumabox::RfEnvironment rf;
  station(rf, c.programs).streaminfo_unterminated = c.unterminated;
  box_.set_rf_environment(rf);

  Recorder rec;
  EXPECT_EQ(scan_first_nz(&rec), 1);
  std::vector<std::string> want{scanning_nz(0), kGoodLock};
  for (int i = 1; i <= c.reported; i++) want.push_back(program_event(i));
  EXPECT_EQ(rec.events, want);
  // The lock at the first read, seq 100 at the next.
  EXPECT_EQ(store_->status_reads(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    StreamInfo, ProgramLines,
    ::testing::Values(LinesCase{"three_lines", 3, false, 3},
                      LinesCase{"last_line_without_newline", 3, true, 2},
                      LinesCase{"empty", 0, false, 0}),
    [](const ::testing::TestParamInfo<LinesCase> &info) {
      return std::string(info.param.name);
    });

class ScanOnTheRealClock : public ScanTest {
 protected:
  ScanOnTheRealClock() : ScanTest(1) {}
};

TEST_F(ScanOnTheRealClock, ProgramsOfStreamInformationThatSettlesLate) {
  lumabox::RfEnvironment rf;
  station(rf, 4).streaminfo_ms = 1500;
  box_.set_rf_environment(rf);

  Recorder rec;
  EXPECT_EQ(scan_first_nz(&rec), 1);
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{scanning_nz(0), kGoodLock,
                                      program_event(1), program_event(2),
                                      program_event(3), program_event(4)}));
  // The first read came before the list was complete, and the scan then
  // read until eight reads in a row agreed.
  std::vector<std::string> replies = store_->streaminfo_replies();
  ASSERT_GE(replies.size(), 9u);
  EXPECT_NE(replies.front(), replies.back());
  for (size_t i = replies.size() - 9; i < replies.size(); i++)
    EXPECT_EQ(replies[i], replies.back()) << "read " << i;
}

TEST_F(ScanTest, StreamInformationThatNeverSettlesIsTakenAsReadLast) {
  // Programs appear over 4 s while every other read drops the last line,
  // so the first read (before any program) differs from the last.
  lumabox::RfEnvironment rf;
  lumabox::RfChannel &c = station(rf, 3);
  c.streaminfo_ms = 4000;
  c.streaminfo_flaps = true;
  box_.set_rf_environment(rf);

  Recorder rec;
  uint64_t t0 = lttest::scaled_ms();
  EXPECT_EQ(scan_first_nz(&rec), 1);
  uint64_t elapsed = lttest::scaled_ms() - t0;

  std::vector<std::string> replies = store_->streaminfo_replies();
  ASSERT_EQ(replies.size(), 21u);  // the first read and 20 more
  EXPECT_NE(replies.front(), replies.back());
  std::vector<std::string> want{scanning_nz(0), kGoodLock};
  std::string last = replies.back();
  for (size_t at = 0, nl; (nl = last.find('\n', at)) != std::string::npos;
       at = nl + 1)
    want.push_back("PROGRAM " + last.substr(at, nl - at));
  EXPECT_EQ(rec.events, want);
  EXPECT_EQ(want.size(), 5u);
  EXPECT_GE(elapsed, 20u * 250u);
}

// The callback ends the scan.

struct StopCase {
  const char *name;
  const char *stop_type;
  int stop_result;
  size_t events;  // reported before and with the stopping one
  size_t tunes;   // channel sets the box saw
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class CallbackStops : public ScanTest,
                      public ::testing::WithParamInterface<StopCase> {};

TEST_P(CallbackStops, WithItsResult) {
  const StopCase &c = GetParam();
  lumabox::RfEnvironment rf;
  station(rf, 3);
  rf.add_channel(nz(1));
  box_.set_rf_environment(rf);

  Recorder rec;
  rec.stop_type = c.stop_type;
  rec.stop_result = c.stop_result;
  EXPECT_EQ(channelscan_execute_all(hd_, kNz, record, &rec), c.stop_result);
  std::vector<std::string> all{scanning_nz(0), kGoodLock, program_event(1),
                               program_event(2), program_event(3)};
  all.resize(c.events);
  EXPECT_EQ(rec.events, all);
  EXPECT_EQ(store_->channel_sets().size(), c.tunes);
}

INSTANTIATE_TEST_SUITE_P(
    Results, CallbackStops,
    ::testing::Values(StopCase{"zero_on_scanning", "SCANNING", 0, 1, 0},
                      StopCase{"negative_on_lock", "LOCK", -5, 2, 1},
                      StopCase{"zero_on_first_program", "PROGRAM", 0, 3, 1}),
    [](const ::testing::TestParamInfo<StopCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(ScanTest, StopOnScanningLeavesTheTunerAloneAndMovesThePosition) {
  char *channel = nullptr;
  ASSERT_EQ(lumatuner_device_set_tuner_channel(hd_, "auto:57000000"), 1);

  Recorder rec;
  rec.stop_type = "SCANNING";
  rec.stop_result = 0;
  const lumatuner_channel_entry_t *pos = nullptr;
  EXPECT_EQ(channelscan_execute_single(hd_, kNz, &pos, record, &rec), 0);
  EXPECT_EQ(rec.events, std::vector<std::string>{scanning_nz(0)});
  ASSERT_NE(pos, nullptr);
  EXPECT_STREQ(lumatuner_channel_entry_name(pos), "nz-bcast:26");

  EXPECT_EQ(store_->channel_sets(),
            std::vector<std::string>{"auto:57000000"});  // ours only
  EXPECT_EQ(store_->status_reads(), 0);
  ASSERT_EQ(lumatuner_device_get_tuner_channel(hd_, &channel), 1);
  EXPECT_STREQ(channel, "auto:57000000");
}

// The extra arguments.

struct ArgsSeen {
  int calls = 0;
  int wrong = 0;  // calls whose third argument was not 5678
  int stop_after = 0;
};

int check_args(va_list args, const char *, const char *) {
  int number = va_arg(args, int);
  ArgsSeen *seen = va_arg(args, ArgsSeen *);
  if (number != 1234) return -100;  // seen cannot be trusted then
  seen->calls++;
  if (va_arg(args, int) != 5678) seen->wrong++;
  return seen->calls == seen->stop_after ? 0 : 1;
}

TEST_F(ScanTest, EveryCallbackGetsTheArgumentsFromTheFirst) {
  lumabox::RfEnvironment rf;
  station(rf, 2);
  box_.set_rf_environment(rf);

  // Each invocation reads all three arguments, so a list shared between
  // invocations would be positioned past them for the next.
  ArgsSeen single;
  const lumatuner_channel_entry_t *pos = nullptr;
  EXPECT_EQ(channelscan_execute_single(hd_, kNz, &pos, check_args, 1234,
                                       &single, 5678),
            1);
  EXPECT_EQ(single.calls, 4);  // SCANNING, LOCK and two programs
  EXPECT_EQ(single.wrong, 0);

  // Across frequencies: four events at the first, the second's two.
  ArgsSeen all;
  all.stop_after = 6;
  EXPECT_EQ(channelscan_execute_all(hd_, kNz, check_args, 1234, &all, 5678), 0);
  EXPECT_EQ(all.calls, 6);
  EXPECT_EQ(all.wrong, 0);
  EXPECT_EQ(store_->channel_sets(),
            (std::vector<std::string>{auto_channel(nz(0)), auto_channel(nz(0)),
                                      auto_channel(nz(1))}));
}

// Masks that select nothing.

class EmptyMask : public ScanTest,
                  public ::testing::WithParamInterface<uint32_t> {};

TEST_P(EmptyMask, NothingToScan) {
  uint32_t mask = GetParam();
  Recorder rec;
  const lumatuner_channel_entry_t *pos = nullptr;
  EXPECT_EQ(channelscan_execute_single(hd_, mask, &pos, record, &rec), 0);
  EXPECT_EQ(pos, nullptr);
  EXPECT_EQ(channelscan_execute_all(hd_, mask, record, &rec), 0);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(store_->channel_sets().empty());
}

INSTANTIATE_TEST_SUITE_P(Masks, EmptyMask,
                         ::testing::Values(0u, 64u, 0x80000000u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                           return "mask_" + std::to_string(info.param);
                         });

// Whole plans.

TEST_F(ScanTest, StepsToTheEndThenStartsOver) {
  lumabox::RfEnvironment rf;
  rf.add_channel(nz(2)).locks = false;
  rf.add_channel(nz(3), "8vsb", 60, 20).unusable = true;
  rf.add_channel(nz(4)).program(1, "1.1", "ONE");
  box_.set_rf_environment(rf);

  Recorder rec;
  const lumatuner_channel_entry_t *pos = nullptr;
  std::vector<std::string> want;
  for (uint32_t k = 0; k < kNzCount; k++) {
    ASSERT_EQ(channelscan_execute_single(hd_, kNz, &pos, record, &rec), 1)
        << "step " << k;
    want.push_back(scanning_nz(k));
    if (k == 2) {
      want.push_back("LOCK none (ss=80 snq=70 seq=0)");
    } else if (k == 3) {
      want.push_back("LOCK (8vsb) (ss=60 snq=20 seq=0)");
    } else if (k == 4) {
      want.push_back(kGoodLock);
      want.push_back("PROGRAM 1: 1.1 ONE");
    } else {
      want.push_back(kNoSignalLock);
    }
    if (k + 1 < kNzCount) {
      ASSERT_NE(pos, nullptr) << "step " << k;
      EXPECT_EQ(lumatuner_channel_entry_frequency(pos), nz(k + 1));
    }
  }
  EXPECT_EQ(pos, nullptr);
  EXPECT_EQ(rec.events, want);

  rec.events.clear();
  EXPECT_EQ(channelscan_execute_single(hd_, kNz, &pos, record, &rec), 1);
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{scanning_nz(0), kNoSignalLock}));
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(lumatuner_channel_entry_frequency(pos), nz(1));
  std::vector<std::string> sets = store_->channel_sets();
  ASSERT_EQ(sets.size(), kNzCount + 1);
  EXPECT_EQ(sets.back(), auto_channel(nz(0)));
}

TEST_F(ScanTest, NullCallbackScansEveryFrequencySilently) {
  lumabox::RfEnvironment rf;
  rf.add_channel(nz(2)).locks = false;
  rf.add_channel(nz(3), "8vsb", 60, 20).unusable = true;
  rf.add_channel(nz(4)).program(1, "1.1", "ONE");
  box_.set_rf_environment(rf);

  EXPECT_EQ(channelscan_execute_all(hd_, kNz, nullptr), 1);
  std::vector<std::string> want;
  for (uint32_t k = 0; k < kNzCount; k++) want.push_back(auto_channel(nz(k)));
  EXPECT_EQ(store_->channel_sets(), want);
  // Only the usable lock had its stream information read: once, then
  // eight times the same.
  EXPECT_EQ(store_->streaminfo_reads(), 9);
}

// The device fails mid-scan.

struct RefusalCase {
  const char *name;
  const char *variable;
  bool is_set;
  int nth;
  size_t events;  // reported before the refusal
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class DeviceRefuses : public ScanTest,
                      public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DeviceRefuses, ScanEndsWithZero) {
  const RefusalCase &c = GetParam();
  lumabox::RfEnvironment rf;
  station(rf, 2).seq_ms = 2000;  // several status reads while seq climbs
  box_.set_rf_environment(rf);
  store_->fail(c.variable, c.is_set, c.nth, WatchedStore::Fail::kRefuse);

  Recorder rec;
  EXPECT_EQ(channelscan_execute_all(hd_, kNz, record, &rec), 0);
  std::vector<std::string> all{
      scanning_nz(0), "LOCK 8vsb (ss=80 snq=70 seq=100)", program_event(1),
      program_event(2), scanning_nz(1)};
  all.resize(c.events);
  EXPECT_EQ(rec.events, all);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DeviceRefuses,
    ::testing::Values(
        RefusalCase{"first_channel_set", "/tuner0/channel", true, 1, 1},
        RefusalCase{"second_channel_set", "/tuner0/channel", true, 2, 5},
        RefusalCase{"status_in_lock_wait", "/tuner0/status", false, 1, 1},
        RefusalCase{"status_in_quality_wait", "/tuner0/status", false, 3, 1},
        RefusalCase{"first_stream_information", "/tuner0/streaminfo", false, 1,
                    2},
        RefusalCase{"later_stream_information", "/tuner0/streaminfo", false, 4,
                    2}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(ScanTest, BoxFallingSilentEndsTheScanWithMinusOne) {
  lumabox::RfEnvironment rf;
  station(rf, 2);
  box_.set_rf_environment(rf);
  // Silent from the second stream-information read on: the exchange and
  // its retry on a new connection both time out.
  store_->fail("/tuner0/streaminfo", false, 2,
               WatchedStore::Fail::kStopAnswering);

  Recorder rec;
  const lumatuner_channel_entry_t *pos = nullptr;
  EXPECT_EQ(channelscan_execute_single(hd_, kNz, &pos, record, &rec), -1);
  EXPECT_EQ(rec.events, (std::vector<std::string>{scanning_nz(0), kGoodLock}));
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(lumatuner_channel_entry_frequency(pos), nz(1));
}

}  // namespace
