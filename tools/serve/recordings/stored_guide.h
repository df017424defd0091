// The recorder's view of the guide kept in the store: events found by the
// line-up's program key ("9.1"), through the guide channel that carries
// that program of its multiplex.
//
// Thread safety: as GuideStore's and LineupStore's; no state of its own.
#ifndef LUMATUNER_SERVE_STORED_GUIDE_H
#define LUMATUNER_SERVE_STORED_GUIDE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lineup/lineup_store.h"
#include "recordings/guide_source.h"
#include "store/guide_store.h"

namespace lumaserve {

class StoredGuide : public RecordingGuide {
 public:
  StoredGuide(GuideStore *guide, LineupStore *lineup)
      : guide_(guide), lineup_(lineup) {}

  std::optional<GuideEvent> event(const std::string &channel,
                                  uint32_t id) override;
  std::vector<GuideEvent> events(const std::string &channel, int64_t from,
                                 int64_t to) override;

 private:
  // The events of one program of the line-up starting in [from, to).
  void add_events(const Program &p, int64_t from, int64_t to,
                  std::vector<GuideEvent> *out);

  GuideStore *const guide_;
  LineupStore *const lineup_;
};

}  // namespace lumaserve

#endif
