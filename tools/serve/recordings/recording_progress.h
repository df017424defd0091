// How a running recording's figures and fate follow from what happens to
// it, apart from the stream and the file that make it happen: its parts
// (stretches written, one more after each gap), its gaps (from when the
// stream was lost, or from the padded start, to when writing resumed,
// with why), its bytes and, at its end, its state and reason.
//
// A recording is done when it was written whole; partial when something
// was written but a gap, a full disk, a failed write or a cancel left
// some out (the reason is the first gap's, else what stopped it); failed
// when nothing was written. A gateway stopping before the end leaves it
// recording, for the next start to resume after a gap.
//
// Thread safety: none; a recording's thread owns its progress.
#ifndef LUMATUNER_SERVE_RECORDING_PROGRESS_H
#define LUMATUNER_SERVE_RECORDING_PROGRESS_H

#include <cstdint>
#include <optional>
#include <string>

#include "recordings/recording.h"

namespace lumaserve {

// A first write this long after the padded start leaves a gap before it.
constexpr int64_t kLateStartMs = 2000;

// How a recording's run ended.
enum class RunEnd {
  reached,  // its padded end came, or its writing stopped
  cancelled,
  stopping,  // the gateway is stopping
};

class RecordingProgress {
 public:
  // `r` as its run begins; `resumed` is the gap a restart left, whose end
  // the first write sets.
  explicit RecordingProgress(Recording r, std::optional<Gap> resumed = {});

  const Recording &recording() const { return r_; }

  // Asking for the stream failed: the reason a recording with nothing
  // written, or a late start, is given.
  void stream_refused(std::string why);
  // The stream ended at `now_ms`; true when that cut a part short (the
  // gap runs from the last write, or from now when nothing was written).
  bool stream_lost(int64_t now_ms, std::string why);
  // Bytes are to be written at `now_ms`; true when they begin a part,
  // closing the gap before it.
  bool part_begins(int64_t now_ms);
  void wrote(uint64_t bytes, int64_t now_ms);
  // The file cannot be written (kDiskFull, or a sentence); the run stops.
  void write_failed(std::string why);
  bool write_stopped() const { return !stopped_why_.empty(); }

  // The run ended at `now_ms`: the recording's final state and reason,
  // its last gap closed at the padded end at the latest. False when it is
  // left recording (the gateway stopping before its end, nothing failed).
  bool finish(RunEnd how, int64_t now_ms);

 private:
  Recording r_;
  std::optional<Gap> pending_;  // a gap whose end the next write sets
  bool part_open_ = false;
  std::string last_failure_ = "no tuner could be had";
  std::string stopped_why_;
};

// What a recording loaded at start-up becomes when the gateway was not
// running for a while, given when it last wrote (Unix seconds, its file's
// time or its own figures) and the time now.
enum class Restart {
  unchanged,    // nothing to do
  rescheduled,  // stopped while warming up: nothing was missed yet
  missed,       // its time passed while the gateway was down: failed
  cut_off,      // cut off and over: kept as partial (or failed)
  resumes,      // cut off with time left: `resumed` is the gap so far
};
Restart after_restart(Recording *r, int64_t last_write, int64_t now_s,
                      std::optional<Gap> *resumed);
// When the recording last wrote, by its figures alone.
int64_t last_write_s(const Recording &r);

}  // namespace lumaserve

#endif
