// A recording as the gateway keeps it: what was asked for (a channel
// between two times, a guide event, or an event a series rule picked),
// its padding, and what became of it; and the series rules. Plain data
// with its JSON form, which the API answers with and the store keeps.
#ifndef LUMATUNER_SERVE_RECORDING_H
#define LUMATUNER_SERVE_RECORDING_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumaserve {

constexpr int kDefaultPrePadding = 60;
constexpr int kDefaultPostPadding = 120;

enum class RecState { scheduled, recording, done, partial, failed };

const char *state_text(RecState state);
bool parse_state(const std::string &text, RecState *out);

// Why a recording is partial, as its "reason" says.
namespace reason {
constexpr const char *kBoxGone = "box gone";
constexpr const char *kNoSignal = "no signal";
constexpr const char *kDiskFull = "disk full";
constexpr const char *kRestarted = "gateway restarted";
constexpr const char *kCancelled = "cancelled";
}  // namespace reason

// A stretch of the padded time with nothing written, and why.
struct Gap {
  int64_t from = 0, to = 0;  // Unix seconds
  std::string reason;
};

struct Recording {
  int64_t id = 0;
  std::string kind = "once";  // "once", "event", "series"
  std::string channel;        // the program's key, as the playlist names it
  std::string title;
  int64_t start = 0, end = 0;  // Unix seconds, unpadded
  int pre_padding = kDefaultPrePadding;
  int post_padding = kDefaultPostPadding;
  // The guide event followed, for "event" and "series".
  std::string event_channel;
  uint32_t event_id = 0;
  std::string description;  // the event's, to tell a repeat
  int64_t rule = 0;         // the series rule that picked it
  RecState state = RecState::scheduled;
  std::string reason;  // for partial and failed
  std::string file;    // the name under the recordings directory
  uint64_t bytes = 0;
  int parts = 0;  // stretches written, one more after each gap
  std::vector<Gap> gaps;
  int64_t started_at_ms = 0, ended_at_ms = 0;  // first and last write

  int64_t padded_start() const { return start - pre_padding; }
  int64_t padded_end() const { return end + post_padding; }
  bool active() const {
    return state == RecState::scheduled || state == RecState::recording;
  }
};

struct SeriesRule {
  int64_t id = 0;
  std::string title;    // matched whole, ignoring case
  std::string channel;  // a program key; empty: any channel
  bool new_only = true;
  int pre_padding = kDefaultPrePadding;
  int post_padding = kDefaultPostPadding;
};

// The stored form, every field.
nlohmann::json to_json(const Recording &r);
bool from_json(const nlohmann::json &j, Recording *out);
nlohmann::json to_json(const SeriesRule &r);
bool from_json(const nlohmann::json &j, SeriesRule *out);

}  // namespace lumaserve

#endif
