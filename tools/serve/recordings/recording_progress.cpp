/*
 * Tracks one recording's parts, gaps and bytes as its stream comes and goes, then settles its
 * final state. A lost stream leaves a pending gap with no end; the next part, or finish(), sets
 * the end and stores it. The free functions below decide what a recording loaded after a restart
 * becomes.
 */
#include "recordings/recording_progress.h"

#include <algorithm>

namespace lumaserve {

RecordingProgress::RecordingProgress(Recording r, std::optional<Gap> resumed)
    : r_(std::move(r)), pending_(std::move(resumed)) {}

void RecordingProgress::stream_refused(std::string why) {
  last_failure_ = std::move(why);
}

bool RecordingProgress::stream_lost(int64_t now_ms, std::string why) {
  last_failure_ = why;
  if (!part_open_) return false;
  // The gap runs from the last write, not from when the loss was noticed: a last write at 5000500
  // ms gives 5000 s.
  int64_t from = r_.ended_at_ms ? r_.ended_at_ms / 1000 : now_ms / 1000;
  pending_ = Gap{from, 0, std::move(why)};
  part_open_ = false;
  return true;
}

bool RecordingProgress::part_begins(int64_t now_ms) {
  if (part_open_) return false;
  // Only the first part can start late; later gaps come from stream_lost. With a padded start of
  // 1000 s, a first write at 1002000 ms leaves no gap, and one at 1002001 ms leaves a gap from
  // 1000 to 1002.
  if (!pending_ && r_.parts == 0 &&
      now_ms - r_.padded_start() * 1000 > kLateStartMs)
    pending_ = Gap{r_.padded_start(), 0, last_failure_};
  if (pending_) {
    pending_->to = now_ms / 1000;
    r_.gaps.push_back(*pending_);
    pending_.reset();
  }
  part_open_ = true;
  r_.parts++;
  if (!r_.started_at_ms) r_.started_at_ms = now_ms;
  return true;
}

void RecordingProgress::wrote(uint64_t bytes, int64_t now_ms) {
  r_.bytes += bytes;
  r_.ended_at_ms = now_ms;
}

void RecordingProgress::write_failed(std::string why) {
  stopped_why_ = std::move(why);
}

bool RecordingProgress::finish(RunEnd how, int64_t now_ms) {
  const int64_t end_ms = r_.padded_end() * 1000;
  // Before its padded end, a stopping gateway leaves the recording untouched so that it can
  // resume, unless a write had failed.
  if (how == RunEnd::stopping && stopped_why_.empty() && now_ms < end_ms)
    return false;
  // Nothing was ever written, so the whole padded time becomes one gap.
  if (!part_open_ && !pending_ && r_.parts == 0)
    pending_ = Gap{r_.padded_start(), 0, last_failure_};
  if (pending_) {
    pending_->to = std::min(now_ms, end_ms) / 1000;
    r_.gaps.push_back(*pending_);
    pending_.reset();
  }
  part_open_ = false;
  RecState cut_short = r_.bytes ? RecState::partial : RecState::failed;
  // The order sets which reason wins: a failed write, then a cancel, then nothing written, then
  // the first gap.
  if (!stopped_why_.empty()) {
    r_.state = cut_short;
    r_.reason = stopped_why_;
  } else if (how == RunEnd::cancelled) {
    r_.state = cut_short;
    r_.reason = reason::kCancelled;
  } else if (r_.bytes == 0) {
    r_.state = RecState::failed;
    r_.reason = last_failure_;
  } else if (!r_.gaps.empty()) {
    r_.state = RecState::partial;
    r_.reason = r_.gaps.front().reason;
  } else {
    r_.state = RecState::done;
    r_.reason.clear();
  }
  return true;
}

int64_t last_write_s(const Recording &r) {
  return r.ended_at_ms ? r.ended_at_ms / 1000 : r.padded_start();
}

Restart after_restart(Recording *r, int64_t last_write, int64_t now_s,
                      std::optional<Gap> *resumed) {
  if (r->state == RecState::scheduled && now_s >= r->padded_end()) {
    r->state = RecState::failed;
    r->reason = "the gateway was not running";
    return Restart::missed;
  }
  if (r->state != RecState::recording) return Restart::unchanged;
  // Nothing was written and its time has not begun, so it can simply wait again.
  if (r->parts == 0 && now_s < r->padded_start()) {
    r->state = RecState::scheduled;
    return Restart::rescheduled;
  }
  // What was written is kept, and the rest of its time, if any is left,
  // recorded after a gap.
  if (now_s < r->padded_end()) {
    *resumed = Gap{last_write, 0, reason::kRestarted};
    return Restart::resumes;
  }
  // Its time is over, so the gap is closed at once at the padded end.
  r->gaps.push_back({last_write, r->padded_end(), reason::kRestarted});
  r->state = r->bytes > 0 ? RecState::partial : RecState::failed;
  r->reason = reason::kRestarted;
  return Restart::cut_off;
}

}  // namespace lumaserve
