/*
 * Builds the API's JSON from the recorder's answers. The overload for a single recording is the
 * base: the list, the added rule and the clash all call it, so a recording looks the same in each.
 */
#include "recordings/api_json.h"

namespace lumaserve {

nlohmann::json api_json(const RecordingView &view) {
  nlohmann::json j = to_json(view.recording);
  j["url"] = "/recordings/" + std::to_string(view.recording.id) + ".ts";
  // Without a clash list the member is left out; an empty list still gives [], which says that
  // nothing clashes.
  if (view.clashes) {
    nlohmann::json ids = nlohmann::json::array();
    for (int64_t id : *view.clashes) ids.push_back(id);
    j["clashes"] = ids;
  }
  return j;
}

nlohmann::json api_json(const RecordingList &list) {
  nlohmann::json recs = nlohmann::json::array();
  for (const RecordingView &view : list.recordings)
    recs.push_back(api_json(view));
  nlohmann::json rules = nlohmann::json::array();
  for (const SeriesRule &rule : list.rules) rules.push_back(to_json(rule));
  return {{"recordings", recs},
          {"series", rules},
          {"tuners", list.tuners},
          {"dir", list.dir}};
}

nlohmann::json api_json(const outcome::RuleAdded &added) {
  nlohmann::json j = to_json(added.rule);
  j["state"] = "rule";
  j["recordings"] = nlohmann::json::array();
  j["clashes"] = nlohmann::json::array();
  // A clash shows twice: if pick 4 clashes with 9 and pick 5 with none, the top "clashes" is [4],
  // and pick 4 carries its own [9].
  for (const RecordingView &pick : added.picks) {
    if (pick.clashes && !pick.clashes->empty())
      j["clashes"].push_back(pick.recording.id);
    j["recordings"].push_back(api_json(pick));
  }
  return j;
}

nlohmann::json api_json(const outcome::Clash &clash) {
  nlohmann::json j = {
      {"error", "not enough tuners: " + std::to_string(clash.tuners) +
                    " in all, and these recordings need them then"},
      {"clashes", nlohmann::json::array()}};
  for (const RecordingView &view : clash.in_the_way)
    j["clashes"].push_back(api_json(view));
  return j;
}

}  // namespace lumaserve
