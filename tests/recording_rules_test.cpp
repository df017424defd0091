// The recorder's rules in-process, apart from boxes and the gateway: how a
// recording's parts, gaps and final state follow from what happens to its
// stream and its file; what a restart makes of a kept recording; how a
// request's body is read; what the recorder answers to adding, getting
// and cancelling, on a stand-in stream source; and the recording's file
// on scratch directories, a full disk included.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "recordings/api_json.h"
#include "recordings/recorder.h"
#include "recordings/recording_file.h"
#include "recordings/recording_progress.h"
#include "recordings/schedule_request.h"
#include "streams/relay_block.h"
#include "support/utc_text.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lumaserve::Gap;
using lumaserve::Recording;
using lumaserve::RecordingProgress;
using lumaserve::RecState;
using lumaserve::RunEnd;

// Gives each test an empty directory of its own. The process id and the running test's name keep
// parallel runs apart, and clearing it first drops leftovers from an earlier process with the same
// id. Call it only inside a running test, since current_test_info() is null elsewhere.
fs::path scratch(const std::string &name) {
  fs::path dir =
      fs::temp_directory_path() /
      (name + "_" + std::to_string(getpid()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// ---- the progress of a run ----

// A recording padded from 1000 s to 1100 s, as its run begins.
Recording hundred_seconds() {
  Recording r;
  r.id = 7;
  r.channel = "9.1";
  r.start = 1000;
  r.end = 1100;
  // With both paddings zero the padded window is start to end itself, so the cases below can be
  // read straight against 1000 and 1100.
  r.pre_padding = 0;
  r.post_padding = 0;
  r.state = RecState::recording;
  return r;
}

// What happens to a run, at a time in milliseconds.
struct Event {
  // The kind decides which of the other members count; play() reads no others for that kind.
  enum Kind { refused, lost, write, write_fails, ends } kind;
  int64_t at_ms = 0;
  std::string why;  // refused, lost, write_fails
  RunEnd how{};     // ends
};

// These makers let a case read as a sequence of happenings. A refusal takes no time because
// stream_refused() is given only the reason.
Event refused(const std::string &why) { return {Event::refused, 0, why, {}}; }
Event lost(int64_t at_ms, const std::string &why) {
  return {Event::lost, at_ms, why, {}};
}
Event write(int64_t at_ms) { return {Event::write, at_ms, "", {}}; }
Event write_fails(int64_t at_ms, const std::string &why) {
  return {Event::write_fails, at_ms, why, {}};
}
Event ends(RunEnd how, int64_t at_ms) { return {Event::ends, at_ms, "", how}; }

// The bytes each write adds.
constexpr uint64_t kTake = 188 * 100;

// What a run comes to.
struct Fate {
  // False means the run is not over but left for a later start of the gateway to take up, so the
  // state stays recording.
  bool finished;  // what finish() says
  RecState state;
  const char *reason;
  // Counts parts opened, not parts that hold bytes: a disk that is full at the very first write
  // gives 1 part and 0 bytes.
  int parts;
  uint64_t bytes;
};

// One run told as events and what must come of it. Events are in milliseconds, while the gaps
// expected are in whole seconds.
struct ProgressCase {
  const char *name;
  std::vector<Event> events;
  Fate fate;
  std::vector<Gap> gaps;
  // The gap already open when a run continues after a restart. Its default lets the cases that
  // start afresh leave it out.
  std::optional<Gap> resumed = std::nullopt;
};

// The size check comes first and returns from this helper when it fails, so the loop never indexes
// past the shorter list. The caller still goes on to its next case.
void expect_gaps(const std::vector<Gap> &got, const std::vector<Gap> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].from, want[i].from) << "gap " << i;
    EXPECT_EQ(got[i].to, want[i].to) << "gap " << i;
    EXPECT_EQ(got[i].reason, want[i].reason) << "gap " << i;
  }
}

// Plays the events as the recorder's loop would: a write opens a part
// when none is open, and the run ends at the first write that fails.
void play(const ProgressCase &c, RecordingProgress *p, bool *finished) {
  // Only an ends event sets *finished, so the caller must give it a value beforehand. Each case
  // has one such event, as its last.
  for (const Event &e : c.events) {
    switch (e.kind) {
      case Event::refused:
        p->stream_refused(e.why);
        break;
      case Event::lost:
        p->stream_lost(e.at_ms, e.why);
        break;
      case Event::write:
        // Called before every write, not just the first: while a part is open it changes nothing,
        // so two writes in a row still count as one part. After stream_lost() the same call opens
        // the next part and closes the gap.
        p->part_begins(e.at_ms);
        p->wrote(kTake, e.at_ms);
        break;
      case Event::write_fails:
        // The part is opened before the write is tried, which is why a failure at the first write
        // still counts a part.
        p->part_begins(e.at_ms);
        // A failed write does not finish the run by itself; the ends event that follows it in the
        // case does, and finish() then gives the disk's reason whatever way the run ended.
        p->write_failed(e.why);
        break;
      case Event::ends:
        *finished = p->finish(e.how, e.at_ms);
        break;
    }
  }
}

TEST(RecordingRules, ProgressOfARun) {
  const RunEnd reached = RunEnd::reached, cancelled = RunEnd::cancelled,
               stopping = RunEnd::stopping;
  // The end is 0 because it is not known yet: the first write after the restart sets it, or the
  // end of the recording if no write comes.
  const Gap restart{1020, 0, "gateway restarted"};
  // Gap bounds are milliseconds cut to whole seconds: a first write at 1005500 closes the opening
  // gap at 1005. A start up to 1.9 s late leaves none, one 3 s late does. A lost stream's gap is
  // counted from the last write, not from the loss: writes at 1010400 and 1020000 around a loss at
  // 1012000 give 1010 to 1020. No gap passes the recording's end, so a run ending at 1101500 still
  // closes its gap at 1100. Bytes written decide between partial and failed.
  const ProgressCase cases[] = {
      {"whole from its start",
       {write(1000000), write(1050000), ends(reached, 1100000)},
       {true, RecState::done, "", 1, 2 * kTake},
       {}},
      {"a first write within 2 s of the start is on time",
       {write(1001900), ends(reached, 1100000)},
       {true, RecState::done, "", 1, kTake},
       {}},
      {"a late first write leaves a gap of the last refusal",
       {refused("all tuners in use"), write(1005500), ends(reached, 1100000)},
       {true, RecState::partial, "all tuners in use", 1, kTake},
       {{1000, 1005, "all tuners in use"}}},
      {"a late first write with no refusal says no tuner",
       {write(1003000), ends(reached, 1100000)},
       {true, RecState::partial, "no tuner could be had", 1, kTake},
       {{1000, 1003, "no tuner could be had"}}},
      {"a stream lost while warming up leaves no gap",
       {lost(999000, "no signal"), write(1000500), ends(reached, 1100000)},
       {true, RecState::done, "", 1, kTake},
       {}},
      {"a lost stream's gap runs from the last write to the next part",
       {write(1000000), write(1010400), lost(1012000, "box gone"),
        write(1020000), ends(reached, 1100000)},
       {true, RecState::partial, "box gone", 2, 3 * kTake},
       {{1010, 1020, "box gone"}}},
      {"a stream lost for good leaves a gap to the end",
       {write(1000000), write(1010000), lost(1012000, "no signal"),
        ends(reached, 1100000)},
       {true, RecState::partial, "no signal", 1, 2 * kTake},
       {{1010, 1100, "no signal"}}},
      {"the first gap's reason is the recording's",
       {write(1000000), lost(1001000, "box gone"), write(1010000),
        lost(1011000, "no signal"), write(1020000), ends(reached, 1100000)},
       {true, RecState::partial, "box gone", 3, 3 * kTake},
       {{1000, 1010, "box gone"}, {1010, 1020, "no signal"}}},
      {"nothing written fails with the last refusal",
       {refused("no tuner answers"), ends(reached, 1100000)},
       {true, RecState::failed, "no tuner answers", 0, 0},
       {{1000, 1100, "no tuner answers"}}},
      {"a full disk keeps what was written as partial",
       {write(1000000), write_fails(1010000, "disk full"),
        ends(reached, 1010000)},
       {true, RecState::partial, "disk full", 1, kTake},
       {}},
      {"a full disk at the first write fails",
       {write_fails(1000000, "disk full"), ends(reached, 1000000)},
       {true, RecState::failed, "disk full", 1, 0},
       {}},
      {"a cancel keeps what was written as partial",
       {write(1000000), ends(cancelled, 1030000)},
       {true, RecState::partial, "cancelled", 1, kTake},
       {}},
      {"a cancel before any write fails",
       {ends(cancelled, 1000000)},
       {true, RecState::failed, "cancelled", 0, 0},
       {{1000, 1000, "no tuner could be had"}}},
      {"the gateway stopping before the end leaves it recording",
       {write(1000000), ends(stopping, 1050000)},
       {false, RecState::recording, "", 1, kTake},
       {}},
      {"the gateway stopping at the end finishes it",
       {write(1000000), ends(stopping, 1100000)},
       {true, RecState::done, "", 1, kTake},
       {}},
      {"the gateway stopping after a full disk finishes it",
       {write(1000000), write_fails(1010000, "disk full"),
        ends(stopping, 1010000)},
       {true, RecState::partial, "disk full", 1, kTake},
       {}},
      {"a resumed run's gap ends at its first write",
       {write(1030000), ends(reached, 1100000)},
       {true, RecState::partial, "gateway restarted", 1, kTake},
       {{1020, 1030, "gateway restarted"}},
       restart},
      {"a resumed run that gets nothing has its gap to the end",
       {ends(reached, 1101500)},
       {true, RecState::failed, "no tuner could be had", 0, 0},
       {{1020, 1100, "gateway restarted"}},
       restart},
  };
  for (const ProgressCase &c : cases) {
    // Every case fails on the same lines, so the name is what tells them apart in the output.
    SCOPED_TRACE(c.name);
    // A new progress for each case, as parts, gaps and reasons pile up in it.
    RecordingProgress p(hundred_seconds(), c.resumed);
    bool finished = false;
    play(c, &p, &finished);
    // Refers into p, so it shows what play() has left there and holds only as long as p does.
    const Recording &r = p.recording();
    EXPECT_EQ(finished, c.fate.finished);
    EXPECT_EQ(r.state, c.fate.state);
    EXPECT_EQ(r.reason, c.fate.reason);
    EXPECT_EQ(r.parts, c.fate.parts);
    EXPECT_EQ(r.bytes, c.fate.bytes);
    expect_gaps(r.gaps, c.gaps);
  }
}

// A resumed recording keeps its parts and bytes from before the restart
// and counts on from them; the first and last writes are noted.
TEST(RecordingRules, ResumedRunCountsOn) {
  Recording r = hundred_seconds();
  // What a first run left behind: one part of 5000 bytes whose last write came at 1019 s, which is
  // where the resumed gap below begins.
  r.parts = 1;
  r.bytes = 5000;
  r.started_at_ms = 1000000;
  r.ended_at_ms = 1019000;
  RecordingProgress p(r, Gap{1019, 0, "gateway restarted"});
  // True says a new part was opened, false that one was open already. The second call must not
  // count, so the total is 1 + 1 = 2 parts.
  EXPECT_TRUE(p.part_begins(1030000));
  EXPECT_FALSE(p.part_begins(1031000));
  p.wrote(100, 1031000);
  EXPECT_TRUE(p.finish(RunEnd::reached, 1100000));
  EXPECT_EQ(p.recording().parts, 2);
  // 5000 bytes from before the restart and 100 after it.
  EXPECT_EQ(p.recording().bytes, 5100u);
  // The start stays that of the first run, although the new part began at 1030000.
  EXPECT_EQ(p.recording().started_at_ms, 1000000);
  // This is the time of the last write, not the 1100000 at which the run finished.
  EXPECT_EQ(p.recording().ended_at_ms, 1031000);
  // The run reached its end, yet the gap from 1019 to 1030 keeps it from being done.
  EXPECT_EQ(p.recording().state, RecState::partial);
  EXPECT_EQ(p.recording().reason, "gateway restarted");
}

// What a kept recording becomes when the gateway starts again.
TEST(RecordingRules, AfterARestart) {
  using lumaserve::Restart;
  // The recording as it was last kept, before the gateway went down.
  struct Kept {
    RecState state;
    int parts;
    uint64_t bytes;
  };
  struct Becomes {
    Restart restart;
    RecState state;
    const char *reason;
  };
  // The window is 1000 to 1100 s and the last write is taken as 1040 s. At 900 a scheduled
  // recording is still ahead; at 1100 it is missed, so the end itself counts as passed. One marked
  // recording goes back to scheduled at 999, before its start, and resumes at 1050 with an open
  // gap from 1040. At 1200 it is over, and the gap closes at 1100, not at the restart; it is
  // partial if it holds bytes and failed if it holds none.
  struct Case {
    const char *name;
    Kept kept;
    int64_t now_s;
    Becomes becomes;
    std::vector<Gap> gaps = {};
    // Set only where the recording resumes; this is the gap that a new RecordingProgress is then
    // given.
    std::optional<Gap> resumed = std::nullopt;
  } cases[] = {
      {"scheduled and still ahead",
       {RecState::scheduled, 0, 0},
       900,
       {Restart::unchanged, RecState::scheduled, ""}},
      {"scheduled and its time passed",
       {RecState::scheduled, 0, 0},
       1100,
       {Restart::missed, RecState::failed, "the gateway was not running"}},
      {"stopped while warming up",
       {RecState::recording, 0, 0},
       999,
       {Restart::rescheduled, RecState::scheduled, ""}},
      {"cut off with time left",
       {RecState::recording, 1, 5000},
       1050,
       {Restart::resumes, RecState::recording, ""},
       {},
       Gap{1040, 0, "gateway restarted"}},
      {"cut off and over",
       {RecState::recording, 1, 5000},
       1200,
       {Restart::cut_off, RecState::partial, "gateway restarted"},
       {{1040, 1100, "gateway restarted"}}},
      {"cut off and over with nothing written",
       {RecState::recording, 0, 0},
       1200,
       {Restart::cut_off, RecState::failed, "gateway restarted"},
       {{1040, 1100, "gateway restarted"}}},
      {"finished",
       {RecState::done, 1, 5000},
       1200,
       {Restart::unchanged, RecState::done, ""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recording r = hundred_seconds();
    r.state = c.kept.state;
    r.parts = c.kept.parts;
    r.bytes = c.kept.bytes;
    // Declared inside the loop so that a gap handed out for one case cannot show up in the next.
    std::optional<Gap> resumed;
    EXPECT_EQ(lumaserve::after_restart(&r, 1040, c.now_s, &resumed),
              c.becomes.restart);
    EXPECT_EQ(r.state, c.becomes.state);
    EXPECT_EQ(r.reason, c.becomes.reason);
    expect_gaps(r.gaps, c.gaps);
    // Both must agree on having a gap before either is read below; if only one did, c.resumed
    // would be read while empty.
    ASSERT_EQ(resumed.has_value(), c.resumed.has_value());
    if (resumed) {
      EXPECT_EQ(resumed->from, c.resumed->from);
      EXPECT_EQ(resumed->reason, c.resumed->reason);
    }
  }
  // With no write noted the last write falls back to the recording's start. Once there is one, its
  // milliseconds are cut, not rounded: 1042999 gives 1042.
  Recording r = hundred_seconds();
  EXPECT_EQ(lumaserve::last_write_s(r), 1000);
  r.ended_at_ms = 1042999;
  EXPECT_EQ(lumaserve::last_write_s(r), 1042);
}

// ---- reading a request ----

TEST(RecordingRules, ScheduleRequestFaults) {
  // One message serves a time that is missing, one that cannot be read and one without an offset;
  // only the member at fault differs, start or end.
  const std::string kTimes =
      "\"start\" and \"end\" must be ISO 8601 times with an offset "
      "(2026-12-31T20:00:00+01:00), or give \"event\" or \"series\"";
  const std::string start = "2026-12-31T20:00:00+01:00";
  const std::string end = "2026-12-31T21:00:00+01:00";
  // Several bodies have more than one fault, and the one expected shows the order of checks: a
  // padding or a title is complained of even where the channel is missing too. The limits are
  // tried one step beyond: 3601 s of padding, 201 bytes of title, and an end 24 hours and 1 second
  // after the start.
  struct Case {
    const char *name;
    json body;
    // The member is the key in the body that is at fault, and is empty when the body as a whole
    // is.
    std::string member, message;
  } cases[] = {
      {"not an object", json::array(), "", "the body must be a JSON object"},
      {"negative padding",
       {{"channel", "9.1"}, {"pre_padding", -1}},
       "pre_padding",
       "\"pre_padding\" must be whole seconds from 0 to 3600"},
      {"padding as text",
       {{"channel", "9.1"}, {"post_padding", "2m"}},
       "post_padding",
       "\"post_padding\" must be whole seconds from 0 to 3600"},
      {"padding over an hour",
       {{"post_padding", 3601}},
       "post_padding",
       "\"post_padding\" must be whole seconds from 0 to 3600"},
      {"a title too long",
       {{"title", std::string(201, 'x')}},
       "title",
       "\"title\" must be text of at most 200 bytes"},
      {"a channel as a number",
       {{"channel", 9}},
       "channel",
       "\"channel\" must name a channel as the playlist does"},
      {"no channel",
       {{"start", start}, {"end", end}},
       "channel",
       "\"channel\" is missing"},
      {"an empty series",
       {{"series", ""}},
       "series",
       "\"series\" must be the title to record"},
      {"new_only as text",
       {{"series", "News"}, {"new_only", "yes"}},
       "new_only",
       "\"new_only\" must be true or false"},
      {"an event as text",
       {{"channel", "9.1"}, {"event", "12"}},
       "event",
       "\"event\" must be the guide's event id on the channel"},
      {"a negative event",
       {{"channel", "9.1"}, {"event", -12}},
       "event",
       "\"event\" must be the guide's event id on the channel"},
      {"no times", {{"channel", "9.1"}}, "start", kTimes},
      {"a start that is no time",
       {{"channel", "9.1"}, {"start", "soon"}, {"end", end}},
       "start",
       kTimes},
      {"a local start",
       {{"channel", "9.1"}, {"start", "2026-12-31T20:00"}, {"end", end}},
       "start",
       kTimes},
      {"no end", {{"channel", "9.1"}, {"start", start}}, "end", kTimes},
      {"an end before the start",
       {{"channel", "9.1"}, {"start", end}, {"end", start}},
       "end",
       "\"end\" must come after \"start\""},
      {"longer than a day",
       {{"channel", "9.1"},
        {"start", start},
        {"end", "2027-01-01T20:00:01+01:00"}},
       "end",
       "a recording lasts at most 24 hours"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lumaserve::ScheduleRequest r = lumaserve::parse_schedule_request(c.body);
    // Must hold before the fault is read below, so a body wrongly accepted ends the test here.
    ASSERT_TRUE(r.fault);
    EXPECT_EQ(r.fault->member, c.member);
    EXPECT_EQ(r.fault->message, c.message);
  }
}

TEST(RecordingRules, ScheduleRequestKinds) {
  using Kind = lumaserve::ScheduleRequest::Kind;
  lumaserve::ScheduleRequest times =
      lumaserve::parse_schedule_request({{"channel", "9.1"},
                                         {"title", "News"},
                                         {"start", "2026-12-31T20:00:00+01:00"},
                                         {"end", "2026-12-31T21:30:00Z"},
                                         {"pre_padding", 0}});
  ASSERT_FALSE(times.fault) << times.fault->message;
  EXPECT_EQ(times.kind, Kind::times);
  EXPECT_EQ(times.channel.value_or(""), "9.1");
  EXPECT_EQ(times.title, "News");
  // 20:00 at +01:00 is 19:00 UTC, and the end is given as 21:30 UTC, so the two lie 9000 s apart.
  // Each time is read by its own offset, even within one request.
  EXPECT_EQ(times.start, 1798743600);
  EXPECT_EQ(times.end, 1798752600);
  // A padding of 0 that was asked for is kept as 0; only one left out, like the post-padding here,
  // gets the default.
  EXPECT_EQ(times.pre_padding, 0);
  EXPECT_EQ(times.post_padding, lumaserve::kDefaultPostPadding);

  lumaserve::ScheduleRequest event =
      lumaserve::parse_schedule_request({{"channel", "5.1"}, {"event", 77u}});
  ASSERT_FALSE(event.fault);
  EXPECT_EQ(event.kind, Kind::event);
  EXPECT_EQ(event.event, 77u);
  EXPECT_EQ(event.pre_padding, lumaserve::kDefaultPrePadding);

  lumaserve::ScheduleRequest series = lumaserve::parse_schedule_request(
      {{"series", "Evening News"}, {"new_only", false}});
  ASSERT_FALSE(series.fault);
  EXPECT_EQ(series.kind, Kind::series);
  // A series needs no channel, unlike times or an event, and the member stays empty, not an empty
  // string.
  EXPECT_FALSE(series.channel);
  EXPECT_EQ(series.series, "Evening News");
  EXPECT_FALSE(series.new_only);

  // What comes before a fault is read, so that its channel can be looked
  // up before the fault is said.
  lumaserve::ScheduleRequest late = lumaserve::parse_schedule_request(
      {{"channel", "77.7"}, {"start", "soon"}});
  ASSERT_TRUE(late.fault);
  EXPECT_EQ(late.fault->member, "start");
  EXPECT_EQ(late.channel.value_or(""), "77.7");
  lumaserve::ScheduleRequest early = lumaserve::parse_schedule_request(
      {{"channel", "77.7"}, {"pre_padding", -5}});
  ASSERT_TRUE(early.fault);
  // The padding is read before the channel, so its fault stops the reading with the channel still
  // unset. The recorder can then only answer with the fault, never with an unknown channel.
  EXPECT_FALSE(early.channel);
}

// ---- the recorder's answers ----

// Two multiplexes of one program each and as many tuners as a test says;
// no stream is ever given, since every recording here is hours ahead.
class StandInSource : public lumaserve::StreamSource {
 public:
  // The two programs sit on different frequencies, so recording both at once takes two tuners,
  // while two recordings of the same one can share.
  explicit StandInSource(size_t tuners) : tuners_(tuners) {
    add("9.1", 500000000, "RIVERTV");
    add("5.1", 600000000, "HILLS");
  }
  // A run that does begin gets no stream and this text as the reason, so it never writes a byte.
  lumaserve::StreamOpening open_recording(const std::string &,
                                          size_t) override {
    return {nullptr, "no boxes here"};
  }
  size_t tuner_count() override { return tuners_; }
  bool box_online(uint32_t) override { return false; }
  std::optional<lumaserve::Program> program(const std::string &key) override {
    // Looks the key up without adding it. An unknown channel must come back empty, as that is what
    // the recorder turns into its not found answer.
    auto it = programs_.find(key);
    if (it == programs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void add(const std::string &key, uint32_t frequency, const char *name) {
    lumaserve::Program p;
    p.key = key;
    p.frequency = frequency;
    p.number = 1;
    p.name = name;
    programs_[key] = p;
  }

  size_t tuners_;
  // Filled in the constructor and only read after that, so calls from the recorder's threads need
  // no lock.
  std::map<std::string, lumaserve::Program> programs_;
};

// One event on 9.1 and two showings of a series on 5.1, an hour apart.
class StandInGuide : public lumaserve::RecordingGuide {
 public:
  // The film and the first quiz start together on different multiplexes, and the second quiz
  // follows an hour after the first started. Each lasts half an hour.
  explicit StandInGuide(int64_t at) {
    events_ = {{"9.1", "0x0001", 41, at, at + 1800, "Film", "A film."},
               {"5.1", "0x0002", 51, at, at + 1800, "Quiz", "First."},
               {"5.1", "0x0002", 52, at + 3600, at + 5400, "Quiz", "Second."}};
  }
  std::optional<lumaserve::GuideEvent> event(const std::string &channel,
                                             uint32_t id) override {
    // Both channel and id must match: an id is looked up only within its own channel.
    for (const auto &e : events_)
      if (e.channel == channel && e.id == id) return e;
    return std::nullopt;
  }
  // Picks by start time alone, from included and to left out, so an event already running at from
  // is not returned. An empty channel stands for all channels.
  std::vector<lumaserve::GuideEvent> events(const std::string &channel,
                                            int64_t from, int64_t to) override {
    std::vector<lumaserve::GuideEvent> out;
    for (const auto &e : events_)
      if ((channel.empty() || e.channel == channel) && e.start >= from &&
          e.start < to)
        out.push_back(e);
    return out;
  }

 private:
  std::vector<lumaserve::GuideEvent> events_;
};

// Written with the C library, not the gateway's own formatter.
std::string iso(int64_t t) { return lttest::iso_utc(t); }

// Builds the body a client would send, so the tests go through parse_schedule_request() and do not
// fill in a request by hand.
json times(const std::string &channel, int64_t from, int64_t to) {
  return {{"channel", channel}, {"start", iso(from)}, {"end", iso(to)}};
}

// The name of an outcome's alternative, for messages.
std::string kind_of(const lumaserve::AddOutcome &o) {
  // Listed in the order of the variant's alternatives, because the index is used straight as the
  // position here. A change to that order must be made here and in the outcome numbers of
  // AddRefusals too.
  static const char *kNames[] = {"added",     "rule added", "invalid",
                                 "not found", "clash",      "no guide"};
  return kNames[o.index()];
}

TEST(RecordingRules, AddRefusals) {
  // Three hours ahead, so that even an hour of padding, the most a request may ask for, would not
  // start a recording during the test.
  const int64_t at = lumaserve::Recorder::now_s() + 3 * 3600;
  fs::path dir = scratch("lt_rules_add");
  StandInSource source(1);
  // The last argument is the guide; with none given, events and series have to be refused.
  lumaserve::Recorder recorder(&source, dir.string(), nullptr, nullptr);
  std::string why;
  ASSERT_TRUE(recorder.start(&why)) << why;
  struct Case {
    const char *name;
    json body;
    // Here 2 is invalid, 3 not found and 5 no guide, as kind_of() lists them from 0.
    size_t outcome;  // the AddOutcome alternative
    std::string message;
  } cases[] = {
      {"an unknown channel is said before a later fault",
       {{"channel", "77.7"}, {"start", "soon"}},
       3,
       "no channel 77.7 in the line-up"},
      {"a fault before the channel is said first",
       {{"channel", "77.7"}, {"title", 5}},
       2,
       "\"title\" must be text of at most 200 bytes"},
      {"a time that has passed", times("9.1", at - 7 * 3600, at - 6 * 3600), 2,
       "that time has passed"},
      {"an event without the guide",
       {{"channel", "9.1"}, {"event", 41u}},
       5,
       "event schedules need the guide, which is off"},
      {"a series without the guide",
       {{"series", "Quiz"}},
       5,
       "series rules need the guide, which is off"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lumaserve::AddOutcome o =
        recorder.add(lumaserve::parse_schedule_request(c.body));
    ASSERT_EQ(o.index(), c.outcome) << kind_of(o);
    // Stays empty if the outcome is none of the three that carry a message here, and then fails
    // the comparison below.
    std::string message;
    if (auto *i = std::get_if<lumaserve::outcome::Invalid>(&o))
      message = i->message;
    if (auto *n = std::get_if<lumaserve::outcome::NotFound>(&o))
      message = n->message;
    if (auto *g = std::get_if<lumaserve::outcome::NoGuide>(&o))
      message = g->message;
    EXPECT_EQ(message, c.message);
  }
  // A refused request leaves nothing behind, not even a recording marked failed.
  EXPECT_TRUE(recorder.list().recordings.empty());
  recorder.stop();
}

// With one tuner, a second multiplex at the same time clashes and is told
// what is in the way; the same multiplex shares the tuner; a cancelled
// scheduled recording goes, and what is gone is not found.
TEST(RecordingRules, AddClashGetAndCancel) {
  namespace out = lumaserve::outcome;
  const int64_t at = lumaserve::Recorder::now_s() + 3 * 3600;
  fs::path dir = scratch("lt_rules_clash");
  // Declared before the recorder, which is given a pointer to it: locals go in reverse order, so
  // the source outlasts its user.
  StandInSource source(1);
  lumaserve::Recorder recorder(&source, dir.string(), nullptr, nullptr);
  std::string why;
  ASSERT_TRUE(recorder.start(&why)) << why;

  lumaserve::AddOutcome first = recorder.add(
      lumaserve::parse_schedule_request(times("9.1", at, at + 600)));
  ASSERT_TRUE(std::holds_alternative<out::Added>(first)) << kind_of(first);
  // Refers into first, the test's own copy of the answer, so its id can still be used after the
  // recording has been cancelled.
  const Recording &news = std::get<out::Added>(first).recording.recording;
  // The request gave no title, so the channel's name stands in for it.
  EXPECT_EQ(news.title, "RIVERTV");
  EXPECT_EQ(news.state, RecState::scheduled);
  // Finding the text at position 0 makes this a test of the beginning only; what follows the title
  // in the name is not checked.
  EXPECT_EQ(news.file.rfind("9.1 RIVERTV - RIVERTV - ", 0), 0u) << news.file;
  // The list must be there and be empty, which is not the same as having no list at all.
  ASSERT_TRUE(std::get<out::Added>(first).recording.clashes);
  EXPECT_TRUE(std::get<out::Added>(first).recording.clashes->empty());

  // Overlaps the first recording from at + 300 to at + 600 on another frequency, and the only
  // tuner is taken then.
  lumaserve::AddOutcome other = recorder.add(
      lumaserve::parse_schedule_request(times("5.1", at + 300, at + 900)));
  ASSERT_TRUE(std::holds_alternative<out::Clash>(other)) << kind_of(other);
  const auto &clash = std::get<out::Clash>(other);
  EXPECT_EQ(clash.tuners, 1u);
  ASSERT_EQ(clash.in_the_way.size(), 1u);
  EXPECT_EQ(clash.in_the_way[0].recording.id, news.id);
  EXPECT_EQ(lumaserve::api_json(clash)["error"],
            "not enough tuners: 1 in all, and these recordings need them then");

  // The very times just refused on 5.1 fit on 9.1, since that multiplex is being received anyway.
  lumaserve::AddOutcome shared = recorder.add(
      lumaserve::parse_schedule_request(times("9.1", at + 300, at + 900)));
  EXPECT_TRUE(std::holds_alternative<out::Added>(shared)) << kind_of(shared);

  lumaserve::GetOutcome got = recorder.get(news.id);
  ASSERT_TRUE(std::holds_alternative<lumaserve::RecordingView>(got));
  json j = lumaserve::api_json(std::get<lumaserve::RecordingView>(got));
  EXPECT_EQ(j["url"], "/recordings/" + std::to_string(news.id) + ".ts");
  // No clashes are told as an empty array, not by leaving the member out.
  EXPECT_EQ(j["clashes"], json::array());

  lumaserve::CancelOutcome cancelled = recorder.cancel_recording(news.id);
  ASSERT_TRUE(std::holds_alternative<out::Cancelled>(cancelled));
  // True because a recording that has not begun is removed outright; one stopped while running is
  // kept and answers false.
  EXPECT_TRUE(std::get<out::Cancelled>(cancelled).gone);
  EXPECT_TRUE(std::holds_alternative<out::NotFound>(recorder.get(news.id)));
  EXPECT_TRUE(std::holds_alternative<out::NotFound>(
      recorder.cancel_recording(news.id)));
  EXPECT_TRUE(std::holds_alternative<out::NotFound>(recorder.end_rule(3)));
  // What remains is the recording that shares the tuner: the first was cancelled and the clashing
  // one was never added.
  EXPECT_EQ(recorder.list().recordings.size(), 1u);
  recorder.stop();
}

// With the guide: an event scheduled by its id takes its times and title;
// an id the guide lacks is not found; a series rule picks both showings
// and ending it takes them away.
TEST(RecordingRules, EventsAndSeriesFromTheGuide) {
  namespace out = lumaserve::outcome;
  const int64_t at = lumaserve::Recorder::now_s() + 3 * 3600;
  fs::path dir = scratch("lt_rules_guide");
  // Two tuners, as the film and the first quiz are on at the same time on different multiplexes;
  // with one of them the rule's picks would clash.
  StandInSource source(2);
  StandInGuide guide(at);
  lumaserve::Recorder recorder(&source, dir.string(), nullptr, &guide);
  std::string why;
  ASSERT_TRUE(recorder.start(&why)) << why;

  lumaserve::AddOutcome film = recorder.add(
      lumaserve::parse_schedule_request({{"channel", "9.1"}, {"event", 41u}}));
  ASSERT_TRUE(std::holds_alternative<out::Added>(film)) << kind_of(film);
  const Recording &f = std::get<out::Added>(film).recording.recording;
  EXPECT_EQ(f.kind, "event");
  EXPECT_EQ(f.title, "Film");
  // These are the event's own times; the padding is kept apart from start and end.
  EXPECT_EQ(f.start, at);
  EXPECT_EQ(f.end, at + 1800);
  EXPECT_EQ(f.event_id, 41u);

  lumaserve::AddOutcome missing = recorder.add(
      lumaserve::parse_schedule_request({{"channel", "9.1"}, {"event", 99u}}));
  ASSERT_TRUE(std::holds_alternative<out::NotFound>(missing));
  EXPECT_EQ(std::get<out::NotFound>(missing).message,
            "the guide has no event 99 on 9.1");

  // Asked for in lower case while the guide says Quiz: titles are matched without regard to case,
  // and the rule keeps the spelling it was given.
  lumaserve::AddOutcome rule =
      recorder.add(lumaserve::parse_schedule_request({{"series", "quiz"}}));
  ASSERT_TRUE(std::holds_alternative<out::RuleAdded>(rule)) << kind_of(rule);
  const auto &added = std::get<out::RuleAdded>(rule);
  ASSERT_EQ(added.picks.size(), 2u);
  EXPECT_EQ(added.picks[0].recording.event_id, 51u);
  EXPECT_EQ(added.picks[1].recording.event_id, 52u);
  json body = lumaserve::api_json(added);
  EXPECT_EQ(body["state"], "rule");
  EXPECT_EQ(body["series"], "quiz");
  EXPECT_EQ(body["clashes"], json::array());
  EXPECT_EQ(body["recordings"].size(), 2u);

  EXPECT_TRUE(
      std::holds_alternative<out::RuleEnded>(recorder.end_rule(added.rule.id)));
  // Ending the rule takes both of its picks along, and the film, scheduled on its own, stays.
  EXPECT_EQ(recorder.list().recordings.size(), 1u);
  EXPECT_TRUE(recorder.list().rules.empty());
  recorder.stop();
}

// ---- the file ----

// The bytes as slices of relay blocks, `pieces` to a block's worth.
// A double click on stop: DELETEs of one running recording at once all
// answer; none is left waiting on the run, which one of them stops.
TEST(RecordingRules, CancelsOfOneRunningRecordingAtOnceAllAnswer) {
  namespace out = lumaserve::outcome;
  const int64_t now = lumaserve::Recorder::now_s();
  fs::path dir = scratch("lt_rules_double_cancel");
  StandInSource source(1);  // refuses every stream: the run keeps asking
  lumaserve::Recorder recorder(&source, dir.string(), nullptr, nullptr);
  std::string why;
  ASSERT_TRUE(recorder.start(&why)) << why;
  // With 120 s of pre-padding a start 60 s from now means a window that opened 60 s ago, so the
  // run begins at once and not in a minute.
  json request = times("9.1", now + 60, now + 600);
  request["pre_padding"] = 120;
  lumaserve::AddOutcome added =
      recorder.add(lumaserve::parse_schedule_request(request));
  ASSERT_TRUE(std::holds_alternative<out::Added>(added)) << kind_of(added);
  int64_t id = std::get<out::Added>(added).recording.recording.id;
  // Waits up to 100 times 100 ms, ten seconds in all, for the recording to leave the scheduled
  // state. A cancel before that would simply remove it and never meet a run.
  for (int i = 0; i < 100; i++) {
    lumaserve::GetOutcome got = recorder.get(id);
    if (std::holds_alternative<lumaserve::RecordingView>(got) &&
        std::get<lumaserve::RecordingView>(got).recording.state !=
            RecState::scheduled)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Given its full size before any thread starts, because each thread writes through a reference
  // to its own element and growing the vector would move them.
  std::vector<lumaserve::CancelOutcome> outcomes(3);
  std::vector<std::thread> clicks;
  for (auto &o : outcomes)
    clicks.emplace_back(
        [&recorder, &o, id] { o = recorder.cancel_recording(id); });
  // All have to be joined before the outcomes are read. A cancel that never returned would hang
  // the test here.
  for (auto &t : clicks) t.join();
  // Each click answers; the first stops the run. One that comes after the
  // run has ended finds a finished recording, which a DELETE removes, and
  // one after that finds none.
  int stopped = 0;
  for (const auto &o : outcomes) {
    ASSERT_TRUE(std::holds_alternative<out::Cancelled>(o) ||
                std::holds_alternative<out::NotFound>(o));
    if (std::holds_alternative<out::Cancelled>(o) &&
        !std::get<out::Cancelled>(o).gone)
      stopped++;
  }
  // At least one and not exactly one, since up to three clicks may arrive while the run is still
  // going.
  EXPECT_GE(stopped, 1);
  recorder.stop();
}

// Copies the bytes into one pooled block, which they must fit, and cuts it into at most the given
// number of slices. That number must not be 0, as it is divided by.
std::vector<lumaserve::Slice> slices_of(const std::string &bytes,
                                        size_t pieces) {
  lumaserve::Block *block = lumaserve::BlockPool::shared().get();
  EXPECT_NE(block, nullptr);
  EXPECT_LE(bytes.size(), lumaserve::kBlockBytes);
  std::memcpy(block->bytes, bytes.data(), bytes.size());
  block->used = static_cast<uint32_t>(bytes.size());
  std::vector<lumaserve::Slice> out;
  // Rounded up, so that no bytes are left over for an extra slice: 94000 bytes in 150 pieces give
  // steps of 627, and the last slice has the 577 that remain. Empty input gives a step of 0, but
  // the loop then never runs.
  size_t step = (bytes.size() + pieces - 1) / pieces;
  for (size_t at = 0; at < bytes.size(); at += step)
    out.emplace_back(block, static_cast<uint32_t>(at),
                     static_cast<uint32_t>(std::min(step, bytes.size() - at)));
  // Gives back only the hold that get() gave. The slices are used after this, so the block lives
  // on through their own holds.
  lumaserve::BlockPool::release(block);
  return out;
}

// Reads in binary so that the bytes compare exactly; a file that cannot be opened reads as empty.
std::string file_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file written in two runs (a part, a gap, another part) holds both in
// order; batches of more slices than one call takes are written whole.
TEST(RecordingRules, FileAppendsAcrossParts) {
  fs::path dir = scratch("lt_rules_file");
  std::string first(188 * 300, 'a'), second(188 * 500, 'b');
  // Marks every seventh byte. The slices are 627 bytes long, which is no multiple of 7, so the
  // marks fall differently in neighbouring slices and two of them swapped would show.
  for (size_t i = 0; i < second.size(); i += 7) second[i] = 'c';
  lumaserve::FileFailure failure;
  {
    lumaserve::RecordingFile file(dir.string(), "9.1 - News.ts");
    // Constructing only names the file; open() is what makes it ready to write.
    EXPECT_FALSE(file.is_open());
    ASSERT_TRUE(file.open(&failure)) << failure.message;
    std::vector<lumaserve::Slice> slices = slices_of(first, 3);
    ASSERT_TRUE(file.append(&slices, &failure)) << failure.message;
    file.finish();
    EXPECT_FALSE(file.is_open());
  }
  EXPECT_EQ(file_text(dir / "9.1 - News.ts"), first);
  {
    // Opens the same name again, which has to add to the file and not empty it, or the first part
    // would be lost after a restart.
    lumaserve::RecordingFile file(dir.string(), "9.1 - News.ts");
    ASSERT_TRUE(file.open(&failure)) << failure.message;
    std::vector<lumaserve::Slice> slices = slices_of(second, 150);
    // There is no finish() here: leaving the scope has to be enough for every byte to be in the
    // file when it is read back.
    ASSERT_TRUE(file.append(&slices, &failure)) << failure.message;
  }
  EXPECT_EQ(file_text(dir / "9.1 - News.ts"), first + second);
}

TEST(RecordingRules, FileFailures) {
  lumaserve::FileFailure failure;
  // The directory does not exist and opening must not make it; the failure is then an ordinary
  // one, with the system's own words in the message.
  lumaserve::RecordingFile nowhere("/nonexistent/lt_rules", "x.ts");
  EXPECT_FALSE(nowhere.open(&failure));
  EXPECT_FALSE(failure.disk_full);
  EXPECT_EQ(failure.message,
            "cannot write /nonexistent/lt_rules/x.ts: No such file or "
            "directory");
  // Unless the disk is full, the reason is the whole message.
  EXPECT_EQ(failure.reason(), failure.message);

  // /dev/full answers every write as a full disk does.
  lumaserve::RecordingFile full("/dev", "full");
  // Opening succeeds, so the failure has to come from append() itself.
  ASSERT_TRUE(full.open(&failure)) << failure.message;
  std::vector<lumaserve::Slice> slices = slices_of(std::string(188, 'x'), 1);
  EXPECT_FALSE(full.append(&slices, &failure));
  EXPECT_TRUE(failure.disk_full);
  // This short text is the one the progress cases above hand to write_failed(), and so what a
  // recording shows as its reason.
  EXPECT_EQ(failure.reason(), "disk full");
}

// A small tmpfs, mounted in a mount namespace of a child of its own so
// that nothing outlives the test, fills: the writes before are kept and
// the one that finds no room says the disk is full.
TEST(RecordingRules, FileFillsASmallDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  fs::path dir = scratch("lt_rules_full");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: first a mount namespace of its own, then every mount in it made private
    // so that nothing spreads back to the parent's, and only then the tmpfs. Status 77 tells the
    // parent that the machine refused.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("lt_rules_full", dir.c_str(), "tmpfs", 0, "size=256k") != 0)
      _exit(77);
    lumaserve::FileFailure failure;
    lumaserve::RecordingFile file(dir.string(), "full.ts");
    // The child reports by exit status, since a failed assertion in it would not reach the
    // parent's test result. _exit also keeps it from running the parent's exit handlers or
    // flushing its copied output.
    if (!file.open(&failure)) _exit(1);
    std::string batch(188 * 100, 'x');
    size_t written = 0;
    // 100 batches of 18800 bytes are far more than the 262144 the disk holds: 13 batches make
    // 244400 and a 14th would make 263200, so the loop ends by a failure well before its limit.
    for (int i = 0; i < 100; i++) {
      std::vector<lumaserve::Slice> slices = slices_of(batch, 4);
      if (!file.append(&slices, &failure)) break;
      // Counts whole batches only. The one that failed may have left some bytes as well, which is
      // why the size below is compared with at least and not with equal.
      written += batch.size();
    }
    file.finish();
    // Checked after finish(), and with at least one batch written, so that a disk which took
    // nothing does not pass as one that kept what it had.
    bool kept = written > 0 && fs::file_size(dir / "full.ts") >= written;
    _exit(failure.disk_full && failure.reason() == "disk full" && kept ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so that is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  // A machine without the right to mount skips the test and does not fail it, root or not.
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "this machine does not let a test mount a tmpfs";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the file did not open; 2: the disk did not fill as said";
}

}  // namespace
