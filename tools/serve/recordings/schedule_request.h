// A recording asked for through the API, read from the JSON body of a
// POST: a channel between two times, a guide event on a channel, or a
// series rule. The reading checks the members' forms; what needs the
// line-up, the guide or the clock is the recorder's to check.
//
// Thread safety: plain data and a pure function.
#ifndef LUMATUNER_SERVE_SCHEDULE_REQUEST_H
#define LUMATUNER_SERVE_SCHEDULE_REQUEST_H

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "recordings/recording.h"

namespace lumaserve {

// The member of a request at fault (empty for the body as a whole) and a
// sentence a client can show.
struct RequestFault {
  std::string member;
  std::string message;
};

struct ScheduleRequest {
  enum class Kind { times, event, series };
  Kind kind = Kind::times;
  // As the client named it; a series rule may leave it out (any channel).
  std::optional<std::string> channel;
  std::string title;  // empty: the event's, else the channel's name
  int pre_padding = kDefaultPrePadding;
  int post_padding = kDefaultPostPadding;
  int64_t start = 0, end = 0;  // Kind::times, Unix seconds
  uint32_t event = 0;          // Kind::event: the guide's id on the channel
  std::string series;          // Kind::series: the title to record
  bool new_only = true;        // Kind::series
  // The first member at fault. Reading stops there, so what comes before
  // it in the order above (paddings, title, channel) is set and the rest
  // is not.
  std::optional<RequestFault> fault;
};

// The longest title or series title taken, in bytes.
constexpr size_t kMaxTitle = 200;
// The most padding on either side, in seconds.
constexpr int kMaxPadding = 3600;
// The longest recording, unpadded, in seconds.
constexpr int64_t kMaxLength = 24 * 3600;

ScheduleRequest parse_schedule_request(const nlohmann::json &body);

}  // namespace lumaserve

#endif
