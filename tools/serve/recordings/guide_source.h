// What the recorder reads of the guide: the events it follows when they
// move and those its series rules pick from.
//
// Thread safety: a guide's members may be called from any thread.
#ifndef LUMATUNER_SERVE_GUIDE_SOURCE_H
#define LUMATUNER_SERVE_GUIDE_SOURCE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumaserve {

// A guide event on a channel of the line-up.
struct GuideEvent {
  std::string channel;  // the program's key ("9.1")
  std::string guide_channel;
  uint32_t id = 0;
  int64_t start = 0, end = 0;
  std::string title, description;
};

class RecordingGuide {
 public:
  virtual ~RecordingGuide() = default;
  // The event `id` on the program's channel, when the guide has it.
  virtual std::optional<GuideEvent> event(const std::string &channel,
                                          uint32_t id) = 0;
  // Events starting in [from, to) on the program's channel, or on every
  // channel of the line-up when `channel` is empty; by start.
  virtual std::vector<GuideEvent> events(const std::string &channel,
                                         int64_t from, int64_t to) = 0;
};

}  // namespace lumaserve

#endif
