// The control session against the box emulator over real sockets: get and
// set results, the retry on a new connection after each kind of fault, the
// log lines of every failure, and requests that must never be sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "control/control.h"
#include "lumabox/box.h"
#include "lumatuner.h"
#include "support/log_file.h"
#include "support/netns.h"
#include "support/signals.h"

namespace {

using lttest::LogFile;

// Every line matches its pattern, in order, and there are no others.
void expect_log(const std::vector<std::string> &lines,
                const std::vector<std::string> &patterns) {
  // The size check is non-fatal, so the common leading lines are still compared after a count
  // mismatch and the output shows both the surplus and the first line that differs.
  EXPECT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size() && i < patterns.size(); i++)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
        << "line " << i << ": \"" << lines[i] << "\" !~ " << patterns[i];
}

// The patterns are regular expressions, so the parentheses are escaped. A tail such as " (111)"
// matches, whatever the number, because error numbers differ between systems.
const std::string kErrno = " \\(-?[0-9]+\\)";
const std::string kRecvFailed =
    "lumatuner_control_recv_sock: recv failed" + kErrno;
// When the peer has gone, either the send or the following receive can be the first to notice,
// depending on when the close or reset arrives. Tests of a dropped connection accept both texts.
const std::string kSendOrRecvFailed =
    "lumatuner_control_(send_sock: send|recv_sock: recv) failed" + kErrno;

// Sentinel for the out parameters. Tests compare the pointer, not the text, so EXPECT_EQ(value_,
// kUnset) proves that the call left the parameter alone, which a null start value could not tell
// apart from a null written by the call. It is a writable array because the parameters are char
// pointers.
char kUnset[] = "unset";

// Uses the steady clock, so an adjustment of the system time during a long wait cannot upset the
// bounds.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Gives each test its own emulator, log and session. The session is destroyed in TearDown, before
// the members box_ and log_ go away, so it does not outlive the log file it writes to.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.start());
    cs_ = lumatuner_control_create(DEVICE_ID_ANY, box_.ip());
    ASSERT_NE(cs_, nullptr);
    lumatuner_control_set_debug(cs_, log_.get());
  }
  void TearDown() override { lumatuner_control_destroy(cs_); }

  // Puts both out parameters back to the sentinel before the call, so nothing left from an earlier
  // get can satisfy a check. The result is 1 for a value, 0 for an error text from the box and -1
  // for a failed exchange.
  int get(const char *name) {
    value_ = kUnset;
    error_ = kUnset;
    return lumatuner_control_get(cs_, name, &value_, &error_);
  }
  // Same reset and same results as get(). On success value_ holds the value that came back in the
  // reply, so a test that must know what the box stored has to ask the box itself.
  int set(const char *name, const char *value) {
    value_ = kUnset;
    error_ = kUnset;
    return lumatuner_control_set(cs_, name, value, &value_, &error_);
  }
  // The counts come from the emulator's side, so they show what reached the box and not what the
  // session believes it sent.
  uint32_t connections() { return box_.control().connections(); }
  uint32_t requests() { return box_.control().requests(); }

  lumabox::Box box_;
  LogFile log_;
  lumatuner_control_t *cs_ = nullptr;
  char *value_ = kUnset;
  char *error_ = kUnset;
};

TEST_F(ControlTest, GetReturnsTheValue) {
  ASSERT_EQ(get("/sys/model"), 1);
  EXPECT_STREQ(value_, "lumatuner_atsc");
  EXPECT_EQ(error_, nullptr);
  EXPECT_EQ(connections(), 1u);
  EXPECT_EQ(requests(), 1u);
  expect_log(log_.lines(), {});
}

TEST_F(ControlTest, GetOfAnUnknownNameGivesTheBoxErrorText) {
  ASSERT_EQ(get("/tuner9/channel"), 0);
  EXPECT_EQ(value_, nullptr);
  EXPECT_STREQ(error_, lumabox::kUnknownVariable);
}

TEST_F(ControlTest, SetStoresTheValueAtTheBox) {
  ASSERT_EQ(set("/tuner1/channel", "auto:57000000"), 1);
  EXPECT_STREQ(value_, "auto:57000000");
  EXPECT_EQ(error_, nullptr);
  // The echo in the reply does not prove that the value was stored, so the box's own table is read
  // as well.
  std::string held;
  ASSERT_TRUE(box_.variables().lookup("/tuner1/channel", &held));
  EXPECT_EQ(held, "auto:57000000");
}

TEST_F(ControlTest, SetOfAReadOnlyNameIsRefused) {
  ASSERT_EQ(set("/tuner0/status", "ch=none"), 0);
  EXPECT_EQ(value_, nullptr);
  EXPECT_STREQ(error_, lumabox::kReadOnlyVariable);
  // A refusal must also leave the old value in place, hence the look at the table after the error
  // text.
  std::string held;
  ASSERT_TRUE(box_.variables().lookup("/tuner0/status", &held));
  EXPECT_EQ(held, "ch=none lock=none ss=0 snq=0 seq=0 bps=0 pps=0");
}

TEST_F(ControlTest, OutParametersMayBeNull) {
  // With both pointers null the result alone still separates success (1) from an error reported by
  // the box (0).
  EXPECT_EQ(lumatuner_control_get(cs_, "/sys/version", nullptr, nullptr), 1);
  EXPECT_EQ(lumatuner_control_get(cs_, "/nope", nullptr, nullptr), 0);
  EXPECT_EQ(lumatuner_control_set(cs_, "/ir/target", "x", nullptr, nullptr), 1);
}

TEST_F(ControlTest, ValuesSetAtTheBoxComeBackAndTheConnectionIsKept) {
  const char *status = "ch=8vsb:57000000 lock=8vsb ss=90 snq=80 seq=100";
  box_.variables().put("/tuner0/status", status);
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(get("/tuner0/status"), 1);
    EXPECT_STREQ(value_, status);
  }
  // Five requests over one connection: the session keeps its socket between calls and does not
  // connect anew for each.
  EXPECT_EQ(connections(), 1u);
  EXPECT_EQ(requests(), 5u);
}

TEST_F(ControlTest, EmptyValueRoundTrips) {
  ASSERT_EQ(set("/lineup/location", ""), 1);
  // An empty value is a success with a pointer to an empty string, distinct from the null pointer
  // that comes with an error.
  EXPECT_STREQ(value_, "");
}

TEST_F(ControlTest, ValueWithoutNulIsTerminatedInPlace) {
  box_.control_faults().value_without_nul = true;
  ASSERT_EQ(get("/sys/version"), 1);
  EXPECT_STREQ(value_, "20250115");
  // One request shows that the absent NUL was not taken for a spoiled reply, which would have cost
  // a retry.
  EXPECT_EQ(requests(), 1u);
}

TEST_F(ControlTest, ReplySplitIntoSingleBytesIsAssembled) {
  // The receiver has to keep reading until the frame is complete. A reader that took the first
  // partial read for the whole reply would fail here and leave a log line.
  box_.control_faults().split_bytes = true;
  ASSERT_EQ(get("/tuner1/filter"), 1);
  EXPECT_STREQ(value_, "0x0000-0x1fff");
  EXPECT_EQ(connections(), 1u);
  expect_log(log_.lines(), {});
}

TEST_F(ControlTest, LateReplyWithinTheTimeOutIsTaken) {
  // 400 ms is well inside the 5000 ms reply time-out, so neither a retry nor a log line may
  // result.
  box_.control_faults().delay_ms = 400;
  ASSERT_EQ(get("/sys/model"), 1);
  EXPECT_STREQ(value_, "lumatuner_atsc");
  EXPECT_EQ(connections(), 1u);
  expect_log(log_.lines(), {});
}

// A reply fault, how many replies it spoils, and what the session must
// make of it.
struct FaultCase {
  // Also becomes the last part of the test's name, so it may hold only letters, digits and
  // underscores and must be unique in the list.
  const char *name;
  std::function<void(lumabox::ControlFaults &)> arm;
  // 1 spoils just the first reply, so the retry gets a good one; -1 spoils every reply.
  int faulty_replies;
  int result;
  // 1 means no retry took place; 2 means the second attempt was made on a fresh connection.
  uint32_t connections;
  uint32_t requests;
  // Patterns for the complete log, in order. An empty list demands that nothing was logged.
  std::vector<std::string> log;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it a failing case would be
// shown as a dump of the struct's bytes.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class ReplyFault : public ControlTest,
                   public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ReplyFault, ResultRetryAndLog) {
  const FaultCase &c = GetParam();
  c.arm(box_.control_faults());
  // arm() chooses the kind of fault and this sets how long it lasts. Both must be in place before
  // the get below, which is the first request to the box.
  box_.control_faults().faulty_replies = c.faulty_replies;
  int r = get("/sys/model");
  EXPECT_EQ(r, c.result);
  if (r == 1) {
    EXPECT_STREQ(value_, "lumatuner_atsc");
    EXPECT_EQ(error_, nullptr);
  } else {
    // On -1 both out parameters keep the sentinel, even for a reply that arrived intact but held
    // neither a value nor an error.
    EXPECT_EQ(value_, kUnset);
    EXPECT_EQ(error_, kUnset);
  }
  EXPECT_EQ(connections(), c.connections);
  EXPECT_EQ(requests(), c.requests);
  expect_log(log_.lines(), c.log);
}

const std::string kUnexpected =
    "lumatuner_control_send_recv: unexpected frame type";
const std::string kFrameError = "lumatuner_control_recv_sock: frame error";
const std::string kFailed = "lumatuner_control_send_recv: failed";

// The numbers in each case are faulty replies, result, connections and requests. With bad_crc_once
// the first reply is dropped with one frame error line, then the second connection brings a good
// one: 1, 1, 2, 2. With bad_crc_always both attempts log the error and a closing "failed" line
// follows: -1, -1, 2, 2. A third attempt would show up as a count of 3.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReplyFault,
    ::testing::Values(FaultCase{"wrong_type_once",
                                [](auto &f) { f.wrong_type = true; },
                                1,
                                1,
                                2,
                                2,
                                {kUnexpected}},
                      FaultCase{"wrong_type_always",
                                [](auto &f) { f.wrong_type = true; },
                                -1,
                                -1,
                                2,
                                2,
                                {kUnexpected, kUnexpected, kFailed}},
                      FaultCase{"bad_crc_once",
                                [](auto &f) { f.bad_crc = true; },
                                1,
                                1,
                                2,
                                2,
                                {kFrameError}},
                      FaultCase{"bad_crc_always",
                                [](auto &f) { f.bad_crc = true; },
                                -1,
                                -1,
                                2,
                                2,
                                {kFrameError, kFrameError, kFailed}},
                      FaultCase{"oversized_once",
                                [](auto &f) { f.oversized = true; },
                                1,
                                1,
                                2,
                                2,
                                {kRecvFailed}},
                      FaultCase{"oversized_always",
                                [](auto &f) { f.oversized = true; },
                                -1,
                                -1,
                                2,
                                2,
                                {kRecvFailed, kRecvFailed, kFailed}},
                      // A reply without either item is an answer, not a failed
                      // exchange: no retry.
                      FaultCase{
                          "no_tags",
                          [](auto &f) { f.no_tags = true; },
                          -1,
                          -1,
                          1,
                          1,
                          {"lumatuner_control_get_set: missing response tags"}},
                      FaultCase{"split_and_late",
                                [](auto &f) {
                                  // Two faults armed together. Neither spoils the content, so
                                  // although every reply is affected the get succeeds at the first
                                  // attempt with an empty log.
                                  f.split_bytes = true;
                                  f.delay_ms = 100;
                                },
                                -1,
                                1,
                                1,
                                1,
                                {}}),
    [](const ::testing::TestParamInfo<FaultCase> &i) { return i.param.name; });

// The one case that waits out the reply time-out, twice.
TEST_F(ControlTest, SilentBoxTimesOutTwice) {
  box_.control_faults().no_reply = true;
  EXPECT_EQ(get("/sys/model"), -1);
  EXPECT_EQ(value_, kUnset);
  EXPECT_EQ(error_, kUnset);
  // The retry does not wait again on the silent connection but opens a second one and sends the
  // request once more.
  EXPECT_EQ(connections(), 2u);
  EXPECT_EQ(requests(), 2u);
  expect_log(log_.lines(), {"lumatuner_control_recv_sock: timeout",
                            "lumatuner_control_recv_sock: timeout", kFailed});
}

// Both waits keep their 5000 ms while a host's timer interrupts them every
// 100 ms.
TEST_F(ControlTest, SilentBoxUnderASignalTimerTimesOutOnTime) {
  box_.control_faults().no_reply = true;
  // Declared before the timer and so destroyed after it, which keeps it in place for as long as
  // signals are being sent.
  lttest::Watchdog watchdog("a get to a silent box under a signal timer", 90);
  lttest::SignalTimer timer(100);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/sys/model"), -1);
  double s = seconds_since(start);
  // Two waits of 5000 ms make about 10 s. Less than 9.5 s would mean that a signal cut a wait
  // short; more than 14 s would mean that the wait began afresh after interruptions instead of
  // going on with the time left.
  EXPECT_GE(s, 9.5);
  EXPECT_LT(s, 14.0);
  EXPECT_EQ(requests(), 2u);
  // At one signal per 100 ms about 100 are due in 10 s. Half of that is enough to prove that the
  // waits really were interrupted, with room for a slow machine.
  EXPECT_GE(timer.delivered(), 50);
  expect_log(log_.lines(), {"lumatuner_control_recv_sock: timeout",
                            "lumatuner_control_recv_sock: timeout", kFailed});
}

// A listener whose accept queue is full drops every new SYN, as a box that
// is gone from the network: the connect waits out its 5000 ms once.
TEST_F(ControlTest, ConnectToADroppingBoxUnderASignalTimerTimesOutOnTime) {
  // The emulator has to give up its listener first, because the test binds its own socket to the
  // same address and port.
  ASSERT_TRUE(box_.control().set_refuse(lumabox::RefuseMode::kCloseListener));
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  int one = 1;
  // Lets the bind succeed even if earlier connections on this port still linger in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // box_.ip() is in host byte order, as the session API takes it, so it is converted for the
  // socket address.
  a.sin_addr.s_addr = htonl(box_.ip());
  a.sin_port = htons(65001);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  // Nothing ever calls accept on this socket. With a backlog of 0 Linux still queues one finished
  // connection, so the queue is full once the first filler is in.
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; i++) {
    // Non-blocking, because the fillers that find the queue full would otherwise hang in connect.
    // The result of connect is ignored: for these sockets "in progress" is the expected answer.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    fillers.push_back(c);
  }
  // Gives the fillers time to take up the queue. If the session's SYN came first, its connect
  // would succeed and the test would measure a reply time-out instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  lttest::Watchdog watchdog("a connect to a dropping box under a timer", 90);
  auto start = std::chrono::steady_clock::now();
  {
    // The inner scope ends the signals right after the get, so the clean-up below runs without
    // interruptions.
    lttest::SignalTimer timer(100);
    EXPECT_EQ(get("/sys/model"), -1);
    EXPECT_GE(timer.delivered(), 30);
  }
  double s = seconds_since(start);
  // One wait of 5000 ms. A second connect attempt would bring the total to about 10 s and break
  // the upper bound, so the range also proves that a failed connect is not retried.
  EXPECT_GE(s, 4.5);
  EXPECT_LT(s, 9.0);
  EXPECT_EQ(value_, kUnset);
  expect_log(log_.lines(),
             {"lumatuner_control_connect_sock: failed to connect" + kErrno,
              "lumatuner_control_send_recv: connect failed"});
  for (int c : fillers) close(c);
  close(listener);
}

TEST_F(ControlTest, BoxClosingAfterEachReplyCostsOneRetry) {
  box_.control_faults().close_after_reply = true;
  ASSERT_EQ(get("/sys/model"), 1);
  ASSERT_EQ(get("/sys/version"), 1);
  EXPECT_STREQ(value_, "20250115");
  // The second get goes out on the connection the box has already closed, fails, and is repeated
  // on a new one. The lost attempt never counts at the box, hence two connections and two requests
  // for two gets.
  EXPECT_EQ(connections(), 2u);
  EXPECT_EQ(requests(), 2u);
  // No closing "failed" line, since that is written only when the retry fails too.
  expect_log(log_.lines(), {kSendOrRecvFailed});
}

TEST_F(ControlTest, BoxDroppingTheConnectionBetweenRequests) {
  ASSERT_EQ(get("/sys/model"), 1);
  // Unlike the case above, the box cuts an idle connection from outside any exchange. The session
  // learns of it only when it next uses the socket.
  box_.control().drop_connections();
  ASSERT_EQ(get("/sys/version"), 1);
  EXPECT_STREQ(value_, "20250115");
  EXPECT_EQ(connections(), 2u);
  expect_log(log_.lines(), {kSendOrRecvFailed});
}

TEST_F(ControlTest, RefusedConnectionEndsAtOnceAndLaterOnesWork) {
  ASSERT_TRUE(box_.control().set_refuse(lumabox::RefuseMode::kCloseListener));
  EXPECT_EQ(get("/sys/model"), -1);
  EXPECT_EQ(value_, kUnset);
  EXPECT_EQ(connections(), 0u);
  ASSERT_TRUE(box_.control().set_refuse(lumabox::RefuseMode::kNone));
  EXPECT_EQ(get("/sys/model"), 1);
  // Just one pair of lines: the refused get stops at its first connect, and the later get logs
  // nothing.
  expect_log(log_.lines(),
             {"lumatuner_control_connect_sock: failed to connect" + kErrno,
              "lumatuner_control_send_recv: connect failed"});
}

TEST_F(ControlTest, ConnectionResetAtAcceptFailsBothAttempts) {
  ASSERT_TRUE(box_.control().set_refuse(lumabox::RefuseMode::kResetAtAccept));
  EXPECT_EQ(get("/sys/model"), -1);
  // Here the connect itself succeeds and the reset hits the exchange, so the session does retry.
  // That is why there are two connections, while a refused connect gives up after one attempt.
  EXPECT_EQ(connections(), 2u);
  EXPECT_EQ(requests(), 0u);
  expect_log(log_.lines(), {kSendOrRecvFailed, kSendOrRecvFailed, kFailed});
}

TEST_F(ControlTest, ActualIdentifierAndAddressComeFromDiscovery) {
  EXPECT_EQ(lumatuner_control_get_device_id_requested(cs_), DEVICE_ID_ANY);
  EXPECT_EQ(lumatuner_control_get_device_ip_requested(cs_), box_.ip());
  EXPECT_EQ(cs_->device_id, 0u);  // nothing asked yet
  EXPECT_EQ(box_.discovery().requests(), 0u);
  EXPECT_EQ(lumatuner_control_get_device_id(cs_), box_.device_id());
  // Discovery may send more than one request for a single search, so the count is kept for
  // comparison instead of being fixed at 1.
  uint32_t searches = box_.discovery().requests();
  EXPECT_GE(searches, 1u);
  EXPECT_EQ(lumatuner_control_get_device_ip(cs_), box_.ip());
  uint32_t local = lumatuner_control_get_local_addr(cs_);
  // The address is in host byte order, so the top byte is the first octet; 127 is the loopback
  // network on which the emulator runs.
  EXPECT_EQ(local >> 24, 127u);
  // All on the one connection, which the next request still uses.
  ASSERT_EQ(get("/sys/model"), 1);
  EXPECT_EQ(connections(), 1u);
  // The count has not moved, so the address getter and the get used what the first search found.
  EXPECT_EQ(box_.discovery().requests(), searches);
  expect_log(log_.lines(), {});
}

TEST_F(ControlTest, IdentifierAndAddressTogether) {
  lumatuner_control_set_device(cs_, box_.device_id(), box_.ip());
  ASSERT_EQ(get("/sys/model"), 1);
  EXPECT_EQ(lumatuner_control_get_device_id(cs_), box_.device_id());
}

TEST_F(ControlTest, WrongIdentifierAtTheAddressIsNotFound) {
  // Flipping one bit guarantees an identifier that differs from the box's own. The search at the
  // right address then finds no match, and no control connection is opened.
  lumatuner_control_set_device(cs_, box_.device_id() ^ 0x100, box_.ip());
  EXPECT_EQ(get("/sys/model"), -1);
  EXPECT_EQ(connections(), 0u);
  expect_log(log_.lines(), {"lumatuner_control_connect_sock: device not found",
                            "lumatuner_control_send_recv: connect failed"});
}

TEST_F(ControlTest, SetDeviceClosesTheConnectionAndForgetsTheBox) {
  ASSERT_EQ(get("/sys/model"), 1);
  lumatuner_control_set_device(cs_, DEVICE_ID_ANY, box_.ip());
  // These fields are read directly because the getters for the actual identifier and address would
  // connect again and fill them in.
  EXPECT_EQ(cs_->sock, lumatuner::os::kInvalidSocket);
  EXPECT_EQ(cs_->device_id, 0u);
  EXPECT_EQ(cs_->device_ip, 0u);
  ASSERT_EQ(get("/sys/model"), 1);
  EXPECT_EQ(connections(), 2u);
  // Closing the socket through set_device is deliberate and not a fault, so it leaves no log line.
  expect_log(log_.lines(), {});
}

// Operations of a session that names no box, and their log lines.
struct NoDeviceCase {
  const char *name;
  // int64_t holds both kinds of result unchanged: -1 from the int calls and the full range of the
  // uint32_t getters, where 0 stands for failure.
  std::function<int64_t(lumatuner_control_t *)> call;
  int64_t result;
  // The second log line, written by the operation itself after the connect has logged that no
  // device is specified.
  const char *own_line;
};

void PrintTo(const NoDeviceCase &c, std::ostream *os) { *os << c.name; }

class NoDevice : public ::testing::TestWithParam<NoDeviceCase> {};

TEST_P(NoDevice, FailsWithoutTraffic) {
  const NoDeviceCase &c = GetParam();
  LogFile log;
  // Zero for both identifier and address leaves nothing to search for or connect to. Creating such
  // a session is allowed; only its use fails.
  lumatuner_control_t *cs = lumatuner_control_create(0, 0);
  ASSERT_NE(cs, nullptr);
  lumatuner_control_set_debug(cs, log.get());
  EXPECT_EQ(c.call(cs), c.result);
  lumatuner_control_destroy(cs);
  expect_log(
      log.lines(),
      {"lumatuner_control_connect_sock: no device specified", c.own_line});
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NoDevice,
    ::testing::Values(
        NoDeviceCase{"get",
                     [](lumatuner_control_t *cs) -> int64_t {
                       char *v = kUnset;
                       int r =
                           lumatuner_control_get(cs, "/sys/model", &v, nullptr);
                       // The case can return just one number, so 99, which no get returns, reports
                       // that the out parameter was touched.
                       return v == kUnset ? r : 99;
                     },
                     -1, "lumatuner_control_send_recv: connect failed"},
        NoDeviceCase{"set",
                     [](lumatuner_control_t *cs) -> int64_t {
                       return lumatuner_control_set(cs, "/ir/target", "none",
                                                    nullptr, nullptr);
                     },
                     -1, "lumatuner_control_send_recv: connect failed"},
        NoDeviceCase{"device_id",
                     [](lumatuner_control_t *cs) -> int64_t {
                       return lumatuner_control_get_device_id(cs);
                     },
                     0, "lumatuner_control_get_device_id: connect failed"},
        NoDeviceCase{"device_ip",
                     [](lumatuner_control_t *cs) -> int64_t {
                       return lumatuner_control_get_device_ip(cs);
                     },
                     0, "lumatuner_control_get_device_ip: connect failed"},
        NoDeviceCase{"local_addr",
                     [](lumatuner_control_t *cs) -> int64_t {
                       return lumatuner_control_get_local_addr(cs);
                     },
                     0, "lumatuner_control_get_local_addr: connect failed"},
        NoDeviceCase{"upgrade",
                     [](lumatuner_control_t *cs) -> int64_t {
                       FILE *f = tmpfile();
                       std::fputs("image", f);
                       // Writing left the position at the end of the file. Without the rewind the
                       // upgrade would read no data at all.
                       std::rewind(f);
                       int r = lumatuner_control_upgrade(cs, f);
                       std::fclose(f);
                       return r;
                     },
                     -1, "lumatuner_control_send_recv: connect failed"}),
    [](const ::testing::TestParamInfo<NoDeviceCase> &i) {
      return i.param.name;
    });

TEST(ControlRequested, GettersCauseNoTraffic) {
  lumatuner_control_t *cs = lumatuner_control_create(0x12345678, 0x0A000001);
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(lumatuner_control_get_device_id_requested(cs), 0x12345678u);
  EXPECT_EQ(lumatuner_control_get_device_ip_requested(cs), 0x0A000001u);
  // Neither creating a session nor naming another device opens a socket; that is left to the first
  // operation that needs the box.
  EXPECT_EQ(cs->sock, lumatuner::os::kInvalidSocket);
  lumatuner_control_set_device(cs, 0, 0x0A000002);
  EXPECT_EQ(lumatuner_control_get_device_id_requested(cs), 0u);
  EXPECT_EQ(lumatuner_control_get_device_ip_requested(cs), 0x0A000002u);
  lumatuner_control_destroy(cs);
}

// Identifier only: discovery broadcasts, which needs a network of the
// test's own (the box then listens on every address).
TEST(ControlBroadcast, IdentifierOnlyFindsTheBox) {
  LT_REQUIRE_ISOLATED_NET();
  lumabox::BoxConfig cfg;
  cfg.listen_any = true;
  lumabox::Box box(cfg);
  ASSERT_TRUE(box.start());
  // An address of 0 leaves the identifier as the only way to the box, so the search has to supply
  // the address before the get can connect.
  lumatuner_control_t *cs = lumatuner_control_create(box.device_id(), 0);
  char *value = nullptr;
  EXPECT_EQ(lumatuner_control_get(cs, "/sys/model", &value, nullptr), 1);
  EXPECT_STREQ(value, "lumatuner_atsc");
  EXPECT_EQ(lumatuner_control_get_device_id(cs), box.device_id());
  // The box listens on every address here, so the test can only require that some address was
  // found, not which.
  EXPECT_NE(lumatuner_control_get_device_ip(cs), 0u);
  lumatuner_control_destroy(cs);
}

// A get request for name built by hand in a host's own buffer.
void build_get(lumatuner_pkt_t *pkt, const char *name) {
  lumatuner_pkt_reset(pkt);
  // The NUL is sent as part of the item: "/sys/version" has 12 characters and gives a length of
  // 13. The frame type is not written here but handed to the send call.
  uint32_t n = static_cast<uint32_t>(std::strlen(name) + 1);
  lumatuner_pkt_write_u8(pkt, TAG_VAR_NAME);
  lumatuner_pkt_write_var_length(pkt, n);
  lumatuner_pkt_write_mem(pkt, name, n);
}

TEST_F(ControlTest, SendRecvWithAReceiveBufferLeavesEarlierTextsValid) {
  ASSERT_EQ(get("/sys/model"), 1);
  // Points at text held for the session. It is read again after the next exchange, which must not
  // overwrite it.
  char *model = value_;
  // Copies of both session buffers, compared byte for byte afterwards. They show that an exchange
  // with the caller's own packets uses neither.
  std::vector<uint8_t> tx_before(cs_->tx_pkt.storage,
                                 cs_->tx_pkt.storage + PKT_STORAGE_SIZE);
  std::vector<uint8_t> rx_before(cs_->rx_pkt.storage,
                                 cs_->rx_pkt.storage + PKT_STORAGE_SIZE);

  lumatuner_pkt_t tx, rx;
  build_get(&tx, "/sys/version");
  ASSERT_EQ(lumatuner_control_send_recv(cs_, &tx, &rx, FRAME_GETSET_REQUEST),
            1);
  // The received packet is handed over with its read position at the first item, so the caller can
  // parse without rewinding.
  EXPECT_EQ(rx.pos, rx.start);
  uint8_t tag = 0;
  uint32_t len = 0;
  ASSERT_NE(lumatuner_pkt_read_tlv(&rx, &tag, &len), nullptr);
  EXPECT_EQ(tag, TAG_VAR_VALUE);
  // After the read the position is at the item's data. The length counts the NUL, so 8 digits give
  // 9, and the expected string is built with an explicit length to include that NUL.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rx.pos), len),
            std::string("20250115", 9));

  EXPECT_STREQ(model, "lumatuner_atsc");
  EXPECT_TRUE(
      std::equal(tx_before.begin(), tx_before.end(), cs_->tx_pkt.storage));
  EXPECT_TRUE(
      std::equal(rx_before.begin(), rx_before.end(), cs_->rx_pkt.storage));
  EXPECT_EQ(connections(), 1u);
}

TEST_F(ControlTest, SendRecvWithoutAReceiveBufferOnlySends) {
  lumatuner_pkt_t tx, rx;
  const uint8_t piece[5] = {'L', 'T', 'F', 'W', 0};
  lumatuner_pkt_reset(&tx);
  // An upgrade request starts with a 32-bit offset, followed by the bytes that belong there. This
  // is the first piece, at offset 0.
  lumatuner_pkt_write_u32(&tx, 0);
  lumatuner_pkt_write_mem(&tx, piece, sizeof(piece));
  ASSERT_EQ(
      lumatuner_control_send_recv(cs_, &tx, nullptr, FRAME_UPGRADE_REQUEST), 1);

  // The box answers only the end marker, on the same connection.
  lumatuner_pkt_reset(&tx);
  // The end marker stands in the place of an offset and carries no data.
  lumatuner_pkt_write_u32(&tx, UPGRADE_END_OFFSET);
  ASSERT_EQ(lumatuner_control_send_recv(cs_, &tx, &rx, FRAME_UPGRADE_REQUEST),
            1);
  uint8_t tag = 0;
  uint32_t len = 0;
  ASSERT_NE(lumatuner_pkt_read_tlv(&rx, &tag, &len), nullptr);
  EXPECT_EQ(tag, TAG_ERROR);  // five bytes are no image

  // Both messages travelled on one connection and are handled in order, so once the end marker has
  // been answered the earlier piece is known to have arrived and these reads need no wait.
  auto pieces = box_.upgrade().last_pieces();
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].offset, 0u);
  EXPECT_EQ(pieces[0].size, 5u);
  EXPECT_EQ(box_.upgrade().last_image(),
            std::vector<uint8_t>(piece, piece + sizeof(piece)));
  EXPECT_EQ(connections(), 1u);
  EXPECT_EQ(requests(), 2u);
  // The one-way send must not have left a stray reply in the stream, or this get would read it in
  // place of its own.
  ASSERT_EQ(get("/sys/model"), 1);
}

TEST_F(ControlTest, SendRecvOfAnOverflowedBufferSendsNothing) {
  lumatuner_pkt_t tx, rx;
  lumatuner_pkt_reset(&tx);
  std::vector<uint8_t> big(PKT_STORAGE_SIZE, 'x');
  lumatuner_pkt_write_mem(&tx, big.data(), static_cast<uint32_t>(big.size()));
  // The data alone is as large as the whole storage, so it cannot fit and the packet is marked.
  // The send checks the mark before connecting, hence no connection at all.
  ASSERT_TRUE(tx.overflow);
  EXPECT_EQ(lumatuner_control_send_recv(cs_, &tx, &rx, FRAME_GETSET_REQUEST),
            -1);
  EXPECT_EQ(connections(), 0u);
  expect_log(log_.lines(), {"lumatuner_control_send_recv: request too long"});
}

// Requests that must not leave the host, and the longest that may.
struct LengthCase {
  const char *name;
  // Counts the leading slash but not the NUL. As an item, 2042 takes 2042 + 1 + 3 = 2046 bytes and
  // just fits; 2043 gives 2047 and is refused.
  size_t name_length;
  // With a name of 1000 the name item takes 1004 bytes, which leaves 1042 for the value item. A
  // value of 1038 needs 1038 + 1 + 3 = 1042 and fits; 1039 does not.
  long value_length;  // -1: a get
  int result;
  const char *log;  // null: nothing logged
};

void PrintTo(const LengthCase &c, std::ostream *os) { *os << c.name; }

class RequestLength : public ControlTest,
                      public ::testing::WithParamInterface<LengthCase> {};

TEST_P(RequestLength, TooLongIsNeverSent) {
  const LengthCase &c = GetParam();
  std::string name = "/" + std::string(c.name_length - 1, 'n');
  // The -1 that marks a get must not reach the conversion to size_t, where it would become an
  // enormous length.
  std::string value(
      c.value_length < 0 ? 0 : static_cast<size_t>(c.value_length), 'v');
  // A set needs a name the box knows, or the fitting case would give 0 and not 1. For a get the
  // name stays unknown, which is why longest_name expects 0: an error text from the box proves
  // that the request got there.
  if (c.value_length >= 0) box_.variables().put(name, "");
  int r =
      c.value_length < 0 ? get(name.c_str()) : set(name.c_str(), value.c_str());
  EXPECT_EQ(r, c.result);
  if (c.result < 0) {
    EXPECT_EQ(value_, kUnset);
    // The length is checked before connecting, so a request that is too long does not even open a
    // connection.
    EXPECT_EQ(connections(), 0u);
    EXPECT_EQ(requests(), 0u);
  } else {
    EXPECT_EQ(requests(), 1u);
  }
  if (c.log)
    expect_log(log_.lines(), {c.log});
  else
    expect_log(log_.lines(), {});
  // The session is still usable.
  EXPECT_EQ(get("/sys/model"), 1);
}

// Logged when the items together exceed the payload. A single item too long for its length field
// is caught earlier with its own message: a value of 32767 and its NUL make 32768, one more than
// that field can express.
const char *const kTooLong = "lumatuner_control_send_recv: request too long";

// A request payload holds 2046 bytes; an item of over 127 bytes spends
// 3 on its tag and length, and the NUL counts.
INSTANTIATE_TEST_SUITE_P(
    Lengths, RequestLength,
    ::testing::Values(
        LengthCase{"longest_name", 2042, -1, 0, nullptr},
        LengthCase{"name_one_over", 2043, -1, -1, kTooLong},
        LengthCase{"name_and_value_fit", 1000, 1038, 1, nullptr},
        LengthCase{"name_and_value_one_over", 1000, 1039, -1, kTooLong},
        LengthCase{"value_alone_too_long", 10, 2100, -1, kTooLong},
        LengthCase{"name_beyond_item_limit", 40000, -1, -1,
                   "lumatuner_control_get_set: name too long"},
        LengthCase{"value_beyond_item_limit", 10, 40000, -1,
                   "lumatuner_control_get_set: value too long"},
        LengthCase{"value_one_over_item_limit", 10, 32767, -1,
                   "lumatuner_control_get_set: value too long"}),
    [](const ::testing::TestParamInfo<LengthCase> &i) { return i.param.name; });

}  // namespace
