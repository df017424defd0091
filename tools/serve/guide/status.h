// /api/guide/status: where the guide is kept and whether it can be, and,
// for each multiplex of the line-up and each the store knows, when it was
// last read, whether its tables were whole, how many channels and events
// it gave, and whether a stream or a sweep reads it now.
#ifndef LUMATUNER_SERVE_GUIDE_STATUS_H
#define LUMATUNER_SERVE_GUIDE_STATUS_H

#include <string>

#include <nlohmann/json.hpp>

#include "guide/collection.h"
#include "guide/sweep.h"
#include "lineup/lineup_store.h"
#include "store/guide_store.h"
#include "store/store.h"

namespace lumaserve {

// What the status is read from, as the gateway was started; each outlives
// the routes.
struct GuideStatusSources {
  const LineupStore *lineup = nullptr;
  GuideStore *guide = nullptr;  // never null: an empty guide without a store
  Store *store = nullptr;       // null when there is none
  // Where the store was looked for and, when it could not be opened, why.
  std::string store_path, store_problem;
  GuideCollection *collection = nullptr;  // null without a kept guide
  GuideSweep *sweep = nullptr;            // null when not sweeping
};

nlohmann::json guide_status_json(const GuideStatusSources &sources);

}  // namespace lumaserve

#endif
