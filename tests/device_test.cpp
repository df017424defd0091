/*
 * Checks the tuner client library at two levels. The first tests call its parsers and formatters
 * directly on tables of text: status lines, plot samples, PID filters, variable names and numbers.
 * The later ones start an emulated box, open a handle on its address and compare what the library
 * reports with what the box's own tables, request counter and stream counters hold. DeviceOnBox
 * owns that box and handle for a test, and a Recorder can be placed in front of the box's
 * variables to refuse names or log the order of sets. Tests usually read the request counter
 * before and after a call, so the setup has to be finished before the first reading.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "lumabox/box.h"
#include "lumabox/firmware_image.h"
#include "lumatuner.h"
#include "protocol/net.h"
#include "support/emulated.h"
#include "support/log_file.h"
#include "support/netns.h"
#include "support/scaled_time.h"
#include "ts/ts_source.h"
#include "video/receiver.h"

namespace {

// One status line and the fields it must parse to. Keys missing from the text are expected as zero
// or an empty string, except that locked may still be 1 when there is no lock key.
struct StatusCase {
  const char *name;
  const char *text;
  const char *ch;
  const char *lock;
  uint32_t ss, snq, seq, bps, pps;
  int has_signal, locked, lock_unusable;
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class StatusParse : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusParse, Fields) {
  const StatusCase &c = GetParam();
  // The parser gets a writable copy of the literal. The extra byte keeps the terminating NUL, and
  // it also makes the array non-empty for the empty reply.
  std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
  lumatuner_tuner_status_t s;
  // Filled with a non-zero byte so that a field the parser fails to write cannot pass for the
  // expected 0 or empty string.
  std::memset(&s, 0x5A, sizeof(s));
  lumatuner::parse_tuner_status(text.data(), &s);
  EXPECT_STREQ(s.ch_text, c.ch);
  EXPECT_STREQ(s.lock_text, c.lock);
  EXPECT_EQ(s.ss, c.ss);
  EXPECT_EQ(s.snq, c.snq);
  EXPECT_EQ(s.seq, c.seq);
  EXPECT_EQ(s.bps, c.bps);
  EXPECT_EQ(s.pps, c.pps);
  EXPECT_EQ(s.has_signal, c.has_signal);
  EXPECT_EQ(s.locked, c.locked);
  EXPECT_EQ(s.lock_unusable, c.lock_unusable);
}

// The rows fix the rules: signal starts at ss=25, and a lock counts unless its text is "none" or
// stands in parentheses. So "lock=(8vsb) ss=60" gives signal 1, locked 0, unusable 1, while an
// empty reply gives locked 1. Keys are found as plain substrings, which is why "xss=33" sets ss to
// 33.
INSTANTIATE_TEST_SUITE_P(
    Lines, StatusParse,
    ::testing::Values(
        StatusCase{"locked_8vsb",
                   "ch=auto:57000000 lock=8vsb ss=80 snq=70 seq=100 "
                   "bps=19392000 pps=0",
                   "auto:57000000", "8vsb", 80, 70, 100, 19392000, 0, 1, 1, 0},
        StatusCase{"no_lock", "ch=none lock=none ss=0 snq=0 seq=0 bps=0 pps=0",
                   "none", "none", 0, 0, 0, 0, 0, 0, 0, 0},
        StatusCase{"unusable_lock", "ch=auto:63000000 lock=(8vsb) ss=60 snq=20",
                   "auto:63000000", "(8vsb)", 60, 20, 0, 0, 0, 1, 0, 1},
        StatusCase{"ss_24_no_signal", "lock=none ss=24", "", "none", 24, 0, 0,
                   0, 0, 0, 0, 0},
        StatusCase{"ss_25_signal", "lock=none ss=25", "", "none", 25, 0, 0, 0,
                   0, 1, 0, 0},
        StatusCase{"empty_reply", "", "", "", 0, 0, 0, 0, 0, 0, 1, 0},
        StatusCase{"no_lock_key_counts_as_locked", "ch=7 ss=90", "7", "", 90, 0,
                   0, 0, 0, 1, 1, 0},
        StatusCase{"channel_word_cut_to_31",
                   "ch=0123456789abcdef0123456789abcdefXYZ lock=qam256",
                   "0123456789abcdef0123456789abcde", "qam256", 0, 0, 0, 0, 0,
                   0, 1, 0},
        StatusCase{"key_inside_longer_word", "xss=33 lock=qam64", "", "qam64",
                   33, 0, 0, 0, 0, 1, 1, 0},
        StatusCase{"value_not_a_number", "ss=abc snq= seq=-", "", "", 0, 0, 0,
                   0, 0, 0, 1, 0},
        StatusCase{"white_space_before_word", "ch=   5 lock=\tnone", "5",
                   "none", 0, 0, 0, 0, 0, 0, 0, 0},
        StatusCase{"huge_number_clamps", "ss=99999999999999999999", "", "",
                   0xFFFFFFFFu, 0, 0, 0, 0, 1, 1, 0},
        StatusCase{"first_occurrence_wins", "ss=10 ss=90", "", "", 10, 0, 0, 0,
                   0, 0, 1, 0},
        StatusCase{"key_at_end", "lock=", "", "", 0, 0, 0, 0, 0, 0, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A lock text with three readings, and the colour wanted for each reading in the same order.
struct ColorCase {
  const char *lock;
  uint32_t ss, snq, seq;
  uint32_t ss_color, snq_color, seq_color;
};

constexpr uint32_t G = LUMATUNER_COLOR_GREEN, Y = LUMATUNER_COLOR_YELLOW,
                   R = LUMATUNER_COLOR_RED, W = LUMATUNER_COLOR_WHITE;

// With 8vsb, ss is red below 50, yellow to 74 and green from 75; with qam the steps are 80 and 90.
// The modulation may stand anywhere in the lock text, and 8vsb is preferred: "8vsb-qam64" at 60 is
// yellow, where the qam steps would make it red. Only ss turns white without a known lock; snq
// (steps 40 and 60) and seq (green from 100) ignore the lock text.
TEST(StatusColors, ThresholdsAtTheirEdges) {
  const ColorCase cases[] = {
      {"8vsb", 49, 39, 99, R, R, R},     {"8vsb", 50, 40, 100, Y, Y, G},
      {"8vsb", 74, 59, 101, Y, Y, G},    {"8vsb", 75, 60, 0, G, G, R},
      {"qam256", 79, 0, 0, R, R, R},     {"qam256", 80, 0, 0, Y, R, R},
      {"qam256", 89, 0, 0, Y, R, R},     {"qam256", 90, 0, 0, G, R, R},
      {"qam64", 79, 0, 0, R, R, R},      {"qam64", 90, 0, 0, G, R, R},
      {"none", 100, 100, 100, W, G, G},  {"", 0, 0, 0, W, R, R},
      {"(8vsb)", 75, 0, 0, G, R, R},     {"xqam64x", 85, 0, 0, Y, R, R},
      {"8vsb-qam64", 60, 0, 0, Y, R, R},
  };
  for (const auto &c : cases) {
    lumatuner_tuner_status_t s;
    // Zeroing first matters for the copy below: strncpy is given one byte less than the array, so
    // the last byte stays NUL whatever the length of the text.
    std::memset(&s, 0, sizeof(s));
    std::strncpy(s.lock_text, c.lock, sizeof(s.lock_text) - 1);
    s.ss = c.ss;
    s.snq = c.snq;
    s.seq = c.seq;
    SCOPED_TRACE(std::string(c.lock) + " ss=" + std::to_string(c.ss));
    EXPECT_EQ(lumatuner_device_get_tuner_status_ss_color(&s), c.ss_color);
    EXPECT_EQ(lumatuner_device_get_tuner_status_snq_color(&s), c.snq_color);
    EXPECT_EQ(lumatuner_device_get_tuner_status_seq_color(&s), c.seq_color);
  }
}

// A plot reply and the (upper, lower) pairs it must decode to, in order. An empty list means that
// nothing in the reply is a complete sample.
struct PlotCase {
  const char *name;
  const char *text;
  std::vector<std::pair<int, int>> samples;
};

void PrintTo(const PlotCase &c, std::ostream *os) { *os << c.name; }

class PlotSamples : public ::testing::TestWithParam<PlotCase> {};

TEST_P(PlotSamples, Decode) {
  const PlotCase &c = GetParam();
  std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
  lumatuner_plot_sample_t out[kMaxPlotSamples];
  size_t n = lumatuner::decode_plot_samples(text.data(), out, kMaxPlotSamples);
  // This must stop the test on a mismatch, because the loop below indexes the expected pairs by
  // the decoder's count.
  ASSERT_EQ(n, c.samples.size());
  for (size_t i = 0; i < n; i++) {
    EXPECT_EQ(out[i].upper, c.samples[i].first) << i;
    EXPECT_EQ(out[i].lower, c.samples[i].second) << i;
  }
}

// A sample is a hexadecimal word of 24 bits holding two signed 12-bit halves: in "fff001" the
// upper half 0xfff is -1 and the lower 0x001 is 1. A word counts only when a space follows it, so
// "001002 003004 005006" yields two samples. An unreadable or empty word ends the decoding and
// keeps the samples before it.
INSTANTIATE_TEST_SUITE_P(
    Replies, PlotSamples,
    ::testing::Values(
        PlotCase{"signs",
                 "fff001 800800 7ff7ff ",
                 {{-1, 1}, {-2048, -2048}, {2047, 2047}}},
        PlotCase{
            "no_space_after_last", "001002 003004 005006", {{1, 2}, {3, 4}}},
        PlotCase{"no_space_at_all", "001002", {}}, PlotCase{"empty", "", {}},
        // Words shorter than a sample once let decoded samples overtake the
        // text still to be read.
        PlotCase{"short_words",
                 "1 2 3 4 5 6 7 8 9 a ",
                 {{0, 1},
                  {0, 2},
                  {0, 3},
                  {0, 4},
                  {0, 5},
                  {0, 6},
                  {0, 7},
                  {0, 8},
                  {0, 9},
                  {0, 10}}},
        PlotCase{"bits_above_23_ignored", "ff001002 ", {{1, 2}}},
        PlotCase{"unreadable_word_stops", "001002 zz 003004 ", {{1, 2}}},
        PlotCase{"double_space_stops", "001002  003004 ", {{1, 2}}}),
    [](const auto &info) { return std::string(info.param.name); });

// PIDs to switch on and whether their text fits in 1024 bytes. An empty text means that the exact
// wording is not compared, only its length and its last character.
struct FilterCase {
  const char *name;
  std::vector<int> pids;
  bool fits;
  std::string text;
};

void PrintTo(const FilterCase &c, std::ostream *os) { *os << c.name; }

// Even numbers only, so no two PIDs are neighbours and none can merge into a range. Each takes 6
// characters plus a separating space: 146 of them need 146*6 + 145 = 1021 characters and fit, 147
// need 1028 and do not.
std::vector<int> every_other(int count) {
  std::vector<int> v;
  for (int i = 0; i < count; i++) v.push_back(i * 2);
  return v;
}

// Two neighbouring PIDs and then a gap, so each pair becomes one range of 13 characters such as
// "0x0003-0x0004". 73 ranges need 73*13 + 72 = 1021 characters and fit in 1024 with the NUL; 74
// need 1035.
std::vector<int> pairs(int count) {
  std::vector<int> v;
  for (int i = 0; i < count; i++) {
    v.push_back(i * 3);
    v.push_back(i * 3 + 1);
  }
  return v;
}

// The whole 13-bit PID space, 0 to 0x1fff, which must collapse into a single range.
std::vector<int> all_pids() {
  std::vector<int> v;
  for (int i = 0; i < 8192; i++) v.push_back(i);
  return v;
}

class FilterEncode : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterEncode, Text) {
  const FilterCase &c = GetParam();
  // The encoder takes one byte per PID, indexed by the PID itself, so the array needs 8192 entries
  // even when few are set.
  std::vector<unsigned char> array(8192, 0);
  for (int pid : c.pids) array[pid] = 1;
  char out[1024];
  bool fits = lumatuner::encode_filter(array.data(), out, sizeof(out));
  ASSERT_EQ(fits, c.fits);
  // The output is examined only after success; nothing is expected of its contents when the text
  // did not fit.
  if (!fits) return;
  if (!c.text.empty()) {
    EXPECT_EQ(std::string(out), c.text);
  }
  EXPECT_LT(std::strlen(out), sizeof(out));
  // The guard is for the empty filter, where there is no last character to look at. Otherwise the
  // text must not end in a separator.
  if (std::strlen(out) > 0) {
    EXPECT_NE(out[std::strlen(out) - 1], ' ');
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arrays, FilterEncode,
    ::testing::Values(FilterCase{"ends", {0, 8191}, true, "0x0000 0x1fff"},
                      FilterCase{"all", all_pids(), true, "0x0000-0x1fff"},
                      FilterCase{"run_and_single",
                                 {16, 17, 18, 20},
                                 true,
                                 "0x0010-0x0012 0x0014"},
                      FilterCase{"none", {}, true, ""},
                      FilterCase{"singles_146", every_other(146), true, ""},
                      FilterCase{"singles_147", every_other(147), false, ""},
                      FilterCase{"ranges_73", pairs(73), true, ""},
                      FilterCase{"ranges_74", pairs(74), false, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The largest 32-bit tuner number has ten digits, the longest a tuner can contribute to a name.
// Only the tuner field is set, as the name depends on nothing else in the handle here.
TEST(TunerVarName, LargestTunerFits) {
  lumatuner_device_t hd{};
  hd.tuner = 4294967295u;
  lumatuner::TunerVarName n(&hd, "streaminfo");
  EXPECT_STREQ(n.text, "/tuner4294967295/streaminfo");
}

// A text, the number base and the expected outcome; value is compared only where ok is true.
struct ScanCase {
  const char *text;
  int base;
  bool ok;
  uint32_t value;
};

// Leading white space and a sign are accepted, and reading stops at the first character that is no
// digit. The two overlong rows differ: decimal 4294967296 clamps to 0xFFFFFFFF, while hexadecimal
// 123456789 keeps its low 32 bits and gives 0x23456789. A minus wraps, so -1 becomes 0xFFFFFFFF.
TEST(ScanU32, BehavesLikeScanfWithinThirtyTwoBits) {
  const ScanCase cases[] = {
      {"42", 10, true, 42},
      {"  7x", 10, true, 7},
      {"x7", 10, false, 0},
      {"", 10, false, 0},
      {"+5", 10, true, 5},
      {"-1", 10, true, 0xFFFFFFFFu},
      {"4294967296", 10, true, 0xFFFFFFFFu},
      {"1ed27419", 16, true, 0x1ED27419u},
      {"123456789", 16, true, 0x23456789u},
      {"0x10", 16, true, 16},
      {"g", 16, false, 0},
  };
  for (const auto &c : cases) {
    // The scanner takes the address of the pointer, so it gets a local copy and the table row
    // stays as it is.
    const char *p = c.text;
    uint32_t v = 0;
    EXPECT_EQ(lumatuner::scan_u32(&p, c.base, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// Against the box emulator, over real sockets.
using lumabox::RfEnvironment;
using SteadyClock = std::chrono::steady_clock;

// Real elapsed time on the monotonic clock, unaffected by changes to the system time. The lock
// tests, which run in scaled time, measure with lttest::scaled_ms instead.
int64_t ms_since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SteadyClock::now() - t)
      .count();
}

// Always eight digits with leading zeros, so 0x1234 gives "00001234". Eight digits and the NUL fit
// well within the buffer.
std::string hex8(uint32_t v, bool lower = false) {
  char b[16];
  std::snprintf(b, sizeof(b), lower ? "%08" PRIx32 : "%08" PRIX32, v);
  return b;
}

// Builds the name a handle is expected to report: the identifier in upper-case hexadecimal, a
// hyphen and the tuner in decimal. A handle without an answering device is expected to show eight
// zeros in the first part.
std::string name_of(uint32_t id, uint32_t tuner) {
  return hex8(id) + "-" + std::to_string(tuner);
}

// Carriers with quick timings, so that nothing here waits for a lock.
std::shared_ptr<const RfEnvironment> quick_rf() {
  // Each carrier serves a kind of outcome: 57000000 locks and carries programs 3 and 4, 63000000
  // locks unusably, 69000000 has signal but never locks, and 81000000 locks only after 600 ms.
  // 75000000 is left out on purpose of the no-signal case, so adding a carrier there would break
  // it.
  RfEnvironment rf;
  rf.add_channel(57000000, "8vsb", 85, 90)
      .program(3, "3.1", "KBOX-HD")
      .program(4, "3.2", "KBOX-SD");
  rf.add_channel(63000000, "qam256", 60, 20).unusable = true;
  rf.add_channel(69000000, "8vsb", 60, 15).locks = false;
  rf.add_channel(81000000, "8vsb", 70, 60).lock_ms = 600;
  return std::make_shared<const RfEnvironment>(rf);
}

using lttest::LogFile;

// Stands between the control server and the box's own table: refuses
// chosen names, and records each set with the number of requests the
// server had counted when it arrived (the set's own included).
class Recorder : public lumabox::VariableStore {
 public:
  // The three values are taken together under the mutex, so a test can check both the order of the
  // sets and their position among the other requests.
  struct Set {
    std::string name, value;
    uint32_t request;
  };

  // Holds only a reference, so the box has to outlive any use of the recorder.
  explicit Recorder(lumabox::Box &box) : box_(box) {}

  bool get(const std::string &name, std::string *out) override {
    if (refused(name)) return false_with(out);
    // This reaches the box's own table, not the recorder; if variables() led back here the call
    // would never end. Tests that go through box_->variables() therefore bypass refusals and
    // recording.
    return box_.variables().get(name, out);
  }
  bool set(const std::string &name, const std::string &value,
           std::string *out) override {
    {
      // The inner block releases the mutex before refused() runs. That method locks the same
      // non-recursive mutex, so holding it across the call would deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the refusal is checked, so the list also contains sets that the box then
      // turned down.
      sets_.push_back({name, value, box_.control().requests()});
    }
    if (refused(name)) return false_with(out);
    return box_.variables().set(name, value, out);
  }

  // Affects later gets and sets of exactly this name. It may be called while the box is already
  // serving requests, hence the lock.
  void refuse(const std::string &name) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_.insert(name);
  }
  // Hands out a copy, so the caller can walk through it without the lock while further sets
  // arrive.
  std::vector<Set> sets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sets_;
  }

 private:
  // Takes the mutex itself, so callers must not be holding it.
  bool refused(const std::string &name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_.count(name) > 0;
  }
  // Sets the error text and returns false in one expression for get and set. StreamReportLines
  // looks for this exact wording in the log, so the two must change together.
  static bool false_with(std::string *out) {
    *out = "ERROR: refused by test";
    return false;
  }

  lumabox::Box &box_;
  // Mutable because the const methods sets() and refused() lock it too.
  mutable std::mutex mu_;
  std::set<std::string> refused_;
  std::vector<Set> sets_;
};

// Device strings.
// Where the requested address of a handle points.
enum class Requested { kNone, kBox, kLoopback };

// A device string and the handle it should produce. When made is false the create call must return
// null, and the fields for identifier, address, tuner and reachability are not looked at.
struct DeviceStringCase {
  const char *name;
  // {ID} and {id}: the box's identifier in upper and lower case; {IP}: its
  // address; {IP_WIDE}: its address with the last two bytes as one number.
  const char *text;
  bool made;
  bool by_id;  // requested identifier: the box's (else the wildcard)
  Requested ip;
  uint32_t tuner;
  int reaches_box;  // 1: the box answers; -1: not checked
  // Broadcasts, or asks the name service: only inside the private network.
  bool needs_isolation;
};

void PrintTo(const DeviceStringCase &c, std::ostream *os) { *os << c.name; }

std::string expand(std::string text, const lumabox::Box &box) {
  uint32_t ip = box.ip();
  const std::pair<std::string, std::string> keys[] = {
      {"{ID}", hex8(box.device_id())},
      {"{id}", hex8(box.device_id(), true)},
      {"{IP_WIDE}", std::to_string(ip >> 24) + "." +
                        std::to_string((ip >> 16) & 255) + ".0." +
                        std::to_string(ip & 0xFFFF)},
      {"{IP}", lumabox::ip_text(ip)},
  };
  // Replaces each occurrence of a key. The search ends because no replacement text contains
  // braces, so none can bring a key back.
  for (const auto &k : keys)
    for (size_t at; (at = text.find(k.first)) != std::string::npos;)
      text.replace(at, k.first.size(), k.second);
  return text;
}

class DeviceString : public ::testing::TestWithParam<DeviceStringCase> {};

TEST_P(DeviceString, MakesTheHandleItNames) {
  const DeviceStringCase &c = GetParam();
  if (c.needs_isolation) LT_REQUIRE_ISOLATED_NET();
  lumabox::BoxConfig cfg;
  // Inside the private network the box hears broadcasts on loopback.
  cfg.listen_any = lttest::process_is_isolated();
  cfg.rf = quick_rf();
  lumabox::Box box(cfg);
  ASSERT_TRUE(box.start());
  std::string text = expand(c.text, box);
  lumatuner_device_t *hd = lumatuner_device_create_from_str(text.c_str());
  if (!c.made) {
    EXPECT_EQ(hd, nullptr) << text;
    // Only reached with a handle when the expectation above has already failed; it keeps that
    // failure from leaking the handle as well.
    if (hd) lumatuner_device_destroy(hd);
    return;
  }
  ASSERT_NE(hd, nullptr) << text;
  // The requested identifier is what the string named, which a dotted address leaves at the
  // wildcard. The identifier the device itself reports is checked separately below.
  EXPECT_EQ(lumatuner_device_get_device_id_requested(hd),
            c.by_id ? box.device_id() : DEVICE_ID_ANY);
  // Addresses are numbers with the first octet in the top byte, so loopback is 0x7F000001. A
  // string that names only an identifier requests address 0.
  uint32_t ip = c.ip == Requested::kBox        ? box.ip()
                : c.ip == Requested::kLoopback ? 0x7F000001u
                                               : 0u;
  EXPECT_EQ(lumatuner_device_get_device_ip_requested(hd), ip);
  EXPECT_EQ(lumatuner_device_get_tuner(hd), c.tuner);
  // These two calls need an answer from the box, so rows marked -1 leave them out. The name also
  // proves that the tuner in the string reached the handle.
  if (c.reaches_box > 0) {
    EXPECT_EQ(lumatuner_device_get_device_id(hd), box.device_id());
    EXPECT_EQ(std::string(lumatuner_device_get_name(hd)),
              name_of(box.device_id(), c.tuner));
  }
  lumatuner_device_destroy(hd);
}

// The identifier form is exactly eight hexadecimal digits, alone or followed by a hyphen and a
// number. The number may have a space before it and text after it, so "- 1" and "-1abc" both mean
// tuner 1, but a hyphen without a number gives no handle. The dotted form ignores what follows the
// address, so "{IP}-3" still means tuner 0.
INSTANTIATE_TEST_SUITE_P(
    Forms, DeviceString,
    ::testing::Values(
        DeviceStringCase{"id_alone", "{ID}", true, true, Requested::kNone, 0, 1,
                         true},
        DeviceStringCase{"id_lower_case", "{id}", true, true, Requested::kNone,
                         0, 1, true},
        DeviceStringCase{"id_and_tuner", "{ID}-1", true, true, Requested::kNone,
                         1, 1, true},
        DeviceStringCase{"id_space_before_tuner", "{ID}- 1", true, true,
                         Requested::kNone, 1, 1, true},
        DeviceStringCase{"id_text_after_tuner", "{ID}-1abc", true, true,
                         Requested::kNone, 1, 1, true},
        DeviceStringCase{"nine_digits", "{ID}0", false, false, Requested::kNone,
                         0, -1, true},
        DeviceStringCase{"id_then_other_character", "{ID}x", false, false,
                         Requested::kNone, 0, -1, true},
        DeviceStringCase{"id_hyphen_without_number", "{ID}-", false, false,
                         Requested::kNone, 0, -1, true},
        DeviceStringCase{"dotted", "{IP}", true, false, Requested::kBox, 0, 1,
                         false},
        DeviceStringCase{"dotted_number_above_255", "{IP_WIDE}", true, false,
                         Requested::kBox, 0, 1, false},
        // Only the identifier form carries a tuner.
        DeviceStringCase{"dotted_then_text", "{IP}-3", true, false,
                         Requested::kBox, 0, 1, false},
        DeviceStringCase{"host_name", "localhost", true, false,
                         Requested::kLoopback, 0, -1, false},
        DeviceStringCase{"numeric_name_of_0_0_0_0", "0", false, false,
                         Requested::kNone, 0, -1, false},
        DeviceStringCase{"unresolvable_name", "no-such-box.invalid", false,
                         false, Requested::kNone, 0, -1, true},
        DeviceStringCase{"empty", "", false, false, Requested::kNone, 0, -1,
                         true}),
    [](const auto &info) { return std::string(info.param.name); });

// A host name that the name service maps to 0.0.0.0 gives no handle. The
// thread gets a mount namespace of its own in which a hosts file of the
// test's covers /etc/hosts; a second name in it, mapped to the box, shows
// that the file is the one read.
TEST(DeviceStringHosts, NameResolvingToZeroGivesNull) {
  // A name missing from the file would go to the name service.
  LT_REQUIRE_ISOLATED_NET();
  lumabox::Box box;
  ASSERT_TRUE(box.start());
  // An array and not a pointer to a literal, because mkstemp writes the generated name over the X
  // characters.
  char path[] = "/tmp/lt_hostsXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string hosts = "0.0.0.0 zero.lumatuner.test\n" +
                      lumabox::ip_text(box.ip()) + " box.lumatuner.test\n";
  // A short write would leave out the second name, and its lookup would then fail for the wrong
  // reason.
  ASSERT_EQ(write(fd, hosts.data(), hosts.size()),
            static_cast<ssize_t>(hosts.size()));
  close(fd);
  std::string failed;
  // Written by the thread and read only after the join, which makes the plain variables free of
  // races.
  lumatuner_device_t *zero = nullptr, *named = nullptr;
  std::thread t([&] {
    // unshare with CLONE_NEWNS moves only the calling thread to a new mount namespace. Doing it on
    // a short-lived thread leaves the rest of the test process with the system's own /etc/hosts.
    if (unshare(CLONE_NEWNS) != 0) {
      failed = "unshare";
      return;
    }
    // Private first, so that the bind mount stays in this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      failed = "mount";
      return;
    }
    zero = lumatuner_device_create_from_str("zero.lumatuner.test");
    named = lumatuner_device_create_from_str("box.lumatuner.test");
  });
  t.join();
  // The file has to exist until both lookups are done, so it is removed only after the join.
  std::remove(path);
  // Unsharing and mounting need privileges that the test process may lack; then the test is
  // skipped and not failed.
  if (!failed.empty())
    GTEST_SKIP() << failed << " failed: " << std::strerror(errno);
  EXPECT_EQ(zero, nullptr);
  if (zero) lumatuner_device_destroy(zero);
  // Without this second lookup a null for the first name could simply mean that the hosts file was
  // never read.
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(lumatuner_device_get_device_ip_requested(named), box.ip());
  EXPECT_EQ(lumatuner_device_get_device_id(named), box.device_id());
  lumatuner_device_destroy(named);
}

// A handle on a box.

class DeviceOnBox : public ::testing::Test {
 protected:
  // The time scale of the library and the box (scaled_time.h).
  explicit DeviceOnBox(uint32_t scale = 1) : scale_(scale) {}

  // Starts a box with the quick carriers, on the clock that goes with the time scale, and opens a
  // handle for any identifier at its address on tuner 0. Tests therefore begin without a channel
  // and without a receiver.
  void SetUp() override {
    lumabox::BoxConfig cfg;
    cfg.rf = quick_rf();
    cfg.clock = lttest::box_clock();
    box_ = std::make_unique<lumabox::Box>(cfg);
    ASSERT_TRUE(box_->start());
    hd_ = lumatuner_device_create(DEVICE_ID_ANY, box_->ip(), 0);
    ASSERT_NE(hd_, nullptr);
  }
  // The handle is null here if SetUp stopped early or a test has destroyed it itself. It goes
  // before the box, which lives until the fixture is destroyed.
  void TearDown() override {
    if (hd_) lumatuner_device_destroy(hd_);
  }

  // A running total for the box, so tests compare two readings and do not rely on the absolute
  // number.
  uint32_t requests() const { return box_->control().requests(); }
  std::string name() const { return lumatuner_device_get_name(hd_); }
  // Puts a fresh recorder in front of the box's variables. The box shares its ownership, so
  // record()->refuse(...) works although the test drops its own pointer at once.
  std::shared_ptr<Recorder> record() {
    auto r = std::make_shared<Recorder>(*box_);
    box_->set_variables(r);
    return r;
  }
  // The session's next request fails: connections are reset at once.
  void break_connection() {
    ASSERT_TRUE(
        box_->control().set_refuse(lumabox::RefuseMode::kResetAtAccept));
    // Done after the refusal is in force. The other way round, the library could reconnect in the
    // gap between the two calls and the next request would succeed.
    box_->control().drop_connections();
  }

  // Declared before the box and the handle, so the scale is in force before SetUp creates them and
  // until the box has been destroyed.
  lttest::TimeScale scale_;
  std::unique_ptr<lumabox::Box> box_;
  lumatuner_device_t *hd_ = nullptr;
};

// The model is cached in the handle and must be emptied by a change of tuner, even though the name
// can be rebuilt without a request. The request counts tell a cached answer from a fresh one: none
// for the repeated question, one after the cache was emptied.
TEST_F(DeviceOnBox, NameFollowsTunerAndDevice) {
  EXPECT_EQ(name(), name_of(box_->device_id(), 0));
  EXPECT_STREQ(lumatuner_device_get_model_str(hd_), "lumatuner_atsc");
  uint32_t before = requests();
  EXPECT_STREQ(lumatuner_device_get_model_str(hd_), "lumatuner_atsc");
  EXPECT_EQ(requests(), before) << "the model is asked once";

  // A connected session answers the refresh from memory.
  lumatuner_device_set_tuner(hd_, 3);
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(name(), name_of(box_->device_id(), 3));
  EXPECT_EQ(hd_->model[0], '\0');
  EXPECT_STREQ(lumatuner_device_get_model_str(hd_), "lumatuner_atsc");
  EXPECT_EQ(requests(), before + 1);

  lumatuner_device_set_tuner(hd_, 4294967295u);
  EXPECT_EQ(name(), name_of(box_->device_id(), 4294967295u));

  lumabox::Box other;
  ASSERT_TRUE(other.start());
  // Moves the same handle to a second box. The tuner must survive the move, while the name takes
  // on the new box's identifier.
  lumatuner_device_set_device(hd_, DEVICE_ID_ANY, other.ip());
  EXPECT_EQ(name(), name_of(other.device_id(), 4294967295u));
  EXPECT_EQ(lumatuner_device_get_device_ip_requested(hd_), other.ip());
  EXPECT_EQ(lumatuner_device_get_tuner(hd_), 4294967295u);
}

// The rows share one handle and run in order, because a rejected text must leave the previous
// tuner alone: after "/tuner5", the text "tuner7" returns -1 and the tuner is still 5. A bare
// number may have leading space, but "/tuner" must be at the very start. Text after the number is
// ignored.
TEST_F(DeviceOnBox, TunerFromText) {
  struct Case {
    const char *text;
    int result;
    uint32_t tuner;  // afterwards
  };
  const Case cases[] = {
      {"3", 1, 3},    {"/tuner5", 1, 5},   {"tuner7", -1, 5},  {" 2", 1, 2},
      {"4abc", 1, 4}, {"/tuner 6", 1, 6},  {"/tuner", -1, 6},  {"", -1, 6},
      {"x1", -1, 6},  {" /tuner1", -1, 6}, {"/tuner1/", 1, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(lumatuner_device_set_tuner_from_str(hd_, c.text), c.result)
        << '"' << c.text << '"';
    EXPECT_EQ(lumatuner_device_get_tuner(hd_), c.tuner) << '"' << c.text << '"';
    EXPECT_EQ(name(), name_of(box_->device_id(), c.tuner)) << c.text;
  }
}

TEST_F(DeviceOnBox, RequestedAndActualIdentifiers) {
  EXPECT_EQ(lumatuner_device_get_device_id(hd_), box_->device_id());
  EXPECT_EQ(lumatuner_device_get_device_id_requested(hd_), DEVICE_ID_ANY);
  EXPECT_EQ(lumatuner_device_get_device_ip(hd_), box_->ip());
  EXPECT_EQ(lumatuner_device_get_device_ip_requested(hd_), box_->ip());
  EXPECT_EQ(lumatuner_device_get_local_machine_addr(hd_) >> 24, 127u);

  lumatuner_device_set_device(hd_, box_->device_id(), box_->ip());
  EXPECT_EQ(lumatuner_device_get_device_id(hd_), box_->device_id());
  EXPECT_EQ(lumatuner_device_get_device_id_requested(hd_), box_->device_id());

  // Another identifier at the box's address: the box is not the one asked
  // for, so nothing answers.
  uint32_t other = lumabox::make_device_id(box_->ip() + 1);
  // The address alone is not enough once a particular identifier is requested. The actual
  // identifier then reads 0 and the name shows zeros, while the requested one is kept as given.
  lumatuner_device_set_device(hd_, other, box_->ip());
  EXPECT_EQ(name(), "00000000-0");
  EXPECT_EQ(lumatuner_device_get_device_id(hd_), 0u);
  EXPECT_EQ(lumatuner_device_get_device_id_requested(hd_), other);
}

// Creating a handle succeeds although nothing answers discovery: the requested values stay
// readable and the actual identifier is 0.
TEST(DeviceAddress, BoxThatDoesNotAnswer) {
  lumabox::Box box;
  ASSERT_TRUE(box.start());
  box.discovery().faults().silent = true;
  lumatuner_device_t *hd = lumatuner_device_create(0x12345678u, box.ip(), 5);
  ASSERT_NE(hd, nullptr);
  EXPECT_STREQ(lumatuner_device_get_name(hd), "00000000-5");
  EXPECT_EQ(lumatuner_device_get_device_id(hd), 0u);
  EXPECT_EQ(lumatuner_device_get_device_id_requested(hd), 0x12345678u);
  EXPECT_EQ(lumatuner_device_get_device_ip_requested(hd), box.ip());
  EXPECT_EQ(lumatuner_device_get_tuner(hd), 5u);
  // The control port is still there, so this shows that the library opens no session to a box that
  // has not identified itself.
  EXPECT_EQ(box.control().connections(), 0u);
  lumatuner_device_destroy(hd);
}

// Waiting for a lock.
struct LockCase {
  // A channel, the number of status reads the wait should need on it, and the flags of the last
  // status read.
  const char *name;
  const char *channel;
  uint32_t reads;
  int has_signal, locked, lock_unusable;
};

void PrintTo(const LockCase &c, std::ostream *os) { *os << c.name; }

// On time scaled tenfold: the waits are the design's, in scaled time.
class WaitForLock : public DeviceOnBox,
                    public ::testing::WithParamInterface<LockCase> {
 protected:
  // Passes the factor 10 to the fixture, so the box's lock delay and the library's waits shrink
  // together and keep their ratio.
  WaitForLock() : DeviceOnBox(10) {}
};

TEST_P(WaitForLock, ReadsUntilTheStatusSettles) {
  const LockCase &c = GetParam();
  // In this table only the 600 ms lock meets the condition, the one row whose result depends on
  // how the reads fall relative to the moment of locking.
  if (c.locked && c.reads > 1)
    LT_SKIP_WHEN_EMULATED(
        "on time scaled tenfold, the pauses of an emulated process move the "
        "status reads across the moment the box locks");
  ASSERT_EQ(lumatuner_device_set_tuner_channel(hd_, c.channel), 1);
  lumatuner_tuner_status_t s;
  std::memset(&s, 0x5A, sizeof(s));
  // Read after the channel was set, so that the request for the channel is not counted as a status
  // read.
  uint32_t before = requests();
  uint64_t start = lttest::scaled_ms();
  ASSERT_EQ(lumatuner_device_wait_for_lock(hd_, &s), 1);
  auto took = static_cast<int64_t>(lttest::scaled_ms() - start);
  EXPECT_EQ(requests() - before, c.reads) << "status reads";
  // 250 ms before each read; loose at the top for a busy machine.
  EXPECT_GE(took, 250 * static_cast<int64_t>(c.reads) - 5);
  EXPECT_LT(took, 250 * static_cast<int64_t>(c.reads) + 3000);
  EXPECT_STREQ(s.ch_text, c.channel);
  EXPECT_EQ(s.has_signal, c.has_signal);
  EXPECT_EQ(s.locked, c.locked);
  EXPECT_EQ(s.lock_unusable, c.lock_unusable);
}

// The counts follow from one read every 250 ms. For a lock at 600 ms the reads at 250 and 500 find
// signal without a lock and the one at 750 succeeds, so three. Without signal, or with an unusable
// lock, the first read settles it. A signal that never locks is given up after ten reads, about
// 2500 ms.
INSTANTIATE_TEST_SUITE_P(
    Carriers, WaitForLock,
    ::testing::Values(
        LockCase{"no_signal_one_read", "auto:75000000", 1, 0, 0, 0},
        LockCase{"quick_lock_one_read", "auto:57000000", 1, 1, 1, 0},
        LockCase{"unusable_lock_one_read", "auto:63000000", 1, 1, 0, 1},
        LockCase{"lock_after_600_ms", "auto:81000000", 3, 1, 1, 0},
        LockCase{"signal_never_locks_ten_reads", "auto:69000000", 10, 1, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// On this carrier the wait would otherwise go on for ten reads, so a single request shows that the
// refusal ended it. The status must come back cleared and not half filled.
TEST_F(DeviceOnBox, WaitForLockEndsAtARefusedRead) {
  ASSERT_EQ(lumatuner_device_set_tuner_channel(hd_, "auto:69000000"), 1);
  record()->refuse("/tuner0/status");
  lumatuner_tuner_status_t s;
  std::memset(&s, 0x5A, sizeof(s));
  uint32_t before = requests();
  EXPECT_EQ(lumatuner_device_wait_for_lock(hd_, &s), 0);
  EXPECT_EQ(requests() - before, 1u);
  lumatuner_tuner_status_t cleared;
  // Comparing with memcmp covers padding as well as fields, so the reference has to be zeroed as a
  // whole.
  std::memset(&cleared, 0, sizeof(cleared));
  EXPECT_EQ(std::memcmp(&s, &cleared, sizeof(s)), 0);
}

// The values come straight from the carrier set up in quick_rf: strength 85, quality 90 and the
// two programs, which the stream information lists one to a line.
TEST_F(DeviceOnBox, StatusOfALockedChannel) {
  ASSERT_EQ(lumatuner_device_set_tuner_channel(hd_, "auto:57000000"), 1);
  lumatuner_tuner_status_t s;
  ASSERT_EQ(lumatuner_device_get_tuner_status(hd_, &s), 1);
  EXPECT_STREQ(s.ch_text, "auto:57000000");
  EXPECT_STREQ(s.lock_text, "8vsb");
  EXPECT_EQ(s.ss, 85u);
  EXPECT_EQ(s.snq, 90u);
  EXPECT_EQ(s.seq, 100u);
  EXPECT_EQ(s.bps, 19392658u);
  EXPECT_EQ(lumatuner_device_get_tuner_status_ss_color(&s),
            LUMATUNER_COLOR_GREEN);
  char *info = nullptr;
  ASSERT_EQ(lumatuner_device_get_tuner_streaminfo(hd_, &info), 1);
  EXPECT_STREQ(info, "3: 3.1 KBOX-HD\n4: 3.2 KBOX-SD\n");
}

// Typed accessors: each reaches one variable of the box by name. Every row
// uses a value no other row and no default has, so a getter or setter that
// names a neighbouring variable, or sends nothing, shows. On tuner 1, so
// that a name with tuner 0 built in shows too.
struct AccessorCase {
  const char *name;
  const char *variable;
  const char *value;
  // One of the two: a getter reads a value set at the box; a setter's value
  // is then read at the box.
  int (*get)(lumatuner_device_t *, char **);
  int (*set)(lumatuner_device_t *, const char *);
};

// Sets PIDs 0x10-0x12 and 0x1fff; the row's value is the filter text the
// box then holds.
int set_filter_array(lumatuner_device_t *hd, const char *) {
  std::vector<unsigned char> pids(8192, 0);
  pids[0x10] = pids[0x11] = pids[0x12] = pids[0x1FFF] = 1;
  return lumatuner_device_set_tuner_filter_by_array(hd, pids.data());
}

TEST_F(DeviceOnBox, TypedAccessorsReachTheirVariable) {
  const AccessorCase cases[] = {
      {"get_channelmap", "/tuner1/channelmap", "us-cable",
       lumatuner_device_get_tuner_channelmap, nullptr},
      {"set_channelmap", "/tuner1/channelmap", "us-irc", nullptr,
       lumatuner_device_set_tuner_channelmap},
      {"get_filter", "/tuner1/filter", "0x0030-0x0031",
       lumatuner_device_get_tuner_filter, nullptr},
      {"set_filter", "/tuner1/filter", "0x0000 0x0100-0x01ff", nullptr,
       lumatuner_device_set_tuner_filter},
      {"set_filter_by_array", "/tuner1/filter", "0x0010-0x0012 0x1fff", nullptr,
       set_filter_array},
      {"get_program", "/tuner1/program", "4",
       lumatuner_device_get_tuner_program, nullptr},
      {"get_ir_target", "/ir/target", "127.0.0.1:5004",
       lumatuner_device_get_ir_target, nullptr},
      {"set_ir_target", "/ir/target", "127.0.0.1:6008", nullptr,
       lumatuner_device_set_ir_target},
      {"get_lineup_location", "/lineup/location", "US:10001",
       lumatuner_device_get_lineup_location, nullptr},
      {"set_lineup_location", "/lineup/location", "US:94110", nullptr,
       lumatuner_device_set_lineup_location},
  };
  // Set before the loop, so the typed calls below must build their names from the handle's tuner.
  lumatuner_device_set_tuner(hd_, 1);
  std::string out;
  // A program is only taken on a channel that carries it.
  ASSERT_TRUE(box_->variables().set("/tuner1/channel", "auto:57000000", &out))
      << out;
  for (const AccessorCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Library and box are always on opposite sides of the check. A getter and setter that shared
    // the same wrong name would agree with each other, but not with the box's table.
    if (c.get) {
      ASSERT_TRUE(box_->variables().set(c.variable, c.value, &out)) << out;
      char *value = nullptr;
      EXPECT_EQ(c.get(hd_, &value), 1);
      EXPECT_STREQ(value, c.value);
    } else {
      EXPECT_EQ(c.set(hd_, c.value), 1);
      ASSERT_TRUE(box_->variables().get(c.variable, &out)) << out;
      EXPECT_EQ(out, c.value);
    }
  }
}

// Model, channel maps, version, upgrade.
TEST_F(DeviceOnBox, ModelAndItsChannelMaps) {
  struct Case {
    const char *name;
    const char *model;  // null: the box answers with an error
    std::string seen;
    uint32_t antenna, cable, all;
  };
  const Case cases[] = {
      {"atsc", "lumatuner_atsc", "lumatuner_atsc", 0x01, 0x0E, 0x0F},
      {"dvbt", "lumatuner_dvbt", "lumatuner_dvbt", 0x30, 0, 0x30},
      {"both_counts_as_atsc", "dvbt_atsc", "dvbt_atsc", 0x01, 0x0E, 0x0F},
      {"neither", "lumatuner_isdb", "lumatuner_isdb", 0, 0, 0},
      {"error_answer", nullptr, "lumatuner_atsc", 0x01, 0x0E, 0x0F},
      {"long_reply_cut_to_31", "lumatuner_dvbt_0123456789abcdefghijk",
       "lumatuner_dvbt_0123456789abcdef", 0x30, 0, 0x30},
      // The cut comes first: a word past it is not seen.
      {"word_past_the_cut", "lumatuner_0123456789abcdefghijkl_atsc",
       "lumatuner_0123456789abcdefghijk", 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.model)
      box_->variables().define("/sys/model", c.model, false);
    else
      box_->variables().remove("/sys/model");
    lumatuner_device_set_tuner(hd_, 0);  // empties the cache
    uint32_t before = requests();
    const char *model = lumatuner_device_get_model_str(hd_);
    // Stops here on null, since the string built from the pointer on the next line needs a real
    // text.
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(std::string(model), c.seen);
    EXPECT_EQ(lumatuner_device_model_channel_map_antenna(hd_), c.antenna);
    EXPECT_EQ(lumatuner_device_model_channel_map_cable(hd_), c.cable);
    EXPECT_EQ(lumatuner_device_model_channel_map_all(hd_), c.all);
    // One request for four calls: the three map functions use the model text that the first call
    // cached.
    EXPECT_EQ(requests() - before, 1u);
  }
}

// A broken connection is not treated like an error answer. There is no fallback model, the maps
// are 0, and the cache stays empty.
TEST_F(DeviceOnBox, ModelUnreadableGivesNoChannelMaps) {
  break_connection();
  EXPECT_EQ(lumatuner_device_get_model_str(hd_), nullptr);
  EXPECT_EQ(lumatuner_device_model_channel_map_antenna(hd_), 0u);
  EXPECT_EQ(lumatuner_device_model_channel_map_cable(hd_), 0u);
  EXPECT_EQ(lumatuner_device_model_channel_map_all(hd_), 0u);
  EXPECT_EQ(hd_->model[0], '\0');
}

// The check returns 1 from version 20070219 on, 0 below it and -1 when the version cannot be read.
// The number is the leading digits of the text, so "20070219beta" passes, while "beta" and an
// empty text count as 0 and are too old.
TEST_F(DeviceOnBox, FirmwareVersionCheck) {
  struct Case {
    const char *version;  // null: the box refuses
    int result;
    uint32_t number;
    int check;
  };
  const Case cases[] = {
      {"20070218", 1, 20070218, 0},
      {"20070219", 1, 20070219, 1},
      {"20250115", 1, 20250115, 1},
      {"20070219beta", 1, 20070219, 1},
      {"beta", 1, 0, 0},
      {"", 1, 0, 0},
      {nullptr, 0, 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version ? c.version : "(refused)");
    if (c.version)
      box_->variables().define("/sys/version", c.version, false);
    else
      box_->variables().remove("/sys/version");
    char *text = nullptr;
    // A marker value: after a refused read it must still be there, as the library is to leave the
    // number alone on failure.
    uint32_t number = 12345;
    EXPECT_EQ(lumatuner_device_get_version(hd_, &text, &number), c.result);
    if (c.result == 1) {
      EXPECT_STREQ(text, c.version);
      EXPECT_EQ(number, c.number);
    } else {
      EXPECT_EQ(number, 12345u);
    }
    EXPECT_EQ(lumatuner_device_firmware_version_check(hd_), c.check);
  }
  break_connection();
  EXPECT_EQ(lumatuner_device_firmware_version_check(hd_), -1);
}

// The parameter is the tuner the handle is set to, which must make no difference to which tuners
// are quieted.
class DeviceUpgrade : public DeviceOnBox,
                      public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DeviceUpgrade, QuietsBothTunersBeforeTheFirstPiece) {
  lumatuner_device_set_tuner(hd_, GetParam());
  std::string out;
  // Both tuners get a real channel first; otherwise finding "none" at the end would prove nothing.
  for (uint32_t n = 0; n < 2; n++)
    ASSERT_TRUE(box_->tuner(n).set("channel", "auto:57000000", &out)) << out;
  std::vector<uint8_t> image = lumabox::make_firmware_image(700);
  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
  // Writing leaves the position at the end of the file, so without the rewind the upgrade would
  // find nothing to read.
  std::rewind(f);
  auto rec = record();
  uint32_t before = requests();
  EXPECT_EQ(lumatuner_device_upgrade(hd_, f), 1);
  std::fclose(f);

  std::vector<Recorder::Set> sets = rec->sets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].name, "/tuner0/channel");
  EXPECT_EQ(sets[0].value, "none");
  // The request numbers show that the two sets are the very first requests of the upgrade, ahead
  // of the image data.
  EXPECT_EQ(sets[0].request, before + 1);
  EXPECT_EQ(sets[1].name, "/tuner1/channel");
  EXPECT_EQ(sets[1].value, "none");
  EXPECT_EQ(sets[1].request, before + 2);
  // Then three pieces of at most 256 bytes and the end marker.
  EXPECT_EQ(box_->upgrade().last_pieces().size(), 3u);
  // Two channel sets, three pieces and the end marker make six requests, so neither a retry nor an
  // extra query can hide.
  EXPECT_EQ(requests(), before + 2 + 3 + 1);
  EXPECT_EQ(box_->upgrade().last_image(), image);
  EXPECT_TRUE(box_->upgrade().last_accepted());
  for (uint32_t n = 0; n < 2; n++) {
    ASSERT_TRUE(box_->tuner(n).get("channel", &out));
    EXPECT_EQ(out, "none") << "tuner " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Tuners, DeviceUpgrade, ::testing::Values(0u, 1u, 3u),
                         [](const auto &info) {
                           return "tuner" + std::to_string(info.param);
                         });

// Plot samples.
TEST_F(DeviceOnBox, PlotSamplesFromTheBox) {
  struct Case {
    const char *name;
    const char *reply;
    std::vector<std::pair<int, int>> samples;
  };
  // Short words are read as if padded with zeros on the left: "10" is 0x000010 and gives (0, 16),
  // and "1001" is 0x001001 and gives (1, 1).
  const Case cases[] = {
      {"signs",
       "fff001 800800 7ff7ff ",
       {{-1, 1}, {-2048, -2048}, {2047, 2047}}},
      // Words shorter than a sample: decoded samples must not overwrite
      // text still to be read.
      {"short_words",
       "1 2 3 4 5 6 7 8 9 a b c d e f 10 1001 ",
       {{0, 1},
        {0, 2},
        {0, 3},
        {0, 4},
        {0, 5},
        {0, 6},
        {0, 7},
        {0, 8},
        {0, 9},
        {0, 10},
        {0, 11},
        {0, 12},
        {0, 13},
        {0, 14},
        {0, 15},
        {0, 16},
        {1, 1}}},
      {"no_space_after_last", "001002 003004 005006", {{1, 2}, {3, 4}}},
      {"no_space", "001002", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    box_->variables().put("/tuner0/plotsample", c.reply);
    lumatuner_plot_sample_t *samples = nullptr;
    size_t count = 999;
    ASSERT_EQ(lumatuner_device_get_tuner_plotsample(hd_, &samples, &count), 1);
    ASSERT_EQ(count, c.samples.size());
    for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(samples[i].upper, c.samples[i].first) << i;
      EXPECT_EQ(samples[i].lower, c.samples[i].second) << i;
    }
  }
  // With the variable gone the box answers with an error. The call must return 0 and leave both
  // the pointer and the marker count 999 untouched.
  box_->variables().remove("/tuner0/plotsample");
  lumatuner_plot_sample_t *samples = nullptr;
  size_t count = 999;
  EXPECT_EQ(lumatuner_device_get_tuner_plotsample(hd_, &samples, &count), 0);
  EXPECT_EQ(samples, nullptr);
  EXPECT_EQ(count, 999u);
}

TEST_F(DeviceOnBox, PlotSamplesOfAnEmulatedLock) {
  ASSERT_EQ(lumatuner_device_set_tuner_channel(hd_, "auto:57000000"), 1);
  lumatuner_plot_sample_t *samples = nullptr;
  size_t count = 0;
  ASSERT_EQ(lumatuner_device_get_tuner_plotsample(hd_, &samples, &count), 1);
  ASSERT_EQ(count, 64u);
  // 8-VSB: eight levels on the in-phase axis, little on the other.
  int lowest = 0, highest = 0;
  // Both extremes start at 0, so the checks after the loop can only pass if samples really lie far
  // out on both sides. Samples range from -2048 to 2047.
  for (size_t i = 0; i < count; i++) {
    lowest = std::min<int>(lowest, samples[i].upper);
    highest = std::max<int>(highest, samples[i].upper);
    EXPECT_LT(std::abs(samples[i].lower), 512) << i;
  }
  EXPECT_LT(lowest, -1000);
  EXPECT_GT(highest, 1000);
}

// Streaming.

constexpr uint16_t kPatternPid = 0x0100;

// Follows datagrams of the emulator's numbered test pattern: each must be
// the pattern's next one, byte for byte.
struct PatternCheck {
  // The number of the first datagram seen. It need not be 0, because datagrams sent before the
  // receiver was flushed are lost to the reader.
  uint64_t first = 0;
  uint64_t count = 0;
  // One gap is counted many times: the expected number keeps following first + count, so the
  // datagrams after a loss are all bad too.
  uint64_t bad = 0;

  void feed(const uint8_t *block, uint32_t size) {
    // A datagram carries seven transport packets of 188 bytes, 7 * 188 = 1316.
    uint8_t want[1316];
    for (uint32_t off = 0; off + 1316 <= size; off += 1316) {
      const uint8_t *d = block + off;
      uint64_t k = 0;
      // Reads the packet number, eight bytes with the most significant first, right after the
      // four-byte packet header. The numbers count packets and a datagram holds seven, so 21 in
      // its first packet means datagram 3.
      for (int i = 0; i < 8; i++) k = k << 8 | d[4 + i];
      uint64_t index = k / 7;
      if (count == 0) first = index;
      lumabox::ts_pattern_datagram(first + count, kPatternPid, want);
      if (index != first + count || std::memcmp(d, want, 1316) != 0) bad++;
      count++;
    }
  }
};

// Reads blocks through the handle until at least want datagrams have
// arrived or seconds have passed; idle_ms of nothing also ends it when
// want is 0.
template <typename Fn>
void read_stream(lumatuner_device_t *hd, uint64_t want, int idle_ms, Fn fn) {
  // Running into the ten-second limit is not reported, so callers have to check what they
  // received.
  auto start = SteadyClock::now();
  auto last = start;
  uint64_t got = 0;
  while (ms_since(start) < 10000) {
    uint32_t size = 0;
    // Null means that nothing is ready yet, not that the stream has ended; the loop then sleeps
    // briefly and asks again.
    uint8_t *block = lumatuner_device_stream_recv(hd, 64 * 1316, &size);
    if (block) {
      fn(block, size);
      got += size / 1316;
      last = SteadyClock::now();
      if (want && got >= want) return;
      continue;
    }
    // Only for reads without a target count: a pause this long is taken to mean that the buffer
    // has been emptied.
    if (!want && ms_since(last) >= idle_ms) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

lumatuner_video_stats_t stats_of(lumatuner_device_t *hd) {
  lumatuner_video_stats_t s;
  // A non-zero fill, so counters that the library leaves unwritten do not look like the zeros the
  // tests expect.
  std::memset(&s, 0xFF, sizeof(s));
  lumatuner_video_get_stats(lumatuner_device_get_video_sock(hd), &s);
  return s;
}

// A failed read records a test failure and yields an empty string, so the comparison in the caller
// fails as well without touching a null pointer.
std::string target_of(lumatuner_device_t *hd) {
  char *t = nullptr;
  EXPECT_EQ(lumatuner_device_get_tuner_target(hd, &t), 1);
  return t ? t : "";
}

TEST_F(DeviceOnBox, StreamArrivesWholeAndStopKeepsWhatIsBuffered) {
  lumabox::TunerStreamSettings pattern;
  pattern.content = lumabox::TsContent::kPattern;
  pattern.pattern_pid = kPatternPid;
  box_->tuner(0).set_stream_settings(pattern);
  // A marker value; without a receiver the call returns null and must not write the size.
  uint32_t size = 77;
  EXPECT_EQ(lumatuner_device_stream_recv(hd_, 1316, &size), nullptr);
  EXPECT_EQ(size, 77u) << "no receiver yet";

  ASSERT_EQ(lumatuner_device_set_tuner_channel(hd_, "auto:57000000"), 1);
  ASSERT_EQ(lumatuner_device_stream_start(hd_), 1);
  lumatuner_video_t *video = lumatuner_device_get_video_sock(hd_);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(lumatuner_device_get_video_sock(hd_), video);
  uint32_t local = lumatuner_device_get_local_machine_addr(hd_);
  // The target that starting the stream should have set at the box: this machine's address in
  // dotted form and the receiver's port. The address is held with the first octet in the top byte.
  char want[64];
  std::snprintf(want, sizeof(want), "%u.%u.%u.%u:%u", local >> 24,
                (local >> 16) & 255, (local >> 8) & 255, local & 255,
                lumatuner_video_get_local_port(video));
  EXPECT_EQ(target_of(hd_), want);
  EXPECT_TRUE(box_->tuner(0).streaming());

  PatternCheck check;
  auto feed = [&](const uint8_t *b, uint32_t n) { check.feed(b, n); };
  read_stream(hd_, 1000, 0, feed);
  ASSERT_GE(check.count, 1000u);

  ASSERT_EQ(lumatuner_device_stream_stop(hd_), 1);
  EXPECT_EQ(target_of(hd_), "none");
  EXPECT_FALSE(box_->tuner(0).streaming());
  // What had arrived is still there to read, up to the last datagram sent.
  read_stream(hd_, 0, 300, feed);
  lumabox::TsSent sent = box_->tuner(0).stream_sent();
  EXPECT_EQ(check.bad, 0u);
  // first + count is one past the last datagram read. If it equals the number the box has sent,
  // nothing was lost at the end of the stream, where stopping could have cut it off.
  EXPECT_EQ(check.first + check.count, sent.datagrams)
      << "everything sent after the start's flush arrives";
  lumatuner_video_stats_t s = stats_of(hd_);
  EXPECT_EQ(static_cast<uint64_t>(s.pkt_count), check.count);
  EXPECT_EQ(s.te_count, 0);
  EXPECT_EQ(s.miss_count, 0);
  EXPECT_EQ(s.drop_count, 0);

  LogFile log;
  lumatuner_device_set_debug(hd_, log.get());
  lumatuner_device_debug_print_video_stats(hd_);
  std::string text = log.text();
  EXPECT_NE(text.find("video dev: tun: ch=auto:57000000 lock=8vsb ss=85 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("video sock: pkt=" + std::to_string(check.count) +
                      " te=0 miss=0 drop=0\n"),
            std::string::npos)
      << text;
}

// A host that sleeps in the wait at the box's own rate, mixed with the
// non-blocking call: each wait returns with what it asked for, the stream
// is whole and in order, and the receive thread wakes the host at most
// once per wait, never per datagram.
TEST_F(DeviceOnBox, StreamWaitReturnsEachTimeEnoughHasArrived) {
  lumabox::TunerStreamSettings pattern;
  pattern.content = lumabox::TsContent::kPattern;
  pattern.pattern_pid = kPatternPid;
  box_->tuner(0).set_stream_settings(pattern);
  // Before the stream starts there is no receiver to wait on, and the call must say so without
  // using up its second of waiting.
  EXPECT_EQ(lumatuner_device_stream_wait(hd_, 1316, 1000),
            LUMATUNER_WAIT_NO_RECEIVER);
  ASSERT_EQ(lumatuner_device_set_tuner_channel(hd_, "auto:57000000"), 1);
  ASSERT_EQ(lumatuner_device_stream_start(hd_), 1);
  // 65536 bytes are not a whole number of datagrams: 49 hold 64484 and 50 hold 65800, so each wait
  // must bring at least 50. That is the figure the count is checked against after the loop.
  constexpr uint32_t kWant = 64 * 1024;
  constexpr int kWaits = 10;
  PatternCheck check;
  for (int i = 0; i < kWaits; i++) {
    ASSERT_EQ(lumatuner_device_stream_wait(hd_, kWant, 5000),
              LUMATUNER_WAIT_READY)
        << i;
    uint64_t taken = 0;
    uint32_t size = 0;
    // Takes everything there is, so the next wait starts from a nearly empty buffer and has to
    // sleep for its data.
    while (uint8_t *b = lumatuner_device_stream_recv(hd_, 1 << 20, &size)) {
      check.feed(b, size);
      taken += size;
    }
    EXPECT_GE(taken, kWant) << i;
  }
  EXPECT_EQ(check.bad, 0u);
  EXPECT_GE(check.count, kWaits * 50u);
  lumatuner_video_t *video = lumatuner_device_get_video_sock(hd_);
  EXPECT_LE(video->host_wakeups.load(), static_cast<uint64_t>(kWaits));
  EXPECT_EQ(stats_of(hd_).miss_count, 0);
  EXPECT_EQ(lumatuner_device_stream_stop(hd_), 1);
}

// Waits for more than the ring holds on another thread; the result and
// when it came.
class WaitingThread {
 public:
  explicit WaitingThread(lumatuner_device_t *hd)
      : thread_([this, hd] {
          // One gigabyte can never be ready, so the wait ends by a stop, by destruction or by its
          // 30-second limit.
          result_.store(lumatuner_device_stream_wait(hd, 1u << 30, 30000));
          // A plain variable, written before the thread ends and read only after the join.
          done_ = SteadyClock::now();
        }) {}
  ~WaitingThread() {
    // Needed when a failed assertion leaves the test before result_after has joined: destroying a
    // joinable std::thread would end the whole process.
    if (thread_.joinable()) thread_.join();
  }
  // Joins; the result, and in *ms how long after from it came.
  int result_after(SteadyClock::time_point from, int64_t *ms) {
    thread_.join();
    *ms = std::chrono::duration_cast<std::chrono::milliseconds>(done_ - from)
              .count();
    return result_.load();
  }

 private:
  std::atomic<int> result_{99};
  SteadyClock::time_point done_;
  // Declared last, so the result and the time are already constructed when the thread starts
  // writing to them.
  std::thread thread_;
};

// Sleeps until a wait on hd's receiver is asleep.
void until_asleep(lumatuner_device_t *hd) {
  // Without this step the stop or destroy could come before the other thread has begun to wait.
  // The stop test would then not interrupt a wait at all, and the destroy test would let the
  // thread use a handle that is gone.
  lumatuner_video_t *video = lumatuner_device_get_video_sock(hd);
  while (video->wait_slots.load() == 0) std::this_thread::yield();
}

// A stop on another thread ends the wait at once; later waits that find
// too little end at once as well, until the stream starts again.
TEST_F(DeviceOnBox, StreamStopOnAnotherThreadEndsTheWait) {
  ASSERT_EQ(lumatuner_device_set_tuner_channel(hd_, "auto:57000000"), 1);
  ASSERT_EQ(lumatuner_device_stream_start(hd_), 1);
  WaitingThread waiting(hd_);
  until_asleep(hd_);
  auto t0 = SteadyClock::now();
  ASSERT_EQ(lumatuner_device_stream_stop(hd_), 1);
  int64_t ms = 0;
  EXPECT_EQ(waiting.result_after(t0, &ms), LUMATUNER_WAIT_STOPPED);
  EXPECT_LT(ms, 1000);
  // A wait begun after the stop must not sleep either: it has a five-second limit but has to
  // return within one.
  auto t1 = SteadyClock::now();
  EXPECT_EQ(lumatuner_device_stream_wait(hd_, 1u << 30, 5000),
            LUMATUNER_WAIT_STOPPED);
  EXPECT_LT(ms_since(t1), 1000);

  // Empties what the first stream left behind. Otherwise the 1316 bytes asked for below could come
  // from old data and not show that the new stream wakes the wait.
  lumatuner_device_stream_flush(hd_);
  ASSERT_EQ(lumatuner_device_stream_start(hd_), 1);
  EXPECT_EQ(lumatuner_device_stream_wait(hd_, 1316, 5000),
            LUMATUNER_WAIT_READY);
  EXPECT_EQ(lumatuner_device_stream_stop(hd_), 1);
}

// Destroying the handle on another thread ends the wait at once.
TEST_F(DeviceOnBox, DestroyOnAnotherThreadEndsTheStreamWait) {
  ASSERT_EQ(lumatuner_device_set_tuner_channel(hd_, "auto:57000000"), 1);
  ASSERT_EQ(lumatuner_device_stream_start(hd_), 1);
  WaitingThread waiting(hd_);
  until_asleep(hd_);
  auto t0 = SteadyClock::now();
  lumatuner_device_destroy(hd_);
  // Keeps TearDown from destroying the handle a second time.
  hd_ = nullptr;
  int64_t ms = 0;
  EXPECT_EQ(waiting.result_after(t0, &ms), LUMATUNER_WAIT_DESTROYED);
  EXPECT_LT(ms, 1000);
}

// PAT program numbers of a transport packet that starts a PAT section.
bool pat_programs(const uint8_t *p, std::vector<uint16_t> *out) {
  uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
  // Requires the sync byte, PID 0, where the PAT is sent, and the flag that says a section begins
  // in this packet. Other packets leave the output as it was.
  if (p[0] != 0x47 || pid != 0 || !(p[1] & 0x40)) return false;
  size_t at = 4;
  // An adaptation field, if present, lies before the payload: one length byte and then that many
  // bytes.
  if (p[3] & 0x20) at += 1 + p[4];
  // The first payload byte says how many bytes to skip before the section starts.
  at += 1 + p[at];
  const uint8_t *s = p + at;
  size_t len = static_cast<size_t>((s[1] & 0x0F) << 8 | s[2]);
  out->clear();
  // Entries of four bytes begin after the 8-byte section header. The length counts from byte 3 and
  // includes the 4-byte checksum, so entries end at 3 + len - 4 = len - 1. With two programs len
  // is 17, and the entries at 8 and 12 end exactly at 16.
  for (size_t i = 8; i + 4 <= len - 1; i += 4) {
    uint16_t number = static_cast<uint16_t>(s[i] << 8 | s[i + 1]);
    // Number 0 in a PAT names the network information PID and not a program.
    if (number != 0) out->push_back(number);
  }
  return true;
}

// Program numbers of the stream information, line by line.
std::vector<uint16_t> streaminfo_programs(lumatuner_device_t *hd) {
  char *info = nullptr;
  EXPECT_EQ(lumatuner_device_get_tuner_streaminfo(hd, &info), 1);
  std::vector<uint16_t> out;
  std::istringstream lines(info ? info : "");
  // A line such as "3: 3.1 KBOX-HD" starts with the program number, and stoul stops at the colon.
  // A line without a leading number would throw.
  for (std::string line; std::getline(lines, line);)
    out.push_back(static_cast<uint16_t>(std::stoul(line)));
  return out;
}

TEST_F(DeviceOnBox, StreamCarriesTheProgramsOfTheStreamInformation) {
  ASSERT_EQ(lumatuner_device_set_tuner_channel(hd_, "auto:57000000"), 1);
  std::vector<uint16_t> announced = streaminfo_programs(hd_);
  ASSERT_EQ(announced, (std::vector<uint16_t>{3, 4}));
  ASSERT_EQ(lumatuner_device_stream_start(hd_), 1);

  // Searches the stream for a PAT with exactly the expected programs, for at most five seconds.
  // Others are passed over, because packets buffered before a change of program still carry the
  // old list.
  auto pat_of_stream = [&](const std::vector<uint16_t> &expected) {
    std::vector<uint16_t> programs;
    bool seen = false;
    auto start = SteadyClock::now();
    while (!seen && ms_since(start) < 5000) {
      uint32_t size = 0;
      uint8_t *b = lumatuner_device_stream_recv(hd_, 1316, &size);
      if (!b) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      for (uint32_t off = 0; off < size; off += 188)
        if (pat_programs(b + off, &programs) && programs == expected)
          seen = true;
    }
    return seen;
  };
  EXPECT_TRUE(pat_of_stream(announced));

  // One program chosen: the box sends that one alone.
  ASSERT_EQ(lumatuner_device_set_tuner_program(hd_, "4"), 1);
  EXPECT_TRUE(pat_of_stream({4}));
  // Program 9 is not on this channel, so the box rejects it and the call returns 0.
  EXPECT_EQ(lumatuner_device_set_tuner_program(hd_, "9"), 0);
  EXPECT_EQ(lumatuner_device_stream_stop(hd_), 1);
}

// A start that fails at the box must not have flushed anything: the data and counters of the
// earlier stream have to survive it.
TEST_F(DeviceOnBox, StartTheBoxRejectsKeepsBufferedDataAndCounters) {
  ASSERT_EQ(lumatuner_device_set_tuner_channel(hd_, "auto:57000000"), 1);
  ASSERT_EQ(lumatuner_device_stream_start(hd_), 1);
  auto start = SteadyClock::now();
  while (stats_of(hd_).pkt_count < 50 && ms_since(start) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(lumatuner_device_stream_stop(hd_), 1);
  // Datagrams may still be on their way after the stop. They have to be counted before the first
  // reading, or the two readings would differ for that reason alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  lumatuner_video_stats_t before = stats_of(hd_);
  ASSERT_GE(before.pkt_count, 50);

  record()->refuse("/tuner0/target");
  EXPECT_EQ(lumatuner_device_stream_start(hd_), 0);
  lumatuner_video_stats_t after = stats_of(hd_);
  // The structures are compared as raw bytes, which works because stats_of gives both the same
  // fill first.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
  uint64_t buffered = 0;
  read_stream(hd_, 0, 100,
              [&](const uint8_t *, uint32_t n) { buffered += n / 1316; });
  // What can still be read is what was received less what did not fit in the buffer.
  EXPECT_EQ(buffered,
            static_cast<uint64_t>(before.pkt_count - before.drop_count));
  EXPECT_FALSE(box_->tuner(0).streaming());
}

TEST_F(DeviceOnBox, StreamReportLines) {
  LogFile log;
  lumatuner_device_set_debug(hd_, log.get());
  // No receiver exists yet, so this report must consist of the device line alone. The last check
  // of the test relies on it by counting the receiver lines.
  lumatuner_device_debug_print_video_stats(hd_);
  std::string text = log.text();
  EXPECT_NE(text.find("video dev: tun: ch=none lock=none"), std::string::npos)
      << text;

  // With a log that is not enabled nothing is asked of the box.
  ASSERT_NE(lumatuner_device_get_video_sock(hd_), nullptr);
  lumatuner_debug_t *off = lumatuner_debug_create();
  ASSERT_NE(off, nullptr);
  lumatuner_device_set_debug(hd_, off);
  // Taken after the log was switched, so a request made for the report would show up as a
  // difference.
  uint32_t before = requests();
  lumatuner_device_debug_print_video_stats(hd_);
  EXPECT_EQ(requests(), before);
  // The handle is pointed back at the working log before the disabled one is destroyed, so it
  // never holds a log that is gone.
  lumatuner_device_set_debug(hd_, log.get());
  lumatuner_debug_destroy(off);

  // A box error text is reported in place of the value.
  record()->refuse("/tuner0/debug");
  // An error answer does not end the report: the receiver's own line still follows, because it
  // needs nothing from the box.
  lumatuner_device_debug_print_video_stats(hd_);
  text = log.text();
  EXPECT_NE(text.find("video dev: ERROR: refused by test\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("video sock: pkt=0 te=0 miss=0 drop=0\n"),
            std::string::npos)
      << text;

  // A lost connection is handled differently from an error answer: the report stops after the
  // failure message.
  break_connection();
  lumatuner_device_debug_print_video_stats(hd_);
  text = log.text();
  EXPECT_NE(text.find("video dev: communication error getting debug stats\n"),
            std::string::npos)
      << text;
  // One receiver line, from the report before the failure.
  size_t first = text.find("video sock:");
  EXPECT_EQ(text.find("video sock:", first + 1), std::string::npos) << text;
}

}  // namespace
