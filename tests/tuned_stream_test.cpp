// The tuned-stream module against an emulated box in this process, over
// real sockets: what getting a tuner ready answers, what is put back on
// the way out (read from the sets that reach the box), the gate, and how
// the pump ends and how often it wakes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumabox/box.h"
#include "lumabox/rf_env.h"
#include "lumabox/variable_store.h"
#include "lumatuner.h"
#include "stream_pump.h"
#include "tune_request.h"
#include "tuned_stream.h"

namespace {

using lt::PumpEnd;
using lt::TunedStream;
using lt::TuneOutcome;
using Release = TunedStream::Release;
using Failed = TuneOutcome::Failed;

// The plan channel and this value must agree: a case below tunes "us-bcast:2" and expects this
// frequency back.
constexpr uint32_t kLocks = 57000000;       // us-bcast:2
constexpr uint32_t kUnusable = 63000000;    // us-bcast:3
constexpr uint32_t kNeverLocks = 69000000;  // us-bcast:4

std::string auto_channel(uint32_t hz) { return "auto:" + std::to_string(hz); }

// An empty channel asks for no tuning and an empty program for no filter, so ask("") leads to no
// set at all, and ask(on) to a channel set alone.
lt::TuneRequest ask(const std::string &channel, bool keep_if_on = false,
                    const std::string &program = "") {
  lt::TuneRequest request;
  request.channel = channel;
  request.keep_if_on = keep_if_on;
  request.program = program;
  return request;
}

// Every timing 0, so that a lock comes at the first status read.
lumabox::RfEnvironment world() {
  lumabox::RfEnvironment rf;
  rf.add_channel(kLocks, "8vsb", 85, 75)
      .program(1, "2.1", "ONE")
      .program(2, "2.2", "TWO");
  // This multiplex locks but is marked unusable, which make_ready is expected to answer with
  // no_lock, the same as for kNeverLocks, which has no lock at all.
  rf.add_channel(kUnusable, "8vsb", 40, 20).unusable = true;
  rf.add_channel(kNeverLocks, "8vsb", 30, 10).locks = false;
  return rf;
}

// The box's variables, with every set that reaches them written down as
// "name=value"; a target other than "none" is written "target=here",
// since its port is the receiver's.
class SetLog : public lumabox::VariableStore {
 public:
  // The inner store is borrowed, not owned: it belongs to the box, which has to outlive every use
  // of this log.
  explicit SetLog(lumabox::VariableStore *inner) : inner_(inner) {}

  bool get(const std::string &name, std::string *out) override {
    return inner_->get(name, out);
  }
  bool set(const std::string &name, const std::string &value,
           std::string *out) override {
    // The length is tested first because size() - 7 would wrap for a shorter name and substr would
    // throw. "/tuner0/target" has 14 characters, so the last 7 are compared with "/target".
    bool target = name.size() > 7 && name.substr(name.size() - 7) == "/target";
    {
      // The set is written down before the inner store judges it, so refused sets are in the log
      // too: "auto:x" is expected there. The lock ends with this block and is not held during the
      // inner set.
      std::lock_guard<std::mutex> lock(mu_);
      sets_.push_back(name + "=" +
                      (target && value != "none" ? "here" : value));
    }
    return inner_->set(name, value, out);
  }

  // Returns a copy made under the lock, so a caller compares a snapshot while further sets may
  // still come in.
  std::vector<std::string> sets() {
    std::lock_guard<std::mutex> lock(mu_);
    return sets_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    sets_.clear();
  }

 private:
  lumabox::VariableStore *const inner_;
  std::mutex mu_;
  std::vector<std::string> sets_;
};

class TunedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lumabox::BoxConfig config;
    config.rf = std::make_shared<lumabox::RfEnvironment>(world());
    box_ = std::make_unique<lumabox::Box>(config);
    ASSERT_TRUE(box_->start());
    // The log wraps the store the box has at this point, so it must be built before set_variables
    // puts the log in that store's place.
    log_ = std::make_shared<SetLog>(&box_->variables());
    box_->set_variables(log_);
  }

  // The caller owns the result, and destroying it puts the tuner back. Release::target clears the
  // target only after a start was tried; Release::whole_tuner clears target and channel even
  // without one.
  std::unique_ptr<TunedStream> hold(Release release, uint32_t tuner = 0) {
    return TunedStream::open(box_->device_id(), box_->ip(), tuner, nullptr,
                             release);
  }
  // Sets a tuner's variable as another host would, past the log.
  void put(uint32_t tuner, const std::string &leaf, const std::string &value) {
    std::string out;
    // A failed ASSERT leaves only this helper, not the test that called it; the test is marked
    // failed but runs on.
    ASSERT_TRUE(box_->tuner(tuner).set(leaf, value, &out)) << out;
  }
  std::string var(const std::string &name) {
    std::string value;
    box_->variables().get(name, &value);
    return value;
  }

  std::unique_ptr<lumabox::Box> box_;
  std::shared_ptr<SetLog> log_;
};

// What make_ready should answer.
struct Ready {
  Failed failed;
  // 1 when the box accepted, 0 when it refused or the gate was closed, negative when the box gave
  // no answer.
  int answer;
  const char *refusal;
  // 0 without a usable lock. A refused program still has the frequency, because the lock came
  // before the filter was tried.
  uint32_t frequency;
};

struct ReadyCase {
  const char *name;
  std::string already_on;  // the tuner's channel beforehand; "" for none
  lt::TuneRequest request;
  Ready want;
  // The exact sets in order, covering make_ready and the release after it.
  std::vector<std::string> sets;
};

// The last cases turn on keep_if_on. With the tuner already on the requested channel, the channel
// set is skipped but the program is still set, hence only "/tuner0/program=0"; with the tuner on
// another channel, the channel is set as usual.
std::vector<ReadyCase> ready_cases() {
  const std::string on = auto_channel(kLocks);
  const std::string never = auto_channel(kNeverLocks);
  const std::string unusable = auto_channel(kUnusable);
  const Ready ready{Failed::nothing, 1, "", kLocks};
  return {
      {"locks and filters",
       "",
       ask(on, false, "1"),
       ready,
       {"/tuner0/channel=" + on, "/tuner0/program=1"}},
      {"a plan's channel",
       "",
       ask("us-bcast:2"),
       ready,
       {"/tuner0/channel=us-bcast:2"}},
      {"a channel the box refuses",
       "",
       ask("auto:x"),
       {Failed::channel, 0, "ERROR: invalid channel", 0},
       {"/tuner0/channel=auto:x"}},
      {"no lock",
       "",
       ask(never),
       {Failed::no_lock, 1, "", 0},
       {"/tuner0/channel=" + never}},
      {"a lock the box marks unusable",
       "",
       ask(unusable),
       {Failed::no_lock, 1, "", 0},
       {"/tuner0/channel=" + unusable}},
      {"a program not on the multiplex",
       "",
       ask(on, false, "9"),
       {Failed::program, 0, "ERROR: program not found", kLocks},
       {"/tuner0/channel=" + on, "/tuner0/program=9"}},
      {"left untuned", "", ask(""), {Failed::untuned, 1, "", 0}, {}},
      {"left where it is", on, ask(""), ready, {}},
      {"kept on its channel",
       on,
       ask(on, true, "0"),
       ready,
       {"/tuner0/program=0"}},
      {"moved off another channel",
       unusable,
       ask(on, true),
       ready,
       {"/tuner0/channel=" + on}},
  };
}

TEST_F(TunedStreamTest, MakeReadyAnswersWhichStepFailed) {
  for (const ReadyCase &c : ready_cases()) {
    SCOPED_TRACE(c.name);
    // The cases share one box and tuner 0, and Release::target leaves the channel as it is, so
    // each case has to set its own starting point.
    put(0, "channel", c.already_on.empty() ? "none" : c.already_on);
    // Drops what the previous case sent; the put above bypasses the log.
    log_->clear();
    auto tuned = hold(Release::target);
    ASSERT_TRUE(tuned);
    TuneOutcome out = lt::make_ready(tuned.get(), c.request);
    EXPECT_EQ(out.failed, c.want.failed);
    EXPECT_EQ(out.answer, c.want.answer);
    EXPECT_EQ(out.refusal, c.want.refusal);
    EXPECT_EQ(out.frequency, c.want.frequency);
    // The status is read only once a channel was asked for and accepted. It is therefore read for
    // "kept on its channel", where no channel set is sent, but not when the request names no
    // channel.
    EXPECT_EQ(out.status_read,
              !c.request.channel.empty() && c.want.failed != Failed::channel);
    // Released before the log is compared, so that a set sent on the way out would show. None is
    // expected, as the stream was never started.
    tuned.reset();
    EXPECT_EQ(log_->sets(), c.sets);
  }
}

TEST_F(TunedStreamTest, NoAnswerFromTheBoxIsNotARefusal) {
  box_->stop();
  const lt::TuneRequest requests[] = {ask(auto_channel(kLocks)), ask("")};
  for (const lt::TuneRequest &request : requests) {
    SCOPED_TRACE(request.channel.empty() ? "left where it is" : "tuned");
    auto tuned = hold(Release::target);
    TuneOutcome out = lt::make_ready(tuned.get(), request);
    // The first exchange with the box is what fails: setting the channel if one is asked for,
    // otherwise reading the channel the tuner is on.
    EXPECT_EQ(out.failed, request.channel.empty() ? Failed::channel_unread
                                                  : Failed::channel);
    EXPECT_LT(out.answer, 0);
    EXPECT_LT(tuned->start(), 0);
    // The stop after a start tried has no answer either.
    EXPECT_LT(tuned->release(), 0);
  }
}

struct ReleaseCase {
  const char *name;
  Release release;
  bool start;
  bool leave;
  std::vector<std::string> sets_on_the_way_out;
  // nullptr means that any target but "none" will do, since the port in it differs from run to
  // run.
  const char *target_after;
  const char *channel_after;
};

TEST_F(TunedStreamTest, TheTunerIsPutBackOnEveryWayOut) {
  const std::string on = auto_channel(kLocks);
  const ReleaseCase cases[] = {
      {"the tool's, never started",
       Release::target,
       false,
       false,
       {},
       "none",
       on.c_str()},
      {"the tool's, started",
       Release::target,
       true,
       false,
       {"/tuner0/target=none"},
       "none",
       on.c_str()},
      {"the gateway's, never started",
       Release::whole_tuner,
       false,
       false,
       {"/tuner0/target=none", "/tuner0/channel=none"},
       "none",
       "none"},
      {"the gateway's, started",
       Release::whole_tuner,
       true,
       false,
       {"/tuner0/target=none", "/tuner0/channel=none"},
       "none",
       "none"},
      {"left to another",
       Release::whole_tuner,
       true,
       true,
       {},
       nullptr,
       on.c_str()},
  };
  for (const ReleaseCase &c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto tuned = hold(c.release);
      // Without keep_if_on the channel is set anew for each case, so it does not matter whether
      // the previous one cleared it.
      ASSERT_TRUE(lt::make_ready(tuned.get(), ask(on)).ready());
      if (c.start) {
        ASSERT_EQ(tuned->start(), 1);
        EXPECT_TRUE(box_->tuner(0).streaming());
      }
      if (c.leave) tuned->leave();
      // Cleared as the last step before the scope ends, so that the log holds only what the
      // destructor of tuned sends.
      log_->clear();
    }
    EXPECT_EQ(log_->sets(), c.sets_on_the_way_out);
    if (c.target_after)
      EXPECT_EQ(var("/tuner0/target"), c.target_after);
    else
      EXPECT_NE(var("/tuner0/target"), "none");
    EXPECT_EQ(var("/tuner0/channel"), c.channel_after);
    // A case that leaves the tuner streaming would otherwise hand its target on to the next case.
    put(0, "target", "none");
  }
}

// The second release answers 1 again but sends nothing, and neither does the destructor. The
// channel is set to "none" although this test never tuned one: whole_tuner does not depend on what
// was set before.
TEST_F(TunedStreamTest, ReleaseIsDoneOnce) {
  auto tuned = hold(Release::whole_tuner);
  ASSERT_EQ(tuned->start(), 1);
  EXPECT_EQ(tuned->release(), 1);
  EXPECT_EQ(tuned->release(), 1);
  tuned.reset();
  EXPECT_EQ(log_->sets(), (std::vector<std::string>{"/tuner0/target=here",
                                                    "/tuner0/target=none",
                                                    "/tuner0/channel=none"}));
}

TEST_F(TunedStreamTest, AClosedGateStopsEveryChange) {
  std::mutex mu;
  bool ours = true;
  auto tuned = hold(Release::target);
  bool held = true;
  tuned->set_gate({&mu, [&] {
                     // The gate asks with its lock held: another thread
                     // cannot take it.
                     std::thread([&] {
                       // The attempt needs a thread of its own, because try_lock on a std::mutex
                       // the calling thread already owns is undefined. If it succeeds, the gate
                       // was asked without its lock. The join makes the write to held visible
                       // before the answer is returned.
                       if (!mu.try_lock()) return;
                       held = false;
                       mu.unlock();
                     }).join();
                     return ours;
                   }});
  EXPECT_TRUE(lt::make_ready(tuned.get(), ask(auto_channel(kLocks))).ready());
  ours = false;
  // A closed gate answers 0 like a refusal by the box, but the request never gets there: the log
  // at the end has only the channel set from before the gate closed.
  TuneOutcome refused =
      lt::make_ready(tuned.get(), ask(auto_channel(kUnusable), false, "1"));
  EXPECT_EQ(refused.failed, Failed::channel);
  EXPECT_EQ(refused.answer, 0);
  EXPECT_EQ(tuned->filter_program("1", nullptr), 0);
  EXPECT_EQ(tuned->start(), 0);
  EXPECT_FALSE(box_->tuner(0).streaming());
  EXPECT_TRUE(held);
  // The refused start does not count as a start, so this release has no target to clear.
  tuned.reset();
  EXPECT_EQ(log_->sets(), (std::vector<std::string>{"/tuner0/channel=" +
                                                    auto_channel(kLocks)}));
}

TEST(TuneRequest, ChannelFrequencies) {
  // Text that names no single frequency gives 0: a number outside the plan, an unknown plan,
  // "none" and the empty string.
  const std::pair<const char *, uint32_t> cases[] = {
      {"auto:473000000", 473000000},
      {"us-bcast:2", 57000000},
      {"us-bcast:256", 0},
      {"no-such-plan:2", 0},
      {"none", 0},
      {"", 0},
  };
  for (const auto &[text, hz] : cases)
    EXPECT_EQ(lt::channel_frequency(text), hz) << text;
}

// A tuner of the box streaming the whole multiplex of kLocks.
class StreamPumpTest : public TunedStreamTest {
 protected:
  void SetUp() override {
    // The base has to run first, since hold needs its box.
    TunedStreamTest::SetUp();
    tuned_ = hold(Release::whole_tuner);
    ASSERT_TRUE(tuned_);
    ASSERT_TRUE(
        lt::make_ready(tuned_.get(), lt::whole_multiplex(kLocks)).ready());
    ASSERT_EQ(tuned_->start(), 1);
  }

  PumpEnd pump(const lt::PumpSettings &settings,
               const lt::BeforePass &before_pass,
               const lt::OnBlock &on_block = nullptr) {
    // Counts the bytes and lets the pump go on. A test that passes its own on_block replaces this,
    // and bytes_ then stays 0.
    lt::OnBlock count = [this](const uint8_t *, size_t size) {
      bytes_ += size;
      return true;
    };
    return lt::pump_stream(tuned_->device(), settings, before_pass,
                           on_block ? on_block : count);
  }

  // A member of the derived class, so it is destroyed before box_ in the base, and its release
  // still finds the box running.
  std::unique_ptr<TunedStream> tuned_;
  uint64_t bytes_ = 0;
};

using Seconds = std::chrono::duration<double>;

TEST_F(StreamPumpTest, EndsWhenTheTimeIsUp) {
  lt::PumpSettings settings;
  settings.run_for = Seconds(0.5);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(pump(settings, nullptr), PumpEnd::time_up);
  Seconds took = std::chrono::steady_clock::now() - began;
  // The lower bound is the rule under test; the upper one is wide, so that a slow machine passes
  // but a pump that overruns badly does not.
  EXPECT_GE(took.count(), 0.5);
  EXPECT_LT(took.count(), 10);
  EXPECT_GT(bytes_, 0u);
}

TEST_F(StreamPumpTest, EndsWhenTheCallerSaysSo) {
  struct Case {
    const char *name;
    bool stop_before_pass;  // else the block answers false
  };
  for (const Case &c : {Case{"before a pass", true}, Case{"a block", false}}) {
    SCOPED_TRACE(c.name);
    int blocks = 0;
    PumpEnd end = pump(
        {},
        [&](const lt::PumpProgress &p) {
          // The first pass has p.bytes at 0 and goes ahead; the first one after data has come
          // answers false. That is why at least one block is certain in this case too.
          return !c.stop_before_pass || p.bytes == 0;
        },
        [&](const uint8_t *, size_t) {
          blocks++;
          return c.stop_before_pass;
        });
    EXPECT_EQ(end, PumpEnd::stopped);
    if (!c.stop_before_pass) {
      // Once a block is answered with false, the pump must not hand out another.
      EXPECT_EQ(blocks, 1);
    }
    EXPECT_GT(blocks, 0);
  }
}

TEST_F(StreamPumpTest, EndsSilentWhenTheBoxStopsSending) {
  lt::PumpSettings settings;
  settings.silence = Seconds(0.5);
  bool pointed_away = false;
  PumpEnd end = pump(settings, [&](const lt::PumpProgress &p) {
    // Waits for data first, so that the silence follows a stream that was flowing, and changes the
    // target just once.
    if (p.bytes > 0 && !pointed_away) {
      // Another host points the tuner elsewhere.
      put(0, "target", "none");
      pointed_away = true;
    }
    return true;
  });
  EXPECT_EQ(end, PumpEnd::silent);
  EXPECT_TRUE(pointed_away);
}

TEST_F(StreamPumpTest, EndsFailedOnceTheStreamIsStopped) {
  PumpEnd end = pump({}, [&](const lt::PumpProgress &p) {
    // Stopped from within the pump's own callback, once data has come. The pump has to report this
    // as a failure, not as silence.
    if (p.bytes > 0) lumatuner_device_stream_stop(tuned_->device());
    return true;
  });
  EXPECT_EQ(end, PumpEnd::failed);
}

// Each pass either had a pass's worth of the stream or waited out the
// pass's time-out: a pump that polled would wake far more often.
TEST_F(StreamPumpTest, WakesOncePerPassNotPerDatagram) {
  lt::PumpSettings settings;
  settings.run_for = Seconds(1);
  int passes = 0;
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(pump(settings,
                 [&](const lt::PumpProgress &) {
                   passes++;
                   return true;
                 }),
            PumpEnd::time_up);
  Seconds took = std::chrono::steady_clock::now() - began;
  // Full passes, plus passes that timed out, plus 2 for partly filled ones at the ends. For
  // example, 1,000,000 bytes in 1 s with passes of 100,000 bytes and a wait of 100 ms would allow
  // 10 + 10 + 2 = 22. pass_wait counts milliseconds, hence the division by 1000.
  double most = static_cast<double>(bytes_) / settings.pass_bytes +
                took.count() / (settings.pass_wait.count() / 1000.0) + 2;
  EXPECT_GT(bytes_, 0u);
  EXPECT_LE(passes, most) << bytes_ << " bytes in " << took.count() << " s";
}

}  // namespace
