// The debug log through its sinks: lines are checked as they land in a
// real file or arrive at a real TCP listener. The log server is reached by
// its built-in host name, which resolves only inside a network namespace
// whose hosts file maps it: DebugNetwork runs each DebugNetworkInner case
// in a fresh copy of this binary under `ip netns exec`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "debug/debug_log.h"
#include "lumatuner.h"
#include "os/os.h"
#include "support/emulated.h"
#include "support/netns.h"
#include "support/signals.h"
#include "support/timing.h"

namespace {

namespace fs = std::filesystem;
namespace os = lumatuner::os;
using lttest::ms_taken;

// The eighteen characters are eight digits, a dash, two digits, a colon, two digits, a colon, two
// digits and a space: 8+1+2+1+2+1+2+1. is_stamp checks this exact shape, and every offset into a
// line that skips the stamp depends on it.
constexpr size_t kStampLen = 18;
// DebugNetwork sets this variable for the process it starts, and DebugNetworkInner skips its cases
// when it is absent. Its presence counts, not its value.
constexpr const char *kInnerEnv = "LT_DEBUG_INNER";
// Held in host byte order: Listener::start passes it through htonl, and the fixture compares it
// directly with what resolve_ipv4 returns. It must name the same address as kServerIpText, which
// is what the namespace is configured with.
constexpr uint32_t kServerIp = 0x0A4D0001;  // 10.77.0.1
constexpr const char *kServerIpText = "10.77.0.1";

// Owns one debug handle and destroys it at the end of the scope, also when a failed ASSERT leaves
// the test early. Copying is deleted because two owners would destroy the same handle twice.
class Log {
 public:
  Log() : d_(lumatuner_debug_create()) {}
  ~Log() {
    if (d_ != nullptr) lumatuner_debug_destroy(d_);
  }
  Log(const Log &) = delete;
  Log &operator=(const Log &) = delete;
  lumatuner_debug_t *get() const { return d_; }
  // Hands the handle over to the caller, who destroys it.
  lumatuner_debug_t *release() {
    // Clearing d_ stops the destructor from destroying the handle a second time. Tests use this to
    // time lumatuner_debug_destroy themselves, and get() returns null from then on.
    lumatuner_debug_t *d = d_;
    d_ = nullptr;
    return d;
  }

 private:
  lumatuner_debug_t *d_;
};

// Reads the count under the lock because the writer thread takes lines off the queue while tests
// look at it. The value can be out of date as soon as the lock is released, so tests poll it with
// wait_until when the writer is still at work.
uint32_t queue_depth(lumatuner_debug_t *d) {
  os::MutexLock lock(d->queue_lock);
  return d->queue_depth;
}

// The tests treat zero as "no open or connect has been attempted yet". After an attempt it is the
// os::clock_ms() time, about 60000 ms ahead, before which the writer must not try again.
uint64_t connect_gate(lumatuner_debug_t *d) {
  os::MutexLock lock(d->sink_lock);
  return d->connect_gate;
}

// Moves the connect gate to now, as if its 60 s had passed.
void expire_gate(lumatuner_debug_t *d) {
  // This changes the gate and does not signal the writer, so the writer sees it at its next pass.
  // Callers therefore follow it with a flush, or with an accept that has a timeout of several
  // seconds.
  os::MutexLock lock(d->sink_lock);
  d->connect_gate = os::clock_ms();
}

bool socket_open(lumatuner_debug_t *d) {
  os::MutexLock lock(d->sink_lock);
  return d->sock != os::kInvalidSocket;
}

// Checks the condition before the deadline, so a condition that already holds succeeds even with a
// timeout of 0. It polls every 10 ms and can overrun the timeout by one sleep plus one evaluation
// of the condition.
bool wait_until(const std::function<bool()> &cond, int timeout_ms) {
  auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A file that cannot be opened reads as an empty string. The gate tests rely on this when they
// search a target that does not exist yet.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Descriptors of this process open on path.
int open_fds(const std::string &path) {
  // Each entry in /proc/self/fd is a symlink to the open file, and the match compares path text,
  // so the path must be absolute and spelled as the kernel reports it. Entries can vanish while
  // the loop runs, so a failed readlink is ignored and simply does not match. Descriptors the test
  // itself holds on the path count as well.
  int n = 0;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec) == fs::path(path)) n++;
  }
  return n;
}

std::string stamp_now() {
  char buf[32];
  os::format_local_timestamp(buf, sizeof(buf));
  return buf;
}

// Checks the shape and not whether the date or time exists: positions 8, 11, 14 and 17 hold the
// separators and all other positions up to 16 must be digits. For example, "20240102-03:04:05 x"
// passes, while the same text without the space fails at position 17.
bool is_stamp(const std::string &s) {
  if (s.size() < kStampLen) return false;
  for (size_t i = 0; i < kStampLen; i++) {
    char c = s[i];
    bool ok;
    switch (i) {
      case 8:
        ok = c == '-';
        break;
      case 11:
      case 14:
        ok = c == ':';
        break;
      case 17:
        ok = c == ' ';
        break;
      default:
        ok = c >= '0' && c <= '9';
    }
    if (!ok) return false;
  }
  return true;
}

// Text of a line after its timestamp, or "<bad stamp>" when it has none.
std::string after_stamp(const std::string &line) {
  return is_stamp(line) ? line.substr(kStampLen) : "<bad stamp>";
}

// Each piece keeps its newline, and a last piece without one is kept too, so that a torn line
// shows up in a comparison. "a\nb" gives "a\n" and "b", and empty text gives no lines at all.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1)
    lines.push_back(text.substr(start, nl - start + 1));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal. On failure path_ stays empty, ok() is false and the
    // destructor removes nothing.
    char tmpl[] = "/tmp/lt_debug_XXXXXX";
    char *p = mkdtemp(tmpl);
    if (p != nullptr) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// Turns ordinary arguments into the va_list that lumatuner_debug_vprintf takes, so the tests can
// call that entry point in the same way as printf.
void log_v(lumatuner_debug_t *d, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  lumatuner_debug_vprintf(d, fmt, args);
  va_end(args);
}

// Null, disabled and enabled.

TEST(Debug, NullHandleDoesNothing) {
  EXPECT_EQ(lumatuner_debug_enabled(nullptr), 0);
  // These two calls return nothing to check. The test passes when both come back without touching
  // the null handle.
  lumatuner_debug_printf(nullptr, "dropped %d", 1);
  log_v(nullptr, "dropped %d", 2);
}

TEST(Debug, EnabledFollowsEnableAndDisable) {
  Log log;
  ASSERT_NE(log.get(), nullptr);
  EXPECT_EQ(lumatuner_debug_enabled(log.get()), 0);
  lumatuner_debug_enable(log.get());
  EXPECT_EQ(lumatuner_debug_enabled(log.get()), 1);
  lumatuner_debug_disable(log.get());
  EXPECT_EQ(lumatuner_debug_enabled(log.get()), 0);
}

TEST(Debug, DisabledHandleQueuesNothing) {
  // The directory is declared before the log, so the log is destroyed first and the file is no
  // longer in use when the directory is removed.
  TempDir dir;
  Log log;
  lumatuner_debug_set_filename(log.get(), dir.file("a.log").c_str());
  lumatuner_debug_printf(log.get(), "before enable %d", 1);
  log_v(log.get(), "before enable %d", 2);
  EXPECT_EQ(queue_depth(log.get()), 0u);
  lumatuner_debug_enable(log.get());
  lumatuner_debug_printf(log.get(), "kept");
  lumatuner_debug_flush(log.get(), 10000);
  // after_stamp cuts just the first stamp of the whole file, so this equality also proves that the
  // file holds a single line: neither message printed before the enable was kept anywhere.
  EXPECT_EQ(after_stamp(read_file(dir.file("a.log"))), "kept\n");
}

// Line format.

struct FormatCase {
  const char *name;
  // An entry of nullopt is passed on as a null pointer and clears the prefix. An empty string is
  // still a prefix, and the separating space after it is printed.
  std::vector<std::optional<std::string>> prefixes;  // set in this order
  std::string message;
  std::string expected;  // the line after its timestamp
};

// Room for prefix and message after the 18-character stamp.
constexpr size_t kRoom = 2046 - kStampLen;

// kRoom is 2046 - 18 = 2028 characters for prefix, space and message together. "pfx " uses 4 of
// them, so 2024 of the x's survive. In CutJustAfterNewline, 2026 x's, a newline and "yz" make 2029
// characters: the z is cut and a newline is added after the y. In CutAtNewline, the newline is the
// 2028th character, so the cut text already ends in one and gets no second. A 2029-character
// prefix loses its last character and leaves no room for the space or the message.
std::vector<FormatCase> format_cases() {
  std::string x(kRoom, 'x');
  return {
      {"Plain", {}, "hello", "hello\n"},
      {"EndsInNewline", {}, "hello\n", "hello\n"},
      {"OnlyNewline", {}, "\n", "\n"},
      {"Empty", {}, "", "\n"},
      {"EmptyWithPrefix", {"tuner0"}, "", "tuner0 \n"},
      {"Prefix", {"tuner0"}, "msg", "tuner0 msg\n"},
      {"EmptyPrefix", {""}, "msg", " msg\n"},
      {"PrefixReplaced", {"one", "two"}, "msg", "two msg\n"},
      {"PrefixCleared", {"one", std::nullopt}, "msg", "msg\n"},
      {"InnerNewlines", {"p"}, "a\nb\n\nc", "p a\nb\n\nc\n"},
      {"InnerNewlinesEndingInOne", {}, "a\nb\n", "a\nb\n"},
      {"ExactFit", {}, x, x + "\n"},
      {"OneOver", {}, x + "y", x + "\n"},
      {"FarOver", {}, x + x + x, x + "\n"},
      {"OverWithPrefix", {"pfx"}, x, "pfx " + x.substr(4) + "\n"},
      {"CutAtNewline", {}, x.substr(1) + "\ntail", x.substr(1) + "\n"},
      {"FitsWithNewline", {}, x.substr(1) + "\n", x.substr(1) + "\n"},
      {"CutJustAfterNewline", {}, x.substr(2) + "\nyz", x.substr(2) + "\ny\n"},
      {"PrefixTakesAllRoom", {x + "p"}, "msg", x + "\n"},
      {"PrefixSpaceLast", {x.substr(1)}, "msg", x.substr(1) + " \n"},
  };
}

// gtest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class DebugFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(DebugFormat, LineInFile) {
  const FormatCase &c = GetParam();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir.file("format.log");
  Log log;
  ASSERT_NE(log.get(), nullptr);
  // The prefixes are set one after another, so that a later one must replace or clear the earlier
  // one. PrefixReplaced sets "one" and then "two", and expects "two" alone in the line.
  for (const auto &p : c.prefixes)
    lumatuner_debug_set_prefix(log.get(), p ? p->c_str() : nullptr);
  lumatuner_debug_set_filename(log.get(), path.c_str());
  lumatuner_debug_enable(log.get());
  // The two stamps enclose the printf call and not the flush, so the line must carry the time at
  // which it was logged, not the time at which the writer got to it. The comparisons are on text
  // and need a stamp whose text sorts in time order.
  std::string before = stamp_now();
  lumatuner_debug_printf(log.get(), "%s", c.message.c_str());
  std::string after = stamp_now();
  lumatuner_debug_flush(log.get(), 10000);
  std::string line = read_file(path);
  ASSERT_TRUE(is_stamp(line)) << line;
  std::string stamp = line.substr(0, kStampLen);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(line.substr(kStampLen), c.expected);
  // The longest line is 18 characters of stamp, 2028 of prefix and message and one newline, which
  // makes 2047.
  EXPECT_LE(line.size(), 2047u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DebugFormat, testing::ValuesIn(format_cases()),
                         [](const testing::TestParamInfo<FormatCase> &i) {
                           // gtest builds the test name from this, so each name in the table must
                           // be unique and may hold just letters, digits and underscores.
                           return i.param.name;
                         });

TEST(Debug, PrintfPassesItsArguments) {
  TempDir dir;
  Log log;
  lumatuner_debug_set_filename(log.get(), dir.file("a.log").c_str());
  lumatuner_debug_enable(log.get());
  lumatuner_debug_printf(log.get(), "f: %d %s %05.1f %c", -42, "str", 3.14,
                         'z');
  log_v(log.get(), "g: %u %x", 7u, 255u);
  lumatuner_debug_flush(log.get(), 10000);
  std::vector<std::string> lines = split_lines(read_file(dir.file("a.log")));
  ASSERT_EQ(lines.size(), 2u);
  // %05.1f rounds 3.14 to one decimal and pads it with zeros to a width of five, which gives
  // 003.1.
  EXPECT_EQ(after_stamp(lines[0]), "f: -42 str 003.1 z\n");
  EXPECT_EQ(after_stamp(lines[1]), "g: 7 ff\n");
}

// File sink.

TEST(DebugFile, AppendsAndFlushesEachLine) {
  TempDir dir;
  std::string path = dir.file("a.log");
  // The temporary stream is destroyed at the end of this statement, so the earlier content is in
  // the file before the log opens it for appending.
  std::ofstream(path) << "earlier content\n";
  Log log;
  lumatuner_debug_set_filename(log.get(), path.c_str());
  lumatuner_debug_enable(log.get());
  lumatuner_debug_printf(log.get(), "one");
  lumatuner_debug_flush(log.get(), 10000);
  // The writer still holds the file open: what is read here was flushed.
  ASSERT_EQ(open_fds(path), 1);
  std::vector<std::string> lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier content\n");
  EXPECT_EQ(after_stamp(lines[1]), "one\n");
  lumatuner_debug_printf(log.get(), "two");
  lumatuner_debug_flush(log.get(), 10000);
  lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(after_stamp(lines[2]), "two\n");
}

struct RenameCase {
  const char *name;
  enum { kSame, kOther, kNull } next;
};

void PrintTo(const RenameCase &c, std::ostream *os) { *os << c.name; }

class DebugSetFilename : public testing::TestWithParam<RenameCase> {};

// One line is written first so that the file is open. The name is then set again, and the test
// checks both what happened to that descriptor and where a second line goes.
TEST_P(DebugSetFilename, KeepsOrClosesTheFile) {
  TempDir dir;
  std::string a = dir.file("a.log");
  std::string b = dir.file("b.log");
  Log log;
  lumatuner_debug_set_filename(log.get(), a.c_str());
  lumatuner_debug_enable(log.get());
  lumatuner_debug_printf(log.get(), "first");
  lumatuner_debug_flush(log.get(), 10000);
  ASSERT_EQ(open_fds(a), 1);

  std::string same = a;  // equal text at another address
  switch (GetParam().next) {
    case RenameCase::kSame:
      lumatuner_debug_set_filename(log.get(), same.c_str());
      break;
    case RenameCase::kOther:
      lumatuner_debug_set_filename(log.get(), b.c_str());
      break;
    case RenameCase::kNull:
      lumatuner_debug_set_filename(log.get(), nullptr);
      break;
  }
  bool kept = GetParam().next == RenameCase::kSame;
  // Checked straight after the call with no waiting, so lumatuner_debug_set_filename must have
  // closed the old file by the time it returns. Setting an equal name must leave the descriptor
  // open.
  EXPECT_EQ(open_fds(a), kept ? 1 : 0);
  lumatuner_debug_printf(log.get(), "second");
  // A reopened sink would wait for the connect gate, so a line that lands
  // at once went through the file that stayed open.
  lumatuner_debug_flush(log.get(), kept ? 10000 : 1500);
  std::vector<std::string> lines = split_lines(read_file(a));
  ASSERT_EQ(lines.size(), kept ? 2u : 1u);
  if (kept) {
    EXPECT_EQ(after_stamp(lines[1]), "second\n");
  }
  // The first open set the gate 60 s ahead, so within this test the new file may not even be
  // created. The line "second" is still queued when the log is destroyed.
  EXPECT_FALSE(fs::exists(b));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugSetFilename,
    testing::Values(RenameCase{"SameName", RenameCase::kSame},
                    RenameCase{"OtherName", RenameCase::kOther},
                    RenameCase{"Null", RenameCase::kNull}),
    [](const testing::TestParamInfo<RenameCase> &i) { return i.param.name; });

// The connect gate, seen through the file sink.

struct GateCase {
  const char *name;
  // Makes the log attempt an open, leaves its sink closed, and returns the
  // file that the next line should land in.
  std::string (*close_sink)(lumatuner_debug_t *d, const TempDir &dir);
};

// The directory "later" does not exist at first, so the first open fails. A gate that is no longer
// zero shows that the attempt has begun, and the directory is made after that, so that a later
// attempt can succeed.
std::string open_failed(lumatuner_debug_t *d, const TempDir &dir) {
  std::string path = dir.file("later/a.log");
  lumatuner_debug_set_filename(d, path.c_str());
  lumatuner_debug_enable(d);
  lumatuner_debug_printf(d, "waits");
  EXPECT_TRUE(wait_until([&] { return connect_gate(d) != 0; }, 5000));
  fs::create_directory(dir.file("later"));
  return path;
}

// The flush makes sure the file was opened and the gate set before the disable. The disable must
// close the file before it returns, and enabling again must not reset the gate.
std::string disabled_then_enabled(lumatuner_debug_t *d, const TempDir &dir) {
  std::string path = dir.file("a.log");
  lumatuner_debug_set_filename(d, path.c_str());
  lumatuner_debug_enable(d);
  lumatuner_debug_printf(d, "waits");
  lumatuner_debug_flush(d, 10000);
  lumatuner_debug_disable(d);
  EXPECT_EQ(open_fds(path), 0);
  lumatuner_debug_enable(d);
  return path;
}

// Here the line "waits" has already reached a.log, and changing the name is what closes the sink.
// The gate from opening a.log must also hold back the open of b.log.
std::string renamed(lumatuner_debug_t *d, const TempDir &dir) {
  lumatuner_debug_set_filename(d, dir.file("a.log").c_str());
  lumatuner_debug_enable(d);
  lumatuner_debug_printf(d, "waits");
  lumatuner_debug_flush(d, 10000);
  std::string path = dir.file("b.log");
  lumatuner_debug_set_filename(d, path.c_str());
  return path;
}

void PrintTo(const GateCase &c, std::ostream *os) { *os << c.name; }

class DebugGate : public testing::TestWithParam<GateCase> {};

TEST_P(DebugGate, ReopensOnlyWhenTheGatePasses) {
  if (GetParam().close_sink == open_failed)
    LT_SKIP_WHEN_EMULATED(
        "the case makes the directory once the gate is set, and an emulated "
        "writer can come to its open only after that, which then succeeds");
  TempDir dir;
  Log log;
  lumatuner_debug_t *d = log.get();
  uint64_t t0 = os::clock_ms();
  std::string target = GetParam().close_sink(d, dir);
  uint64_t t1 = os::clock_ms();
  uint64_t gate = connect_gate(d);
  // The open attempt fell between t0 and t1, and the gate is the time of that attempt plus 60000
  // ms, so it must lie between the two shifted times.
  EXPECT_GE(gate, t0 + 60000);
  EXPECT_LE(gate, t1 + 60000);

  // Depends on the case: the failed open leaves "waits" in the queue, so this is 1, while the
  // other two cases wrote it already and start from 0. The check below is therefore relative.
  uint32_t waiting = queue_depth(d);
  lumatuner_debug_printf(d, "after");
  // Long enough for two passes of the writer, each stopped by the gate.
  lumatuner_debug_flush(d, 2500);
  EXPECT_EQ(queue_depth(d), waiting + 1);
  EXPECT_EQ(read_file(target).find("after"), std::string::npos);
  // A new attempt would have moved the gate, so an unchanged value shows that the writer did not
  // even try, which an absent line alone would not prove.
  EXPECT_EQ(connect_gate(d), gate);

  expire_gate(d);
  uint64_t t2 = os::clock_ms();
  lumatuner_debug_flush(d, 10000);
  EXPECT_EQ(queue_depth(d), 0u);
  std::vector<std::string> lines = split_lines(read_file(target));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(after_stamp(lines.back()), "after\n");
  // The successful reopen counts as an attempt too and starts a new 60 s wait.
  EXPECT_GE(connect_gate(d), t2 + 60000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugGate,
    testing::Values(GateCase{"OpenFailed", open_failed},
                    GateCase{"DisabledThenEnabled", disabled_then_enabled},
                    GateCase{"OtherFileName", renamed}),
    [](const testing::TestParamInfo<GateCase> &i) { return i.param.name; });

TEST(DebugFile, DisableDropsQueuedLines) {
  TempDir dir;
  std::string path = dir.file("later/a.log");
  Log log;
  lumatuner_debug_t *d = log.get();
  lumatuner_debug_set_filename(d, path.c_str());
  lumatuner_debug_enable(d);
  // With the directory missing, none of these lines can be written, so all ten are still queued
  // when the log is disabled.
  for (int i = 0; i < 10; i++) lumatuner_debug_printf(d, "dropped %d", i);
  ASSERT_TRUE(wait_until([&] { return connect_gate(d) != 0; }, 5000));
  lumatuner_debug_disable(d);
  // Waits for the queue to empty while the log is still disabled and the directory still missing,
  // so the lines can only have been dropped. After that the directory is made, and a line that had
  // survived would show up in the file before "kept".
  EXPECT_TRUE(wait_until([&] { return queue_depth(d) == 0; }, 5000));
  fs::create_directory(dir.file("later"));
  lumatuner_debug_enable(d);
  expire_gate(d);
  lumatuner_debug_printf(d, "kept");
  lumatuner_debug_flush(d, 10000);
  EXPECT_EQ(after_stamp(read_file(path)), "kept\n");
}

// Flush and destroy.

TEST(DebugFlush, ReturnsWhenTheQueueIsEmpty) {
  TempDir dir;
  std::string path = dir.file("a.log");
  Log log;
  lumatuner_debug_set_filename(log.get(), path.c_str());
  lumatuner_debug_enable(log.get());
  // Two hundred lines stay below the 256 at which the queue is trimmed, so every one of them must
  // reach the file.
  for (int i = 0; i < 200; i++) lumatuner_debug_printf(log.get(), "n%d", i);
  auto start = std::chrono::steady_clock::now();
  lumatuner_debug_flush(log.get(), 60000);
  auto waited = std::chrono::steady_clock::now() - start;
  // The flush may take up to 60 s. Finishing within 10 s shows that it returns when the queue is
  // empty and does not sit out its timeout.
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(queue_depth(log.get()), 0u);
  std::vector<std::string> lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(after_stamp(lines[199]), "n199\n");
}

TEST(DebugFlush, TimesOutWhileTheSinkIsDown) {
  TempDir dir;
  Log log;
  lumatuner_debug_set_filename(log.get(), dir.file("missing/a.log").c_str());
  lumatuner_debug_enable(log.get());
  lumatuner_debug_printf(log.get(), "stuck");

  auto start = std::chrono::steady_clock::now();
  // A timeout of 0 must return at once even though a line is queued. The 500 ms allow for a slow
  // machine.
  lumatuner_debug_flush(log.get(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(500));

  start = std::chrono::steady_clock::now();
  lumatuner_debug_flush(log.get(), 1200);
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound sits 50 ms under the requested 1200 ms to allow for timer granularity. The
  // queue check afterwards shows that a flush that times out leaves the line queued.
  EXPECT_GE(waited, std::chrono::milliseconds(1150));
  EXPECT_LT(waited, std::chrono::seconds(6));
  EXPECT_EQ(queue_depth(log.get()), 1u);
}

TEST(DebugDestroy, ReleasesQueuedLinesUnwritten) {
  TempDir dir;
  std::string path = dir.file("missing/a.log");
  Log log;
  lumatuner_debug_t *d = log.get();
  lumatuner_debug_set_prefix(d, "pfx");
  lumatuner_debug_set_filename(d, path.c_str());
  lumatuner_debug_enable(d);
  // One hundred lines are under the trim limit of 256, so the depth must be exactly 100 after the
  // failed open. A lower number would mean that the failed attempt had used up a line.
  for (int i = 0; i < 100; i++) lumatuner_debug_printf(d, "queued %d", i);
  ASSERT_TRUE(wait_until([&] { return connect_gate(d) != 0; }, 5000));
  EXPECT_EQ(queue_depth(d), 100u);
  auto start = std::chrono::steady_clock::now();
  // release() passes ownership to this call, so log no longer destroys the handle at the end of
  // the scope. The pointer d must not be used after this line.
  lumatuner_debug_destroy(log.release());
  // The writer was asleep for up to a second after its failed open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(path));
}

// Sinks that stop reading or go away, as log collectors do.

// A FIFO whose reading end the test opens, leaves unread or closes.
class Fifo {
 public:
  explicit Fifo(std::string path) : path_(std::move(path)) {
    ok_ = mkfifo(path_.c_str(), 0600) == 0;
  }
  ~Fifo() { close_reader(); }
  bool ok() const { return ok_; }
  const char *path() const { return path_.c_str(); }
  bool open_reader() {
    // O_NONBLOCK lets the open return at once although nobody has the FIFO open for writing yet; a
    // blocking open would wait for a writer. It also lets drain() stop when the pipe is empty.
    reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return reader_ >= 0;
  }
  void close_reader() {
    if (reader_ >= 0) close(reader_);
    // Resetting the descriptor lets the destructor run after an explicit close without closing a
    // number that may by then belong to another file.
    reader_ = -1;
  }
  // Everything waiting in the pipe now.
  std::string drain() {
    std::string out;
    char buf[8192];
    ssize_t n;
    // The loop ends on 0, when the pipe is empty and no writer is left, and on -1, when it is
    // empty but a writer still has it open. It must not be called before open_reader() has
    // succeeded.
    while ((n = read(reader_, buf, sizeof(buf))) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  std::string path_;
  bool ok_ = false;
  int reader_ = -1;
};

TEST(DebugFifo, WithoutAReaderNeitherTheOpenNorDestroyWaits) {
  TempDir dir;
  Fifo fifo(dir.file("log.fifo"));
  ASSERT_TRUE(fifo.ok());
  lttest::Watchdog watchdog("a FIFO log without a reader", 30);
  Log log;
  lumatuner_debug_t *d = log.get();
  lumatuner_debug_set_filename(d, fifo.path());
  lumatuner_debug_enable(d);
  lumatuner_debug_printf(d, "waiting for a reader");
  // Opening a FIFO for writing blocks until a reader appears unless it is done without blocking.
  // The gate shows that the attempt was made, the line must still be queued after it, and the
  // destroy below must not get stuck behind it.
  ASSERT_TRUE(wait_until([&] { return connect_gate(d) != 0; }, 5000));
  EXPECT_EQ(queue_depth(d), 1u);
  EXPECT_LT(ms_taken([&] { lumatuner_debug_destroy(log.release()); }), 3000);
}

TEST(DebugFifo, ReaderGoingAwayRaisesNoSigpipeAndKeepsTheLine) {
  TempDir dir;
  Fifo fifo(dir.file("log.fifo"));
  ASSERT_TRUE(fifo.ok());
  ASSERT_TRUE(fifo.open_reader());
  Log log;
  lumatuner_debug_t *d = log.get();
  lumatuner_debug_set_filename(d, fifo.path());
  lumatuner_debug_enable(d);
  lumatuner_debug_printf(d, "read");
  lumatuner_debug_flush(d, 5000);
  EXPECT_EQ(after_stamp(fifo.drain()), "read\n");

  fifo.close_reader();
  // The write meets a pipe without a reader: with the default action of
  // SIGPIPE in force, a raised one would end this process here.
  lumatuner_debug_printf(d, "unread");
  // The test has closed its own reading end, so a count of zero means that the writer has given up
  // its end after the failed write. The line must then still be in the queue.
  ASSERT_TRUE(wait_until([&] { return open_fds(fifo.path()) == 0; }, 5000));
  EXPECT_EQ(queue_depth(d), 1u);
  sigset_t pending;
  sigemptyset(&pending);
  // A SIGPIPE sent to the process but blocked would not end it. It would stay pending and show up
  // here.
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(DebugFifo, ReaderThatStopsReadingHoldsUpNoCall) {
  TempDir dir;
  Fifo fifo(dir.file("log.fifo"));
  ASSERT_TRUE(fifo.ok());
  ASSERT_TRUE(fifo.open_reader());
  lttest::Watchdog watchdog("a FIFO log whose reader stopped reading", 60);
  Log log;
  lumatuner_debug_t *d = log.get();
  lumatuner_debug_set_filename(d, fifo.path());
  lumatuner_debug_enable(d);
  // A pipe holds 64 KiB; these fill it many times over.
  std::string big(2000, 'f');
  for (int i = 0; i < 200; i++)
    lumatuner_debug_printf(d, "%d %s", i, big.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Makes sure the writer really is stuck. If the queue had emptied, the time limits below would
  // prove nothing about a blocked sink.
  EXPECT_GT(queue_depth(d), 0u);
  EXPECT_LT(ms_taken([&] { lumatuner_debug_enable(d); }), 1000);
  EXPECT_LT(ms_taken([&] { lumatuner_debug_set_filename(d, fifo.path()); }),
            1000);
  EXPECT_LT(ms_taken([&] { lumatuner_debug_disable(d); }), 1000);
  // Disabling drops the sink and the queue, so the log is enabled and given new lines to have
  // something pending again when the destroy is timed.
  lumatuner_debug_enable(d);
  for (int i = 0; i < 100; i++) lumatuner_debug_printf(d, "more %d", i);
  EXPECT_LT(ms_taken([&] { lumatuner_debug_destroy(log.release()); }), 3000);
  // What did get into the pipe came in whole lines.
  std::string got = fifo.drain();
  // Without this check the loop below would also pass on an empty pipe.
  ASSERT_FALSE(got.empty());
  for (const std::string &line : split_lines(got)) {
    // split_lines keeps a last piece that has no newline, so a line cut off at the point where the
    // pipe was full would fail here.
    ASSERT_EQ(line.back(), '\n');
    EXPECT_TRUE(is_stamp(line)) << line.substr(0, 40);
  }
}

TEST(DebugFile, ChildProcessesDoNotInheritTheLogFile) {
  TempDir dir;
  std::string path = dir.file("a.log");
  std::string listing = dir.file("fds.txt");
  Log log;
  lumatuner_debug_set_filename(log.get(), path.c_str());
  lumatuner_debug_enable(log.get());
  lumatuner_debug_printf(log.get(), "open");
  lumatuner_debug_flush(log.get(), 5000);
  ASSERT_EQ(open_fds(path), 1);
  // $$ is the process id of the shell that sh starts, so the listing shows the descriptors a child
  // process ends up with. The log file must not be among them, which needs it to be closed on
  // exec.
  ASSERT_EQ(lttest::sh("ls -l /proc/$$/fd > " + listing), 0);
  std::string fds = read_file(listing);
  // The listing's own output file has to appear. This proves that the listing names the files
  // behind the descriptors, without which the absence of the log file would mean nothing.
  EXPECT_NE(fds.find("fds.txt"), std::string::npos) << fds;
  EXPECT_EQ(fds.find(path), std::string::npos) << fds;
}

// Many threads.

// Two logs, each with its writer thread and its own file, fed at once:
// every line lands whole in its own log's file and nowhere else.
TEST(DebugThreads, TwoLogsWriteTheirOwnSinksAtOnce) {
  TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  Log logs[2];
  std::string paths[2] = {dir.file("a.log"), dir.file("b.log")};
  for (int i = 0; i < 2; i++) {
    lumatuner_debug_set_prefix(logs[i].get(), i == 0 ? "A" : "B");
    lumatuner_debug_set_filename(logs[i].get(), paths[i].c_str());
    lumatuner_debug_enable(logs[i].get());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; n++)
        lumatuner_debug_printf(logs[(t + n) % 2].get(), "t%d n%d", t, n);
    });
  for (auto &t : threads) t.join();
  for (int i = 0; i < 2; i++) {
    lumatuner_debug_flush(logs[i].get(), 10000);
    std::vector<std::string> lines = split_lines(read_file(paths[i]));
    // Of its 50 lines each thread sends 25 to each log, so each file gets 4 * 50 / 2 = 100. That
    // is also below the trim limit, so no line may be missing.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines / 2));
    for (const std::string &line : lines)
      EXPECT_EQ(after_stamp(line).substr(0, 2), i == 0 ? "A " : "B ") << line;
  }
}

TEST(DebugThreads, ManyWritersLoseAndTearNothing) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  // Each thread waits while more than kHighWater lines are queued, so the
  // queue stays below the trim limit and no line is ever dropped.
  constexpr uint32_t kHighWater = 200;
  // The depth check and the print are separate steps, so all threads can pass the check at the
  // same depth. With 200 queued, 8 threads can add one line each and reach 208, which must not
  // exceed the trim limit of 256.
  static_assert(kHighWater + kThreads <= 256);
  TempDir dir;
  std::string path = dir.file("threads.log");
  Log log;
  lumatuner_debug_set_prefix(log.get(), "mt");
  lumatuner_debug_set_filename(log.get(), path.c_str());
  lumatuner_debug_enable(log.get());
  auto payload = [](int t) { return std::string(100, char('a' + t)); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop variable changes while the threads are already
    // running. The other captures are references to objects that outlive the join below.
    threads.emplace_back([&, t] {
      std::string p = payload(t);
      for (int i = 0; i < kLines; i++) {
        while (queue_depth(log.get()) > kHighWater)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        lumatuner_debug_printf(log.get(), "T%d %04d %s", t, i, p.c_str());
      }
    });
  }
  for (auto &th : threads) th.join();
  lumatuner_debug_flush(log.get(), 30000);

  std::vector<std::string> lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  // next[t] is the number expected from thread t. Lines of different threads may interleave in any
  // order, but those of one thread must arrive as 0, 1, 2 and so on, so a lost, repeated or
  // swapped line breaks the sequence.
  int next[kThreads] = {};
  for (const std::string &line : lines) {
    std::string rest = after_stamp(line);
    int t = -1;
    int i = -1;
    char text[128] = {};
    // The width of 127 leaves room for the terminating null in text. The scan just finds out which
    // thread and line this claims to be; the comparison with the rebuilt line below is what
    // detects torn or mixed text.
    ASSERT_EQ(std::sscanf(rest.c_str(), "mt T%d %d %127s", &t, &i, text), 3)
        << line;
    // Must come before next[t] is used, since a damaged line could give an index outside the
    // array.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    char expected[160];
    std::snprintf(expected, sizeof(expected), "mt T%d %04d %s\n", t, i,
                  payload(t).c_str());
    EXPECT_EQ(rest, expected);
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kLines);
}

// Network sink, run inside a namespace.

// A TCP listener standing in for the log server.
class Listener {
 public:
  ~Listener() { stop(); }

  // recv_buffer, when given, is the receive buffer of every accepted
  // connection: a small one fills after a few lines.
  bool start(int recv_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    // Lets a second start() bind the same port although a connection from the first one may still
    // be lingering in the kernel. SurvivesTheListenerGoingAway restarts the listener in this way.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Accepted sockets inherit the buffer size from the listening socket, so it is set here,
    // before listen, and not on each connection after the accept.
    if (recv_buffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recv_buffer, sizeof(recv_buffer));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kServerIp);
    a.sin_port = htons(8002);
    // With a backlog of 4, the kernel completes connections before accept_one is called, so the
    // log can connect and send while the test has not accepted yet.
    return bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
           listen(fd_, 4) == 0;
  }

  // True when a connection waits to be accepted within timeout_ms.
  bool pending(int timeout_ms) { return readable(fd_, timeout_ms); }

  // Holds one connection at a time: call stop() before accepting another, because conn_ is
  // overwritten. Bytes left over from an earlier connection are discarded so that they cannot be
  // joined to new lines.
  bool accept_one(int timeout_ms) {
    if (!pending(timeout_ms)) return false;
    conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    buf_.clear();
    return conn_ >= 0;
  }

  // Lines received on the accepted connection until n are complete or
  // timeout_ms passes.
  std::vector<std::string> read_lines(size_t n, int timeout_ms) {
    // One recv may bring several lines or part of one. Complete lines are moved out of buf_ and
    // the rest waits there for the next recv or the next call: after "a\nb\nc" with n = 1, the
    // call returns "a\n" and leaves "b\nc". On timeout the result holds fewer than n lines, so
    // callers check its size.
    std::vector<std::string> lines;
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl;
      while (lines.size() < n && (nl = buf_.find('\n')) != std::string::npos) {
        lines.push_back(buf_.substr(0, nl + 1));
        buf_.erase(0, nl + 1);
      }
      if (lines.size() >= n) return lines;
      // The remaining time is worked out again before each wait, so a peer that sends a few bytes
      // at a time cannot stretch the call far beyond timeout_ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !readable(conn_, static_cast<int>(left))) return lines;
      char chunk[4096];
      ssize_t got = recv(conn_, chunk, sizeof(chunk), 0);
      // 0 means that the peer closed the connection and a negative value is an error. Either way
      // the complete lines so far are returned, and an unfinished one stays in unread().
      if (got <= 0) return lines;
      buf_.append(chunk, static_cast<size_t>(got));
    }
  }

  const std::string &unread() const { return buf_; }

  // Can be called repeatedly, because both descriptors are reset to -1. The destructor uses it,
  // and so does the test that restarts the server.
  void stop() {
    if (conn_ >= 0) close(conn_);
    if (fd_ >= 0) close(fd_);
    conn_ = fd_ = -1;
  }

 private:
  static bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // A hangup or an error on the descriptor also makes poll return 1, and the recv that follows
    // then reports it. A timeout or a failed poll counts as not readable.
    return poll(&p, 1, timeout_ms) == 1;
  }

  int fd_ = -1;
  int conn_ = -1;
  std::string buf_;
};

class DebugNetworkInner : public testing::Test {
 protected:
  void SetUp() override {
    // In an ordinary run of the binary these cases are skipped, since they need the namespace's
    // own address and hosts file.
    if (std::getenv(kInnerEnv) == nullptr)
      GTEST_SKIP() << "runs inside its own namespace, started by DebugNetwork";
    uint32_t ip = 0;
    ASSERT_TRUE(os::resolve_ipv4(LUMATUNER_LOG_SERVER_HOST, "8002", &ip));
    // Makes sure that the built-in name leads to the address the listener binds. A fatal failure
    // in SetUp keeps the test body from running.
    ASSERT_EQ(ip, kServerIp);
    ASSERT_NE(d, nullptr);
  }

  // The order of the members matters: d is initialised from log, and server, declared last, is
  // destroyed first, so the listener is closed before the log is destroyed.
  Log log;
  lumatuner_debug_t *d = log.get();
  Listener server;
};

TEST_F(DebugNetworkInner, Delivers) {
  ASSERT_TRUE(server.start());
  lumatuner_debug_set_prefix(d, "net");
  lumatuner_debug_enable(d);
  std::string big(3000, 'b');
  lumatuner_debug_printf(d, "one");
  lumatuner_debug_printf(d, "two\n");
  lumatuner_debug_printf(d, "%s", big.c_str());
  // The lines are printed before the accept. The connection is completed in the listener's
  // backlog, so the writer need not wait for this call.
  ASSERT_TRUE(server.accept_one(5000));
  std::vector<std::string> lines = server.read_lines(3, 5000);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(after_stamp(lines[0]), "net one\n");
  EXPECT_EQ(after_stamp(lines[1]), "net two\n");
  // The prefix "net " takes 4 of the 2028 characters, so 2024 of the 3000 b's arrive.
  EXPECT_EQ(after_stamp(lines[2]), "net " + big.substr(0, kRoom - 4) + "\n");
  lumatuner_debug_flush(d, 5000);
  EXPECT_EQ(queue_depth(d), 0u);
  EXPECT_TRUE(socket_open(d));
}

TEST_F(DebugNetworkInner, SurvivesTheListenerGoingAway) {
  ASSERT_TRUE(server.start());
  lumatuner_debug_enable(d);
  lumatuner_debug_printf(d, "before");
  ASSERT_TRUE(server.accept_one(5000));
  ASSERT_EQ(server.read_lines(1, 5000).size(), 1u);

  server.stop();
  // The first line after the close still finds a socket that takes it; the
  // reset that answers it makes the next send fail.
  lumatuner_debug_printf(d, "into the void");
  lumatuner_debug_flush(d, 5000);
  // Gives the reset time to come back, so that the send of the next line is the one that fails.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  lumatuner_debug_printf(d, "kept");
  ASSERT_TRUE(wait_until([&] { return !socket_open(d); }, 5000));
  // Just "kept" is queued. The line before it was accepted by the local socket and removed from
  // the queue, so it is lost, while the line whose send failed has to stay for the next
  // connection.
  EXPECT_EQ(queue_depth(d), 1u);

  ASSERT_TRUE(server.start());
  // The first connect set the gate 60 s ahead, so without this the writer would not come back
  // within the accept's 5 s.
  expire_gate(d);
  ASSERT_TRUE(server.accept_one(5000));
  lumatuner_debug_printf(d, "later");
  std::vector<std::string> lines = server.read_lines(2, 5000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(after_stamp(lines[0]), "kept\n");
  EXPECT_EQ(after_stamp(lines[1]), "later\n");
}

TEST_F(DebugNetworkInner, HonoursTheConnectGate) {
  uint64_t t0 = os::clock_ms();
  lumatuner_debug_enable(d);
  lumatuner_debug_printf(d, "waiting");
  // Nobody listens yet, so the first attempt is refused.
  ASSERT_TRUE(wait_until([&] { return connect_gate(d) != 0; }, 5000));
  uint64_t t1 = os::clock_ms();
  uint64_t gate = connect_gate(d);
  EXPECT_GE(gate, t0 + 60000);
  EXPECT_LE(gate, t1 + 60000);
  // The gate is taken before the connect it allows, which a busy machine
  // may run a moment later: give that refused attempt time to end before
  // anyone listens.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(2 * lumatuner::debug::kSinkWaitMs));

  ASSERT_TRUE(server.start());
  // Three passes of the writer, none of which may try again.
  EXPECT_FALSE(server.pending(3500));
  // The unchanged gate shows that no attempt was made, and the line has to wait in the queue even
  // though the server is now up.
  EXPECT_EQ(connect_gate(d), gate);
  EXPECT_EQ(queue_depth(d), 1u);

  expire_gate(d);
  uint64_t t2 = os::clock_ms();
  ASSERT_TRUE(server.accept_one(5000));
  std::vector<std::string> lines = server.read_lines(1, 5000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_stamp(lines[0]), "waiting\n");
  EXPECT_GE(connect_gate(d), t2 + 60000);
}

TEST_F(DebugNetworkInner, TrimsTo256WhileDown) {
  lumatuner_debug_enable(d);
  lumatuner_debug_printf(d, "line %d", 0);
  // The writer's first attempt must be over before the server starts further down. From here on
  // the gate keeps it from connecting, and the lines that follow pile up.
  ASSERT_TRUE(wait_until([&] { return connect_gate(d) != 0; }, 5000));
  for (int i = 1; i < 1000; i++) lumatuner_debug_printf(d, "line %d", i);
  // The trimming need not have happened when the last printf returns, so the test waits for it.
  // The exact check that follows makes sure that it did not drop more than it had to.
  ASSERT_TRUE(wait_until([&] { return queue_depth(d) <= 256; }, 5000));
  EXPECT_EQ(queue_depth(d), 256u);

  ASSERT_TRUE(server.start());
  expire_gate(d);
  ASSERT_TRUE(server.accept_one(5000));
  std::vector<std::string> lines = server.read_lines(256, 10000);
  // The oldest lines are the ones dropped: of 1000 lines numbered from 0, the last 256 start at
  // 1000 - 256 = 744 and end at 999.
  ASSERT_EQ(lines.size(), 256u);
  for (int i = 0; i < 256; i++)
    EXPECT_EQ(after_stamp(lines[i]), "line " + std::to_string(744 + i) + "\n");
  lumatuner_debug_flush(d, 5000);
  EXPECT_EQ(queue_depth(d), 0u);
  // Neither another whole line nor a part of one may follow the 256. unread() would show the part.
  EXPECT_TRUE(server.read_lines(1, 300).empty());
  EXPECT_EQ(server.unread(), "");
}

TEST_F(DebugNetworkInner, NullFileNameSwitchesToTheServer) {
  TempDir dir;
  std::string path = dir.file("a.log");
  ASSERT_TRUE(server.start());
  lumatuner_debug_set_filename(d, path.c_str());
  lumatuner_debug_enable(d);
  lumatuner_debug_printf(d, "to the file");
  lumatuner_debug_flush(d, 10000);
  lumatuner_debug_set_filename(d, nullptr);
  lumatuner_debug_printf(d, "to the server");
  // The file's open started the gate that the connect must wait for too.
  EXPECT_FALSE(server.pending(2500));
  expire_gate(d);
  ASSERT_TRUE(server.accept_one(5000));
  std::vector<std::string> lines = server.read_lines(1, 5000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_stamp(lines[0]), "to the server\n");
  // Each line must have reached just the sink that was set when it was printed, so the file still
  // holds its single line after the switch.
  EXPECT_EQ(after_stamp(read_file(path)), "to the file\n");
}

// The server accepts and never reads, so that every send ends up waiting;
// the host's calls meanwhile must not wait with it. A second thread keeps
// lines coming and lets the writer reconnect again and again (new
// connections sit unaccepted in the listener's backlog and fill up too).
TEST_F(DebugNetworkInner, ServerThatStopsReadingHoldsUpNoCall) {
  lttest::Watchdog watchdog("a log server that stops reading", 90);
  // The small receive buffer, together with the small send buffers set for the namespace, makes
  // sends stall after a few lines.
  ASSERT_TRUE(server.start(4096));
  lumatuner_debug_enable(d);
  lumatuner_debug_printf(d, "hello");
  ASSERT_TRUE(server.accept_one(5000));
  std::atomic<bool> stop{false};
  std::thread pressure([&] {
    std::string big(2000, 'n');
    auto last_expiry = std::chrono::steady_clock::now();
    while (!stop.load()) {
      for (int i = 0; i < 20; i++) lumatuner_debug_printf(d, "%s", big.c_str());
      // Every 300 ms or so the gate is opened again, so that after a disable or a change of name
      // the writer soon has a new connection to fill, instead of waiting out the 60 s.
      if (std::chrono::steady_clock::now() - last_expiry >
          std::chrono::milliseconds(300)) {
        expire_gate(d);
        last_expiry = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Lets the buffers fill up, so that the first timed call already meets a writer whose send is
  // stalled.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  TempDir dir;
  std::string path = dir.file("a.log");
  // Keeps the longest of the 20 calls, four in each of five rounds, so a single slow one fails the
  // check.
  long worst = 0;
  for (int round = 0; round < 5; round++) {
    worst = std::max(worst, ms_taken([&] { lumatuner_debug_disable(d); }));
    worst = std::max(worst, ms_taken([&] { lumatuner_debug_enable(d); }));
    worst = std::max(worst, ms_taken([&] {
                       lumatuner_debug_set_filename(d, path.c_str());
                     }));
    worst = std::max(
        worst, ms_taken([&] { lumatuner_debug_set_filename(d, nullptr); }));
    // Longer than the 300 ms between gate expiries, so the log can reconnect to the server and
    // stall again before the next round.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  EXPECT_LT(worst, 1000);
  stop.store(true);
  // The thread uses d in its loop, so it must have ended before the handle is destroyed.
  pressure.join();
  EXPECT_LT(ms_taken([&] { lumatuner_debug_destroy(log.release()); }), 3000);
}

// The link is read here, in the outer process, because /proc/self/exe names a different program
// when a shell or env looks it up.
std::string self_exe() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

class DebugNetwork : public testing::TestWithParam<const char *> {};

// Runs one DebugNetworkInner case in a namespace where the log server's
// name resolves to an address with nothing else behind it.
TEST_P(DebugNetwork, InsideANamespace) {
  LT_REQUIRE_NETNS();
  LT_REQUIRE_STARTABLE_PROGRAMS();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  lttest::Netns ns("ltdbg");
  // The address goes on the loopback interface, so that the listener can bind it and the log can
  // connect to it inside the namespace without any outside network.
  ASSERT_EQ(ns.run(std::string("ip addr add ") + kServerIpText + "/32 dev lo"),
            0);
  ns.set_hosts(std::string(kServerIpText) + " " LUMATUNER_LOG_SERVER_HOST "\n");
  // Small send buffers, so that a server that stops reading stalls the
  // sender after a few lines instead of megabytes.
  ns.run("sysctl -qw net.ipv4.tcp_wmem='4096 16384 65536'");
  std::string out = dir.file("inner.txt");
  // The inner process stays in this namespace instead of making its own.
  int rc = ns.run(std::string("env ") + kInnerEnv +
                  "=1 LUMATUNER_TEST_SHARED_NET=1 " + self_exe() +
                  " --gtest_filter=DebugNetworkInner." + GetParam() + " >" +
                  out + " 2>&1");
  // The output of the inner run goes to a file and is attached to each check, so that a failure in
  // there can be read from the outer test's report.
  std::string report = read_file(out);
  EXPECT_EQ(rc, 0) << report;
  // The exit status is not enough: gtest also returns 0 when the filter matches nothing or the
  // case was skipped. The report must therefore say that exactly one test passed and none was
  // skipped.
  EXPECT_NE(report.find("[  PASSED  ] 1 test."), std::string::npos) << report;
  EXPECT_EQ(report.find("SKIPPED"), std::string::npos) << report;
}

// These names go into the gtest filter and must match the TEST_F names exactly. A new
// DebugNetworkInner case has to be added here as well, or it will just be skipped in ordinary
// runs.
INSTANTIATE_TEST_SUITE_P(Cases, DebugNetwork,
                         testing::Values("Delivers",
                                         "SurvivesTheListenerGoingAway",
                                         "HonoursTheConnectGate",
                                         "TrimsTo256WhileDown",
                                         "NullFileNameSwitchesToTheServer",
                                         "ServerThatStopsReadingHoldsUpNoCall"),
                         [](const testing::TestParamInfo<const char *> &i) {
                           return std::string(i.param);
                         });

}  // namespace
