// The emulator's tuner on its own: what its variables accept, and how
// status and stream information develop over time on a clock the test
// moves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumabox/box.h"
#include "lumabox/rf_env.h"
#include "lumabox/tuner.h"
#include "ts/ts_source.h"
#include "tuner/tuner_values.h"

namespace {

using lumabox::RfChannel;
using lumabox::RfEnvironment;
using lumabox::Tuner;

// One row of the table below. The map field is the tuner's current channel map, which matters when
// the text is a bare number: "95" is 93000000 Hz under us-cable but is refused under us-bcast. A
// text that names its own map, such as "us-bcast:35" under us-cable, ignores it. The hz field is
// compared only when ok is true.
struct ChannelCase {
  const char *name;
  const char *text;
  const char *map;
  bool ok;
  uint32_t hz;
};

// The rows bracket the rules from both sides. 1002000000 is accepted and 1002000001 refused,
// 39999999 is too low, and 99999999999 does not fit in 32 bits, so it must be refused rather than
// wrapped into range. Digits must follow the colon directly and end the text.
TEST(TunerValues, ChannelTexts) {
  const ChannelCase cases[] = {
      {"none", "none", "us-bcast", true, 0},
      {"auto", "auto:57000000", "us-bcast", true, 57000000},
      {"auto_top", "auto:1002000000", "us-bcast", true, 1002000000},
      {"auto_too_low", "auto:39999999", "us-bcast", false, 0},
      {"auto_too_high", "auto:1002000001", "us-bcast", false, 0},
      {"auto_past_32_bits", "auto:99999999999", "us-bcast", false, 0},
      {"auto_no_digits", "auto:", "us-bcast", false, 0},
      {"auto_trailing", "auto:57000000x", "us-bcast", false, 0},
      {"auto_space", "auto: 57000000", "us-bcast", false, 0},
      {"map_named", "us-bcast:35", "us-cable", true, 599000000},
      {"map_vhf", "us-bcast:2", "us-bcast", true, 57000000},
      {"map_cable_95", "us-cable:95", "us-bcast", true, 93000000},
      {"map_hrc", "us-hrc:2", "us-bcast", true, 55752700},
      {"map_irc_42", "us-irc:42", "us-bcast", true, 333025000},
      {"map_uk", "uk-bcast:21", "us-bcast", true, 474000000},
      {"map_nz", "nz-bcast:62", "us-bcast", true, 802000000},
      {"map_not_in_plan", "us-bcast:1", "us-bcast", false, 0},
      {"map_past_plan", "us-bcast:70", "us-bcast", false, 0},
      {"map_unknown", "eu-bcast:21", "us-bcast", false, 0},
      {"bare_in_current_map", "95", "us-cable", true, 93000000},
      {"bare_not_in_current_map", "95", "us-bcast", false, 0},
      {"empty", "", "us-bcast", false, 0},
      {"word", "nothing", "us-bcast", false, 0},
  };
  for (const auto &c : cases) {
    // Starting from a value that no row expects shows that the parser really writes its result:
    // "none" must turn 12345 into 0, not merely leave the variable alone.
    uint32_t hz = 12345;
    std::string error;
    bool ok = lumabox::parse_channel(c.text, c.map, &hz, &error);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (ok) {
      EXPECT_EQ(hz, c.hz) << c.name;
    } else {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test; any other text yields npos.
      EXPECT_EQ(error.rfind("ERROR: ", 0), 0u) << c.name << ": " << error;
    }
  }
}

// An item is a lower-case 0x with exactly four hex digits of either case, or two of them joined by
// a dash with the lower one first. Single spaces separate items, with none at the ends. The top
// value is 0x1fff, the largest 13-bit PID, so 0x2000 fails both alone and as the end of a range.
TEST(TunerValues, FilterTexts) {
  const std::pair<const char *, bool> cases[] = {
      {"0x0000-0x1fff", true},
      {"0x0000 0x1fff", true},
      {"0x0010-0x0012 0x0014", true},
      {"0x0030", true},
      {"0x00AB-0x00ab", true},
      {"", true},  // passes nothing
      {"0x0000-0x2000", false},
      {"0x2000", false},
      {"0x0012-0x0010", false},
      {"0x0010  0x0011", false},
      {" 0x0010", false},
      {"0x0010 ", false},
      {"0x10", false},
      {"0x00100", false},
      {"0X0010", false},
      {"0x001g", false},
      {"0x0010-", false},
      {"0x0010-0x0011-0x0012", false},
      {"16", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lumabox::valid_filter(c.first), c.second)
        << '"' << c.first << '"';
}

TEST(TunerValues, TargetTexts) {
  struct Case {
    const char *text;
    bool ok;
    uint32_t ip;
    uint16_t port;
  };
  const Case cases[] = {
      {"none", true, 0, 0},
      {"127.0.0.1:5000", true, 0x7F000001, 5000},
      {"10.1.2.3:65535", true, 0x0A010203, 65535},
      {"10.1.2.3:0", false, 0, 0},
      {"10.1.2.3:65536", false, 0, 0},
      {"256.1.2.3:5000", false, 0, 0},
      {"10.1.2:5000", false, 0, 0},
      {"10.1.2.3.4:5000", false, 0, 0},
      {"10.1.2.3", false, 0, 0},
      {"10.1.2.3:", false, 0, 0},
      {"10.1.2.3:50x", false, 0, 0},
      {"udp://10.1.2.3:5000", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto &c : cases) {
    // Both start at 1 so that "none" has to set them to zero to pass. After a refusal their
    // contents are not checked, so callers can't take from this test what they then hold.
    uint32_t ip = 1;
    uint16_t port = 1;
    bool ok = lumabox::parse_target(c.text, &ip, &port);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok) {
      EXPECT_EQ(ip, c.ip) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

// A tuner on a clock that the test moves by hand.
class TunerClock : public ::testing::Test {
 protected:
  // Builds one carrier for each kind of reception, and the tests pick one by tuning to its
  // frequency: 57 MHz locks slowly, 63 MHz locks unusably, 69 MHz never locks, 79 MHz has a
  // program list that flaps and 85 MHz one without its last newline. 75 MHz is left empty on
  // purpose of the noise tests.
  void SetUp() override {
    RfEnvironment rf;
    // This is the signal strength reported where no carrier is in reach, seen as ss=11 at 75 MHz.
    // With no channel set at all, ss is 0 instead.
    rf.noise_ss = 11;
    RfChannel &slow = rf.add_channel(57000000, "8vsb", 80, 70);
    // The three times are in milliseconds. The lock comes 500 ms after tuning; seq and the program
    // list then each take a further 1000 ms, counted from the lock and not from the tuning, so
    // both are complete at 1500 ms.
    slow.lock_ms = 500;
    slow.seq_ms = 1000;
    slow.streaminfo_ms = 1000;
    slow.program(3, "3.1", "KBOX-HD")
        .program(4, "3.2", "KBOX-SD")
        .program(5, "3.3", "KBOX-WX")
        .program(6, "3.4", "KBOX-RD");
    rf.add_channel(63000000, "qam256", 60, 20).unusable = true;
    rf.add_channel(69000000, "8vsb", 40, 10).locks = false;
    RfChannel &flaps = rf.add_channel(79000000);
    flaps.streaminfo_flaps = true;
    flaps.program(1, "5.1", "LUMA").program(2, "5.2", "LUMA-2");
    rf.add_channel(85000000)
        .program(1, "", "")
        .program(2, "6.2", "")
        .streaminfo_unterminated = true;
    // The tuner gets a shared copy of the environment, so the local one may go away. The lambda
    // reads now_ at each call, which is how a plain assignment in a test moves the tuner's time.
    // Since tuner_ is declared after now_, it is destroyed first.
    tuner_ = std::make_unique<Tuner>(
        0, std::make_shared<const RfEnvironment>(rf), [this] { return now_; });
  }

  // Uses EXPECT because the ASSERT macros return without a value and so can't be used in a
  // function that returns a string. On failure the caller gets whatever text the tuner left.
  std::string get(const char *leaf) {
    std::string v;
    EXPECT_TRUE(tuner_->get(leaf, &v)) << leaf << ": " << v;
    return v;
  }
  // A failed ASSERT leaves only this helper, not the calling test, which then carries on with the
  // old channel. A successful set must echo the value exactly as given.
  void tune(const std::string &channel) {
    std::string v;
    ASSERT_TRUE(tuner_->set("channel", channel, &v)) << v;
    EXPECT_EQ(v, channel);
  }

  // The clock in milliseconds. Tuning does not advance it, so a test that wants a lock on a
  // channel with a nonzero lock_ms must add to it after tune().
  uint64_t now_ = 1000000;
  std::unique_ptr<Tuner> tuner_;
};

TEST_F(TunerClock, StatusDevelopsAfterTuning) {
  EXPECT_EQ(get("status"), "ch=none lock=none ss=0 snq=0 seq=0 bps=0 pps=0");
  tune("auto:57000000");
  struct Step {
    uint64_t at_ms;
    const char *status;
  };
  // Each step sits on or beside an edge. 499 and 500 ms straddle the lock. At 1000 ms, 500 of the
  // 1000 ms for seq have passed since the lock, which gives seq=50, and from 1500 ms on it stays
  // at 100. The bit rate appears with the lock, not with seq, and pps stays 0 because no target is
  // set.
  const Step steps[] = {
      {0, "ch=auto:57000000 lock=none ss=80 snq=70 seq=0 bps=0 pps=0"},
      {499, "ch=auto:57000000 lock=none ss=80 snq=70 seq=0 bps=0 pps=0"},
      {500, "ch=auto:57000000 lock=8vsb ss=80 snq=70 seq=0 bps=19392658 pps=0"},
      {1000,
       "ch=auto:57000000 lock=8vsb ss=80 snq=70 seq=50 bps=19392658 pps=0"},
      {1500,
       "ch=auto:57000000 lock=8vsb ss=80 snq=70 seq=100 bps=19392658 pps=0"},
      {9000,
       "ch=auto:57000000 lock=8vsb ss=80 snq=70 seq=100 bps=19392658 pps=0"},
  };
  // Taken after tune(), yet equal to the moment of tuning, since only the test moves the clock.
  uint64_t start = now_;
  for (const Step &s : steps) {
    now_ = start + s.at_ms;
    EXPECT_EQ(get("status"), s.status) << s.at_ms << " ms";
  }
  // Setting the same channel again retunes: the lock starts over.
  tune("auto:57000000");
  EXPECT_EQ(get("status"),
            "ch=auto:57000000 lock=none ss=80 snq=70 seq=0 bps=0 pps=0");
}

TEST_F(TunerClock, StatusOfOtherReceptions) {
  struct Case {
    const char *channel;
    const char *status;
  };
  // Parentheses around the lock word mark a signal that is locked but unusable; its seq and bps
  // stay 0. A carrier is received up to 31250 Hz away, half of a 62500 Hz step: 57031250 still
  // gets the 57 MHz carrier, 57031251 gets noise. The us-bcast:2 row reaches the same carrier
  // through the channel map.
  const Case cases[] = {
      {"auto:63000000",
       "ch=auto:63000000 lock=(qam256) ss=60 snq=20 seq=0 bps=0 pps=0"},
      {"auto:69000000",
       "ch=auto:69000000 lock=none ss=40 snq=10 seq=0 bps=0 pps=0"},
      {"auto:75000000",
       "ch=auto:75000000 lock=none ss=11 snq=0 seq=0 bps=0 pps=0"},
      // Within half a tuning step of a carrier receives it.
      {"auto:57031250",
       "ch=auto:57031250 lock=8vsb ss=80 snq=70 seq=100 bps=19392658 pps=0"},
      {"auto:57031251",
       "ch=auto:57031251 lock=none ss=11 snq=0 seq=0 bps=0 pps=0"},
      {"us-bcast:2",
       "ch=us-bcast:2 lock=8vsb ss=80 snq=70 seq=100 bps=19392658 pps=0"},
      {"none", "ch=none lock=none ss=0 snq=0 seq=0 bps=0 pps=0"},
  };
  for (const Case &c : cases) {
    // Tuning must come before the clock moves, because lock times count from the tuning. Moving
    // the clock first would leave the slow 57 MHz carrier unlocked.
    tune(c.channel);
    now_ += 100000;  // long past every lock
    EXPECT_EQ(get("status"), c.status) << c.channel;
  }
}

TEST_F(TunerClock, StreaminfoGrowsUntilSettled) {
  EXPECT_EQ(get("streaminfo"), "");
  tune("auto:57000000");
  uint64_t start = now_;
  // The list grows in proportion to the time since the lock: with four programs over 1000 ms, 750
  // ms is 250 ms after the lock and shows one, 1250 ms shows three and 1500 ms all four. Programs
  // come in order, in whole lines.
  const std::pair<uint64_t, const char *> steps[] = {
      {0, ""},  // no lock yet
      {500, ""},
      {750, "3: 3.1 KBOX-HD\n"},
      {1250, "3: 3.1 KBOX-HD\n4: 3.2 KBOX-SD\n5: 3.3 KBOX-WX\n"},
      {1500,
       "3: 3.1 KBOX-HD\n4: 3.2 KBOX-SD\n5: 3.3 KBOX-WX\n6: 3.4 KBOX-RD\n"},
      {5000,
       "3: 3.1 KBOX-HD\n4: 3.2 KBOX-SD\n5: 3.3 KBOX-WX\n6: 3.4 KBOX-RD\n"},
  };
  for (const auto &s : steps) {
    now_ = start + s.first;
    EXPECT_EQ(get("streaminfo"), s.second) << s.first << " ms";
  }
}

TEST_F(TunerClock, StreaminfoThatNeverSettlesOrLacksItsLastNewline) {
  tune("auto:79000000");
  // The clock stands still in this loop, so the change follows the number of reads, not time: even
  // reads give both programs, odd ones only the first. A caller waiting for two equal reads in a
  // row would never get them.
  for (int read = 0; read < 6; read++)
    EXPECT_EQ(get("streaminfo"),
              read % 2 ? "1: 5.1 LUMA\n" : "1: 5.1 LUMA\n2: 5.2 LUMA-2\n")
        << read;
  tune("auto:85000000");
  // A program without a virtual channel or name leaves just its number and the colon, with no
  // trailing space, and the last line lacks its newline.
  EXPECT_EQ(get("streaminfo"), "1:\n2: 6.2");
  tune("auto:63000000");  // unusable lock: no programs
  EXPECT_EQ(get("streaminfo"), "");
}

TEST_F(TunerClock, WritableVariablesCheckTheirValues) {
  struct Case {
    const char *leaf;
    const char *value;
    bool ok;
  };
  // The clock is not moved in this test, so the lock due after 500 ms never comes. Programs 3 and
  // 6 are accepted all the same: a choice is checked against the programs of the tuned channel,
  // not against what streaminfo shows so far.
  tune("auto:57000000");
  const Case cases[] = {
      {"program", "3", true},
      {"program", "6", true},
      {"program", "0", true},
      {"program", "7", false},
      {"program", "", false},
      {"program", "3x", false},
      {"program", "-3", false},
      {"channelmap", "us-cable", true},
      {"channelmap", "us-irc", true},
      {"channelmap", "nz-bcast", true},
      {"channelmap", "eu-bcast", false},
      {"channelmap", "", false},
      {"filter", "0x0030-0x0034", true},
      {"filter", "0x30", false},
      {"target", "none", true},
      {"target", "1.2.3.4", false},
      {"status", "x", false},
      {"streaminfo", "", false},
      {"plotsample", "", false},
      {"debug", "", false},
      {"bogus", "1", false},
  };
  for (const Case &c : cases) {
    std::string before, out;
    // The result of get is ignored here and below because the table holds a name that is no
    // variable at all. What matters is that a refused set leaves the variable reading as it did.
    tuner_->get(c.leaf, &before);
    bool ok = tuner_->set(c.leaf, c.value, &out);
    EXPECT_EQ(ok, c.ok) << c.leaf << "=" << c.value << ": " << out;
    std::string after;
    tuner_->get(c.leaf, &after);
    if (ok) {
      // An accepted value comes back twice, as the reply to the set and from a later get, in
      // exactly the text given.
      EXPECT_EQ(out, c.value) << c.leaf;
      EXPECT_EQ(after, c.value) << c.leaf;
    } else {
      EXPECT_EQ(out.rfind("ERROR: ", 0), 0u) << c.leaf << ": " << out;
      // plotsample is left out because its noise differs from one read to the next, so two reads
      // would differ even though the set was refused.
      if (std::string(c.leaf) != "plotsample") {
        EXPECT_EQ(after, before) << c.leaf;
      }
    }
  }
  // Programs belong to the frequency: a retune forgets the choice, and
  // only 0 is valid where nothing is received.
  std::string out;
  // The channel is still 57 MHz, where program 4 exists. The later refusal of the same value
  // therefore comes from the retune, not from the value.
  ASSERT_TRUE(tuner_->set("program", "4", &out));
  tune("auto:75000000");
  EXPECT_EQ(get("program"), "0");
  EXPECT_FALSE(tuner_->set("program", "4", &out));
  EXPECT_TRUE(tuner_->set("program", "0", &out));
}

TEST_F(TunerClock, PlotSamplesAreWordsEachFollowedByASpace) {
  EXPECT_EQ(get("plotsample"), "");
  // Each word is six lower-case hex digits and a space, including after the last word. The size
  // check below gives the count: 64 words of 7 characters are 448.
  const std::regex words("([0-9a-f]{6} )+");
  for (const char *channel : {"auto:57000000", "auto:75000000"}) {
    tune(channel);
    now_ += 100000;
    // Both reads happen at the same clock time, so the difference expected below must come from
    // reading again and not from time passing.
    std::string a = get("plotsample"), b = get("plotsample");
    EXPECT_TRUE(std::regex_match(a, words)) << channel << ": " << a;
    EXPECT_EQ(a.size(), 64u * 7) << channel;
    EXPECT_NE(a, b) << channel << ": noise differs between reads";
  }
}

TEST_F(TunerClock, DebugReportNamesChannelAndLock) {
  tune("auto:57000000");
  now_ += 600;
  std::string d = get("debug");
  // At 600 ms the lock is 100 ms old, a tenth of the 1000 ms that seq takes, hence seq=10. Only
  // the start of the report is fixed; the rest may hold more.
  EXPECT_EQ(d.rfind("tun: ch=auto:57000000 lock=8vsb ss=80 snq=70 seq=10", 0),
            0u)
      << d;
  EXPECT_EQ(d.back(), '\n');
}

// A UDP socket on loopback that the tuner streams to.
class Receiver {
 public:
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one, and getsockname then
    // tells which. This lets the test run beside other programs without agreeing on a port number.
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Receiver() { close(fd_); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // Length of the next datagram, -1 after timeout_ms of silence.
  ssize_t next(std::vector<uint8_t> *buf, int timeout_ms = 2000) {
    // The timeout is split into whole seconds and microseconds: 2000 ms becomes 2 s and 0, 200 ms
    // becomes 0 s and 200000.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Room for more than the 1316 bytes a stream datagram has, so a longer one would show up as a
    // wrong length. Afterwards the buffer is cut to what arrived and is empty after a timeout, so
    // old bytes never pass for new ones.
    buf->resize(2048);
    ssize_t n = recv(fd_, buf->data(), buf->size(), 0);
    buf->resize(n >= 0 ? static_cast<size_t>(n) : 0);
    return n;
  }
  // Reads what is queued, up to a bound; true when the sender fell silent.
  bool drain() {
    std::vector<uint8_t> b;
    // 200 ms without a datagram counts as silence. The bound keeps a sender that never stops from
    // hanging the test: the loop ends and the result is false.
    for (int i = 0; i < 100000; i++)
      if (next(&b, 200) < 0) return true;
    return false;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// PIDs of the PMTs that the PAT of a datagram lists, or none when the
// datagram holds no PAT.
std::vector<uint16_t> pat_programs(const std::vector<uint8_t> &d) {
  // Collects program numbers, the first two bytes of each four-byte PAT entry. The PID in the
  // other two bytes is not read.
  std::vector<uint16_t> numbers;
  // A datagram holds whole transport packets of 188 bytes, seven in the usual 1316. A shorter rest
  // at the end is not looked at.
  for (size_t off = 0; off + 188 <= d.size(); off += 188) {
    const uint8_t *p = &d[off];
    uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
    // The PAT travels on PID 0. Only a packet with the payload start bit 0x40 has a pointer field
    // to find the section by; one that merely continues a section is skipped.
    if (pid != 0 || !(p[1] & 0x40)) continue;
    size_t at = 4;
    // Bit 0x20 announces an adaptation field between the header and the payload. Its first byte is
    // its length without itself, hence the extra 1.
    if (p[3] & 0x20) at += 1 + p[4];
    at += 1 + p[at];  // pointer field
    const uint8_t *s = p + at;
    // The 12-bit section length counts the bytes after its own field, so the whole section is 3 +
    // len bytes long.
    size_t len = static_cast<size_t>((s[1] & 0x0F) << 8 | s[2]);
    // Entries start after 8 bytes of section header and stop before the 4-byte CRC. For two
    // programs len is 17, so the limit is 16 and the loop runs at 8 and 12. The section must end
    // within this packet, which without an adaptation field leaves room for 42 programs.
    for (size_t i = 8; i + 4 <= 3 + len - 4; i += 4)
      numbers.push_back(static_cast<uint16_t>(s[i] << 8 | s[i + 1]));
    return numbers;
  }
  return numbers;
}

// Whether a PAT listing exactly these programs comes within a few
// thousand datagrams (a second or so), skipping datagrams still queued
// from before.
bool pat_arrives(Receiver &rx, const std::vector<uint16_t> &programs) {
  std::vector<uint8_t> d;
  // Ends early when the receiver's 2000 ms timeout passes in silence. The lists must match in
  // order as well as content. Pass a non-empty list: a datagram without a PAT also yields an empty
  // one and would match at once.
  for (int i = 0; i < 4000 && rx.next(&d) >= 0; i++)
    if (pat_programs(d) == programs) return true;
  return false;
}

TEST(TunerStream, TargetSendsTheChannelsProgramsUntilNone) {
  RfEnvironment rf;
  rf.add_channel(57000000)
      .program(3, "3.1", "KBOX-HD")
      .program(4, "3.2", "KBOX-SD");
  rf.add_channel(63000000).program(7, "4.1", "LUMA");
  rf.add_channel(69000000).unusable = true;
  // No clock is passed, so this test doesn't steer time. The carriers keep the default lock time,
  // and the stream is expected as soon as a channel is set.
  Tuner tuner(1, std::make_shared<const RfEnvironment>(rf));
  Receiver rx;
  std::string out;

  // A target with nothing tuned is held; nothing is sent.
  ASSERT_TRUE(tuner.set("target", rx.target(), &out)) << out;
  EXPECT_FALSE(tuner.streaming());

  ASSERT_TRUE(tuner.set("channel", "auto:57000000", &out));
  ASSERT_TRUE(tuner.streaming());
  std::vector<uint8_t> d;
  // Seven packets of 188 bytes make 1316. The same length is what each later check for fresh data
  // looks for.
  ASSERT_EQ(rx.next(&d), 1316);
  EXPECT_TRUE(pat_arrives(rx, {3, 4}));
  ASSERT_TRUE(tuner.get("status", &out));
  // The rate counts transport packets, not datagrams: 19392658 bits per second over 188 * 8 = 1504
  // bits per packet is 12894.
  EXPECT_NE(out.find(" pps=12894"), std::string::npos) << out;

  // One program chosen: the stream carries only that one.
  ASSERT_TRUE(tuner.set("program", "4", &out));
  EXPECT_TRUE(pat_arrives(rx, {4}));

  ASSERT_TRUE(tuner.set("channel", "auto:63000000", &out));
  EXPECT_TRUE(pat_arrives(rx, {7}));
  // The three starts are the first tuning, the choice of program 4 and the second tuning. Holding
  // a target with no channel did not count, and choosing a program restarts the stream.
  EXPECT_EQ(tuner.stream_starts(), 3u);

  // An unusable lock sends nothing.
  ASSERT_TRUE(tuner.set("channel", "auto:69000000", &out));
  EXPECT_FALSE(tuner.streaming());
  // Besides proving silence, this empties the socket, so the datagram read after the next tuning
  // can't be a leftover from the earlier stream.
  EXPECT_TRUE(rx.drain());

  ASSERT_TRUE(tuner.set("channel", "auto:63000000", &out));
  EXPECT_TRUE(tuner.streaming());
  ASSERT_EQ(rx.next(&d), 1316);
  // Clearing the target stops the stream although the channel stays tuned. What is already queued
  // still has to be read before the silence shows. The count of sent datagrams remains readable
  // after the stop.
  ASSERT_TRUE(tuner.set("target", "none", &out));
  EXPECT_FALSE(tuner.streaming());
  EXPECT_TRUE(rx.drain()) << "still sending after target none";
  EXPECT_GE(tuner.stream_sent().datagrams, 1u);
}

// A source whose every packet carries a payload, told to drop every one:
// it must still send, leaving out every other packet, not spin forever.
TEST(TunerStream, DropEveryPacketLeavesOutEveryOther) {
  Receiver rx;
  lumabox::TsSourceConfig config;
  config.port = static_cast<uint16_t>(std::stoi(rx.target().substr(10)));
  config.bit_rate = 0;
  config.content = lumabox::TsContent::kPattern;
  lumabox::TsSource source(config);
  source.faults().drop_every = 1;
  // Four datagrams of seven packets are 28 packets sent, and one is left out for each of them,
  // which gives the 28 expected as dropped. The datagrams wait in the already bound socket until
  // the loop reads them.
  ASSERT_TRUE(source.send(4));
  EXPECT_EQ(source.sent().packets_dropped, 28u);
  std::vector<uint8_t> d;
  for (uint64_t i = 0; i < 4; i++) {
    ASSERT_EQ(rx.next(&d), 1316);
    for (uint64_t j = 0; j < 7; j++) {
      uint64_t k = 0;
      // Reads the eight bytes after the 4-byte packet header as a big-endian number, which is the
      // packet's count in the pattern. With every other packet left out from 0 on, the odd numbers
      // arrive: 1 for the first packet, 55 for the last (i = 3, j = 6).
      for (int b = 0; b < 8; b++) k = k << 8 | d[j * 188 + 4 + b];
      EXPECT_EQ(k, 2 * (i * 7 + j) + 1);
    }
  }
}

TEST(RfEnvironmentJson, CityRoundTrips) {
  RfEnvironment city = RfEnvironment::city();
  ASSERT_GE(city.channels().size(), 10u);
  RfEnvironment back;
  std::string error;
  ASSERT_TRUE(back.from_json(city.to_json(), &error)) << error;
  // Comparing the JSON texts compares whole environments without listing their fields here.
  EXPECT_EQ(back.to_json(), city.to_json());
  // The city has what scans meet: locks, an unusable lock, a carrier that
  // never locks, and no two carriers within a tuning step.
  int unusable = 0, never = 0;
  for (size_t i = 0; i < city.channels().size(); i++) {
    const RfChannel &c = city.channels()[i];
    unusable += c.unusable;
    never += !c.locks;
    if (i > 0) {
      // Each carrier is received up to 31250 Hz on either side. More than 62500 Hz between
      // neighbours therefore means that no frequency is within reach of two carriers.
      EXPECT_GT(c.frequency - city.channels()[i - 1].frequency, 62500u);
    }
  }
  EXPECT_GE(unusable, 1);
  EXPECT_GE(never, 1);
}

// Both built-in worlds: every program that can be received has a day of
// shows, in order and without overlap, and the worlds go through JSON
// unchanged; a "dvbt" model gets the DVB-T world, on the plans' rasters.
TEST(RfEnvironmentJson, BuiltInWorldsCarryDailySchedules) {
  EXPECT_EQ(RfEnvironment::for_model("lumatuner_atsc").to_json(),
            RfEnvironment::city().to_json());
  RfEnvironment dvb = RfEnvironment::for_model("lumatuner_dvbt");
  EXPECT_EQ(dvb.to_json(), RfEnvironment::dvb().to_json());
  for (const RfEnvironment &world : {RfEnvironment::city(), dvb}) {
    RfEnvironment back;
    std::string error;
    ASSERT_TRUE(back.from_json(world.to_json(), &error)) << error;
    EXPECT_EQ(back.to_json(), world.to_json());
    for (const RfChannel &c : world.channels())
      for (const lumabox::RfProgram &p : c.programs) {
        SCOPED_TRACE(p.name);
        ASSERT_FALSE(p.schedule.empty());
        // The second of the day at which the next show must start. Requiring equality rules out
        // gaps as well as overlaps: after a show from 0 lasting 3600, the next must start at 3600.
        // The last must end at 86400, which is 24 hours.
        uint32_t at = 0;
        for (const lumabox::RfShow &show : p.schedule) {
          EXPECT_EQ(show.start, at) << show.title;
          EXPECT_FALSE(show.title.empty());
          at = show.start + show.duration;
        }
        EXPECT_EQ(at, 86400u) << "a whole day";
      }
  }
  int uk = 0, nz = 0;
  for (const RfChannel &c : dvb.channels()) {
    EXPECT_EQ(c.modulation[0], 't') << "a DVB-T lock word";
    // The raster is 8 MHz wide and starts at 474 MHz. The lower bound is tested first because the
    // frequencies are unsigned, and a smaller one would wrap in the subtraction.
    uk += c.frequency >= 474000000 && (c.frequency - 474000000) % 8000000 == 0;
    nz += c.frequency >= 506000000 && (c.frequency - 506000000) % 8000000 == 0;
  }
  // The two rasters coincide where they overlap; some multiplexes lie
  // below the other plan's first channel.
  EXPECT_EQ(uk, static_cast<int>(dvb.channels().size()));
  EXPECT_GE(nz, 2);
  // 506 MHz lies four 8 MHz steps above 474 MHz, so a carrier on the first raster is also on the
  // second unless it is below 506 MHz. The strict comparison requires at least one such carrier.
  EXPECT_LT(nz, uk);
}

TEST(RfEnvironmentJson, ReadsKeysAndDefaults) {
  RfEnvironment rf;
  std::string error;
  ASSERT_TRUE(rf.from_json(R"({"noise_ss": 3, "channels": [
      {"frequency": 57000000, "programs": [{"number": 3, "name": "KBOX-HD",
                                            "vchannel": "3.1"}]},
      {"frequency": 63000000, "modulation": "qam256", "ss": 95, "snq": 90,
       "lock_ms": 250, "seq_ms": 500, "streaminfo_ms": 750, "locks": false,
       "unusable": true, "streaminfo_flaps": true,
       "streaminfo_unterminated": true, "bps": 1000,
       "programs": [{"number": 9, "pmt_pid": 32, "video_pid": 33,
                     "audio_pid": 36}]}]})",
                           &error))
      << error;
  EXPECT_EQ(rf.noise_ss, 3u);
  ASSERT_EQ(rf.channels().size(), 2u);
  const RfChannel &a = rf.channels()[0];
  // Comparing with a default-constructed channel ties the JSON defaults to those of the code, so
  // changing a default there needs no change here.
  RfChannel defaults;
  EXPECT_EQ(a.modulation, defaults.modulation);
  EXPECT_EQ(a.ss, defaults.ss);
  EXPECT_EQ(a.lock_ms, 0u);
  ASSERT_EQ(a.programs.size(), 1u);
  EXPECT_EQ(a.programs[0].streaminfo_line(), "3: 3.1 KBOX-HD");
  // No PID is given for program 3, so it is derived from the number: 0x0100 + 3 * 0x10 = 0x0130.
  // The PIDs in the refusal tests below follow from the same rule.
  EXPECT_EQ(a.programs[0].pmt_pid_or_default(), 0x0130);
  const RfChannel &b = rf.channels()[1];
  EXPECT_EQ(b.modulation, "qam256");
  EXPECT_EQ(b.bit_rate(), 1000u);
  EXPECT_EQ(b.lock_ms, 250u);
  EXPECT_EQ(b.seq_ms, 500u);
  EXPECT_EQ(b.streaminfo_ms, 750u);
  EXPECT_FALSE(b.locks);
  EXPECT_TRUE(b.unusable && b.streaminfo_flaps && b.streaminfo_unterminated);
  EXPECT_EQ(b.programs[0].video_pid_or_default(), 33);
}

// A channel's JSON with these programs (each an object's members).
std::string channel_with(const std::vector<std::string> &programs) {
  // Each entry is the inside of an object; this adds the braces and the commas between them. Two
  // entries A and B become {A}, {B}, and none gives an empty program list.
  std::string list;
  for (const std::string &p : programs)
    list += (list.empty() ? "{" : ", {") + p + "}";
  return R"({"channels": [{"frequency": 57000000, "programs": [)" + list +
         "]}]}";
}

// Programs numbered from 1 to count, with nothing but their number, so names are empty and all
// PIDs are derived.
std::vector<std::string> numbered_programs(int count) {
  std::vector<std::string> programs;
  for (int n = 1; n <= count; n++)
    programs.push_back(R"("number": )" + std::to_string(n));
  return programs;
}

// What the box could not send as it is: refused with the reason, the
// environment left as it was.
TEST(RfEnvironmentJson, RefusesWhatTheBoxCouldNotSend) {
  struct Case {
    const char *name;
    std::string text;
    std::string why;
  };
  const std::string long_name(2035, 'N');  // "1: " and the newline: 2039
  const std::vector<Case> cases = {
      {"name_with_a_newline",
       channel_with({R"("number": 3, "name": "KBOX\n4: 9.9 FAKE")"}),
       "program 3: the name holds the control character 0x0a"},
      {"name_with_a_carriage_return",
       channel_with({R"("number": 3, "name": "KBOX\r")"}),
       "control character 0x0d"},
      {"name_with_delete", channel_with({R"("number": 3, "name": "K\u007f")"}),
       "control character 0x7f"},
      {"name_with_a_nul", channel_with({R"("number": 3, "name": "K\u0000X")"}),
       "control character 0x00"},
      {"virtual_channel_with_a_tab",
       channel_with({R"("number": 3, "vchannel": "3.1\t")"}),
       "the virtual channel holds the control character 0x09"},
      {"virtual_channel_with_a_newline",
       channel_with({R"("number": 3, "vchannel": "3.1\n")"}),
       "the virtual channel holds the control character 0x0a"},
      {"virtual_channel_of_two_words",
       channel_with({R"("number": 3, "vchannel": "3.1 X")"}),
       "the virtual channel must be one word"},
      {"a_program_number_twice",
       channel_with({R"("number": 3)", R"("number": 4)", R"("number": 3)"}),
       "program 3: the program number is given twice"},
      {"a_pmt_pid_twice",
       channel_with({R"("number": 1, "pmt_pid": 512)",
                     R"("number": 2, "pmt_pid": 512)"}),
       "program 2: PMT PID 0x0200 is also program 1's PMT PID"},
      {"derived_pids_that_meet",
       channel_with({R"("number": 1)", R"("number": 481)"}),
       "program 481: PMT PID 0x0110 is also program 1's PMT PID"},
      {"a_video_pid_on_another_programs_pmt",
       channel_with({R"("number": 1, "video_pid": 288)", R"("number": 2)"}),
       "program 2: PMT PID 0x0120 is also program 1's video PID"},
      {"one_programs_streams_on_one_pid",
       channel_with({R"("number": 1, "video_pid": 600, "audio_pid": 600)"}),
       "audio PID 0x0258 is also program 1's video PID"},
      {"the_sdt_pid", channel_with({R"("number": 1, "pmt_pid": 17)"}),
       "PMT PID 0x0011 is not free"},
      {"the_psip_pid", channel_with({R"("number": 1, "audio_pid": 8187)"}),
       "audio PID 0x1ffb is not free"},
      {"a_derived_pid_on_the_null_pid",
       channel_with({R"("number": 1, "pmt_pid": 8190)"}),
       "video PID 0x1fff is not free"},
      {"more_programs_than_a_pat_section_lists",
       channel_with(numbered_programs(254)),
       "254 programs; one PAT section lists at most 253"},
      {"a_program_list_past_the_hosts_reply",
       channel_with({R"("number": 1, "name": ")" + long_name + "\""}),
       "the program list is 2039 bytes; a host reads at most 2038"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RfEnvironment rf;
    rf.add_channel(99000000);
    std::string error;
    EXPECT_FALSE(rf.from_json(c.text, &error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    // The reason must also name the carrier, so that the faulty entry can be found in a file of
    // many channels.
    EXPECT_NE(error.find("channel at 57000000 Hz"), std::string::npos)
        << error;
    EXPECT_EQ(rf.channels().size(), 1u) << "left unchanged";
  }
  // The largest that fit are taken.
  RfEnvironment rf;
  std::string error;
  EXPECT_TRUE(rf.from_json(channel_with(numbered_programs(253)), &error))
      << error;
  // One character less than the refused name: 3 for "1: ", 2034 for the name and 1 for the newline
  // make exactly 2038 bytes.
  EXPECT_TRUE(rf.from_json(channel_with({R"("number": 1, "name": ")" +
                                         long_name.substr(1) + "\""}),
                           &error))
      << error;
  // A tab ends no line: a name may hold one.
  EXPECT_TRUE(rf.from_json(channel_with({R"("number": 5, "name": "\tTAB")"}),
                           &error))
      << error;
}

// A large file, its channels in no order: loaded sorted, each channel
// found again by a tuner's frequency, in seconds (the bound is loose;
// bench/rf_env_bench measures the time per channel as they grow).
// How fast a large file loads is bench/rf_env_bench's to measure; here,
// that many channels in any order load whole and are each found.
TEST(RfEnvironmentJson, ManyChannelsInAnyOrderLoadAndAreFound) {
  const size_t n = 20000;
  std::vector<uint32_t> frequencies(n);
  // 20 kHz apart from 50 MHz.
  for (size_t i = 0; i < n; i++)
    frequencies[i] = 50000000u + static_cast<uint32_t>(i) * 20000u;
  std::shuffle(frequencies.begin(), frequencies.end(), std::mt19937(11));
  std::string text = R"({"channels": [)";
  for (size_t i = 0; i < n; i++)
    text += (i ? ", " : "") + std::string(R"({"frequency": )") +
            std::to_string(frequencies[i]) +
            R"(, "programs": [{"number": 1, "name": "ONE"}]})";
  text += "]}";
  RfEnvironment rf;
  std::string error;
  ASSERT_TRUE(rf.from_json(text, &error)) << error;
  ASSERT_EQ(rf.channels().size(), n);
  for (size_t i = 0; i < n; i++) {
    uint32_t hz = 50000000u + static_cast<uint32_t>(i) * 20000u;
    // After loading, position i must hold the i-th lowest frequency, whatever its place in the
    // shuffled text. ASSERT is used in this loop so that a broken order stops at the first
    // mismatch and doesn't report thousands.
    ASSERT_EQ(rf.channels()[i].frequency, hz);
    // The nearest carrier: this one up to half-way to the next.
    const RfChannel *below = rf.find(hz - 9999), *above = rf.find(hz + 9999);
    ASSERT_TRUE(below && below->frequency == hz) << hz;
    ASSERT_TRUE(above && above->frequency == hz) << hz;
  }
  // Inside the range a neighbour is always close enough, so the 31250 Hz reach shows only at the
  // outer ends: 1 Hz beyond it, nothing is found.
  EXPECT_EQ(rf.find(50000000u - 31251), nullptr);
  EXPECT_EQ(rf.find(50000000u + static_cast<uint32_t>(n - 1) * 20000u + 31251),
            nullptr);
  // One given twice is still found, by its place in the file.
  text.insert(text.size() - 2, R"(, {"frequency": 50000000})");
  EXPECT_FALSE(rf.from_json(text, &error));
  EXPECT_EQ(error, "channel 20000: frequency 50000000 given twice");
}

// Between two carriers, the nearer one is received, the lower on a tie.
TEST(RfEnvironment, FindTakesTheNearestCarrier) {
  RfEnvironment rf;
  rf.add_channel(57000000);
  rf.add_channel(57040000);
  // A received value of 0 stands for no carrier. The outer limits are 31250 Hz below the lower
  // carrier and above the upper one, and the midpoint 57020000 goes to the lower. The last two
  // rows are the ends of the 32-bit range, where adding or subtracting the reach in 32 bits would
  // wrap: 4294967295 + 31250 would become 31249.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {56968750, 57000000}, {56968749, 0},        {57000000, 57000000},
      {57019999, 57000000}, {57020000, 57000000}, {57020001, 57040000},
      {57071250, 57040000}, {57071251, 0},        {0, 0},
      {4294967295u, 0},
  };
  for (const auto &[tuned, received] : cases) {
    const RfChannel *c = rf.find(tuned);
    EXPECT_EQ(c ? c->frequency : 0u, received) << tuned;
  }
  EXPECT_EQ(RfEnvironment().find(57000000), nullptr);
}

// An environment built in code is checked where a tuner takes it: a box
// or a tuner refuses it with the reason, and a box keeps what it had.
TEST(RfEnvironmentCheck, BuiltInCodeIsRefusedByTunersAndBoxes) {
  EXPECT_TRUE(RfEnvironment::city().check(nullptr));
  RfEnvironment bad;
  // A newline inside the name would make streaminfo show an extra line that reads like a program
  // 4, which is why such a name is refused.
  bad.add_channel(57000000).program(3, "3.1", "KBOX\n4: 9.9 FAKE");
  std::string why;
  EXPECT_FALSE(bad.check(&why));
  EXPECT_NE(why.find("control character 0x0a"), std::string::npos) << why;
  auto shared = std::make_shared<const RfEnvironment>(bad);
  EXPECT_THROW(Tuner(0, shared), std::invalid_argument);
  lumabox::BoxConfig cfg;
  cfg.rf = shared;
  EXPECT_THROW(lumabox::Box{cfg}, std::invalid_argument);

  lumabox::Box box;
  // The frequency is copied before the refused call, so it can be looked up afterwards to show
  // that the old environment is still in place.
  const uint32_t station = box.config().rf->channels().front().frequency;
  EXPECT_THROW(box.set_rf_environment(bad), std::invalid_argument);
  EXPECT_NE(box.config().rf->find(station), nullptr) << "the city stays";
  std::string out;
  // Tuning goes through the box's own tuner, which shows that the refused environment did not
  // reach the tuners either, beyond the box's configuration.
  ASSERT_TRUE(box.tuner(0).set("channel", "auto:57000000", &out)) << out;
  ASSERT_TRUE(box.tuner(0).get("streaminfo", &out));
  EXPECT_EQ(out.find("FAKE"), std::string::npos) << out;
}

// The most programs a channel may carry go out in one PAT section of the
// legal length.
TEST(TunerStream, TheMostProgramsFitOnePatSection) {
  RfEnvironment rf;
  std::string error;
  ASSERT_TRUE(rf.from_json(channel_with(numbered_programs(253)), &error))
      << error;
  Tuner tuner(0, std::make_shared<const RfEnvironment>(rf));
  Receiver rx;
  std::string out;
  ASSERT_TRUE(tuner.set("channel", "auto:57000000", &out)) << out;
  ASSERT_TRUE(tuner.set("target", rx.target(), &out)) << out;
  std::vector<uint8_t> d;
  int section_length = -1;
  // Looks for the first packet that starts a PAT, until one is found, the stream falls silent or
  // 4000 datagrams have passed. Only the section's length field is read, because a section of this
  // size continues over several packets, further than pat_programs can follow.
  for (int i = 0; i < 4000 && section_length < 0 && rx.next(&d) > 0; i++)
    for (size_t off = 0; off + 188 <= d.size(); off += 188) {
      const uint8_t *p = &d[off];
      if (((p[1] & 0x1F) << 8 | p[2]) != 0 || !(p[1] & 0x40)) continue;
      size_t at = 4;
      if (p[3] & 0x20) at += 1 + p[4];
      at += 1 + p[at];
      section_length = (p[at + 1] & 0x0F) << 8 | p[at + 2];
      // Leaves only the loop over packets. The outer loop then ends because section_length is no
      // longer negative.
      break;
    }
  // The 9 bytes are 5 of header after the length field and 4 of CRC; each program adds 4. That
  // makes 1021, the largest length a PAT section may have, and one program more would give 1025.
  EXPECT_EQ(section_length, 9 + 4 * 253);
  ASSERT_TRUE(tuner.get("streaminfo", &out));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 253);
}

TEST(RfEnvironmentJson, RefusesUnfitTexts) {
  // One row uses the delimiter j for its raw string because its text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string too soon.
  const std::pair<const char *, const char *> cases[] = {
      {"not_json", "{"},
      {"unknown_top_key", R"({"chanels": []})"},
      {"unknown_channel_key", R"({"channels": [{"frequency": 1, "lock": 1}]})"},
      {"no_frequency", R"({"channels": [{"ss": 50}]})"},
      {"zero_frequency", R"({"channels": [{"frequency": 0}]})"},
      {"twice", R"({"channels": [{"frequency": 5}, {"frequency": 5}]})"},
      {"ss_over_100", R"({"channels": [{"frequency": 1, "ss": 101}]})"},
      {"negative", R"({"channels": [{"frequency": 1, "snq": -1}]})"},
      {"string_number", R"({"channels": [{"frequency": "57000000"}]})"},
      {"modulation_words",
       R"j({"channels": [{"frequency": 1, "modulation": "(8vsb)"}]})j"},
      {"noise_with_signal", R"({"noise_ss": 25})"},
      {"program_zero",
       R"({"channels": [{"frequency": 1, "programs": [{"number": 0}]}]})"},
      {"pid_reserved",
       R"({"channels": [{"frequency": 1, "programs": [{"number": 1, "pmt_pid": 15}]}]})"},
      {"pid_too_big",
       R"({"channels": [{"frequency": 1, "programs": [{"number": 1, "audio_pid": 8191}]}]})"},
      {"flag_not_bool", R"({"channels": [{"frequency": 1, "locks": 1}]})"},
      {"schedule_not_list",
       R"({"channels": [{"frequency": 1, "programs": [{"number": 1, "schedule": {}}]}]})"},
      {"show_start_not_a_time",
       R"({"channels": [{"frequency": 1, "programs": [{"number": 1, "schedule": [{"start": "25:00", "title": "x"}]}]}]})"},
      {"show_without_title",
       R"({"channels": [{"frequency": 1, "programs": [{"number": 1, "schedule": [{"start": "06:00"}]}]}]})"},
      {"show_of_no_minutes",
       R"({"channels": [{"frequency": 1, "programs": [{"number": 1, "schedule": [{"start": "06:00", "title": "x", "minutes": 0}]}]}]})"},
      {"show_unknown_key",
       R"({"channels": [{"frequency": 1, "programs": [{"number": 1, "schedule": [{"start": "06:00", "title": "x", "stop": 1}]}]}]})"},
  };
  for (const auto &c : cases) {
    // Each row starts from a fresh environment with one channel, so no row depends on what an
    // earlier one did.
    RfEnvironment rf;
    rf.add_channel(99000000);
    std::string error;
    EXPECT_FALSE(rf.from_json(c.second, &error)) << c.first;
    EXPECT_FALSE(error.empty()) << c.first;
    EXPECT_EQ(rf.channels().size(), 1u) << c.first << ": left unchanged";
  }
}

}  // namespace
