// The gateway's recorder: schedules (a channel between two times, a guide
// event it follows when the guide moves it, series rules that pick events
// from the guide), each recording run on its own thread as a subscriber of
// the multiplex's stream from its padded start to its padded end, written
// to a file under the recordings directory and kept (with the rules) by a
// RecordingKeeper so that a restarted gateway carries on.
//
// A recording opens its stream its warm-up before its padded start, so that
// the tuner has its lock by then, and writes from the padded start on.
// When its stream ends early (the box gone, no signal) it asks again each
// second until its end and appends what comes to the same file, noting
// the gap; a full disk stops it for good. A gateway restarted during a
// recording resumes it the same way, the gap said as "gateway restarted".
// A run's figures and final state follow RecordingProgress's rules; its
// bytes go through a RecordingFile.
//
// Thread safety: every public member may be called from any thread. One
// mutex guards the tables; the scheduler and each recording's thread do
// their waiting, writing and network calls outside it.
#ifndef LUMATUNER_SERVE_RECORDER_H
#define LUMATUNER_SERVE_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "recordings/guide_source.h"
#include "recordings/keeper.h"
#include "recordings/outcomes.h"
#include "recordings/recording.h"
#include "recordings/schedule_request.h"
#include "recordings/stream_source.h"
#include "recordings/tuner_demand.h"

namespace lumaserve {

class RecordingFile;
class RecordingProgress;

class Recorder {
 public:
  // keeper and guide may be null: recordings last as long as the process;
  // no event or series schedules.
  Recorder(StreamSource *source, std::string dir, RecordingKeeper *keeper,
           RecordingGuide *guide,
           const RecordingTiming &timing = RecordingTiming());
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // Makes the directory, loads what the keeper has (resuming what a
  // restart cut off) and starts the scheduler. False with a sentence
  // naming the directory or the store when it cannot.
  bool start(std::string *error);
  void stop();

  // A recording made (or, for a series, the rule and the showings it
  // picked), or why not: a request with a fault is invalid, but a channel
  // it names before the fault is looked up first, so that an unknown
  // channel is said before what is wrong after it.
  AddOutcome add(const ScheduleRequest &request);
  // Every recording, each scheduled one with its clashes, and the rules.
  RecordingList list();
  GetOutcome get(int64_t id);
  // A scheduled recording goes; a running one stops and is kept as
  // partial; a finished one goes with its file.
  CancelOutcome cancel_recording(int64_t id);
  // The rule goes, with what it picked that has not begun.
  EndRuleOutcome end_rule(int64_t id);

  // The file of a recording that has one, and whether it is still being
  // written.
  bool file_of(int64_t id, std::string *path, bool *growing,
               Recording *out = nullptr);
  std::vector<Recording> recordings();
  const std::string &dir() const { return dir_; }

  // The clock the schedules run on (Unix seconds and milliseconds).
  static int64_t now_s();
  static int64_t now_ms();

 private:
  struct Active;

  void scheduler();
  // Follows moved events and applies the series rules; outside mu_.
  void read_guide();
  void apply_rule(const SeriesRule &rule, const std::vector<GuideEvent> &evs);
  AddOutcome add_rule(const ScheduleRequest &request,
                      const std::string &channel);
  // Gives `r` the times (and for an event its guide's texts) `request`
  // asks for; the refusal when it cannot.
  std::optional<AddOutcome> take_times(const ScheduleRequest &request,
                                       Recording *r);
  void run(std::shared_ptr<Active> a);
  // The parts of a run: the recording marked as recording; a stream gone
  // (said when it cut a part short); a take written, opening the file and
  // a part as needed (false when the file cannot be written, which ends
  // the run); the final state kept and the run's thread left to join.
  Recording begin_run(int64_t id);
  void lose_stream(std::unique_ptr<HeldStream> *stream,
                   RecordingProgress *progress);
  bool write_take(RecordingFile *file, std::vector<Slice> *taken, size_t bytes,
                  int64_t now, RecordingProgress *progress);
  void end_run(const std::shared_ptr<Active> &a, RecordingProgress *progress);
  // What the active recordings other than `except` ask of the tuners.
  std::vector<TunerDemand> demands_locked(int64_t except) const;
  // The clash of a recording of `frequency` over [from, to); under mu_.
  std::vector<int64_t> clashes_locked(int64_t except, uint32_t frequency,
                                      int64_t from, int64_t to);
  uint32_t frequency_of(const std::string &channel) const;
  std::string unique_file_locked(const Recording &r);
  void save_locked(const Recording &r);
  void save(const Recording &r);
  RecordingView view_locked(const Recording &r);

  StreamSource *const source_;
  const std::string dir_;
  RecordingKeeper *const keeper_;
  RecordingGuide *const guide_;
  const RecordingTiming timing_;

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  bool stopping_ = false;
  bool started_ = false;
  std::map<int64_t, Recording> recordings_;
  std::map<int64_t, SeriesRule> rules_;
  std::map<int64_t, std::shared_ptr<Active>> active_;
  std::vector<std::shared_ptr<Active>> finished_;  // threads to join
  int64_t next_id_ = 1;
  int64_t next_rule_ = 1;
  std::thread scheduler_;
};

}  // namespace lumaserve

#endif
