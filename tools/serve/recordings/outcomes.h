// What the recorder answers: recordings as the API shows them, and the
// outcome of each thing asked of it, for the routes to turn into statuses
// and bodies.
//
// Thread safety: plain data.
#ifndef LUMATUNER_SERVE_OUTCOMES_H
#define LUMATUNER_SERVE_OUTCOMES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "recordings/recording.h"

namespace lumaserve {

// A recording with, while it is scheduled, the recordings that would
// leave it no tuner then (empty when it fits).
struct RecordingView {
  Recording recording;
  std::optional<std::vector<int64_t>> clashes;
};

struct RecordingList {
  std::vector<RecordingView> recordings;
  std::vector<SeriesRule> rules;
  size_t tuners = 0;
  std::string dir;
};

namespace outcome {

struct Added {
  RecordingView recording;
};
// A series rule made, with the showings it picked at once.
struct RuleAdded {
  SeriesRule rule;
  std::vector<RecordingView> picks;
};
struct Invalid {
  std::string member;  // empty for the body as a whole
  std::string message;
};
// No such channel, event, recording or rule; the message says which.
struct NotFound {
  std::string message;
};
// Not enough tuners then: how many there are, and the recordings that
// hold them.
struct Clash {
  size_t tuners = 0;
  std::vector<RecordingView> in_the_way;
};
// What was asked needs the guide, which the gateway runs without.
struct NoGuide {
  std::string message;
};
// A recording cancelled: stopped and kept (as partial or failed), or
// gone, with its file when it had one.
struct Cancelled {
  RecordingView recording;
  bool gone = false;
};
struct RuleEnded {
  int64_t id = 0;
};

}  // namespace outcome

using AddOutcome =
    std::variant<outcome::Added, outcome::RuleAdded, outcome::Invalid,
                 outcome::NotFound, outcome::Clash, outcome::NoGuide>;
using GetOutcome = std::variant<RecordingView, outcome::NotFound>;
using CancelOutcome = std::variant<outcome::Cancelled, outcome::NotFound>;
using EndRuleOutcome = std::variant<outcome::RuleEnded, outcome::NotFound>;

}  // namespace lumaserve

#endif
