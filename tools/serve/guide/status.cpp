/*
 * Builds the guide's status as JSON from the store, the collection, the sweep and the line-up. It
 * first settles which problem to report, then merges what each source knows of a multiplex into
 * one map keyed by frequency, and lists that map in ascending order.
 */
#include "guide/status.h"

#include <map>
#include <string>

namespace lumaserve {

namespace {

struct MuxStatus {
  const GuideMultiplexRow *stored = nullptr;
  bool reading = false, sweeping = false, complete_now = false;
};

}  // namespace

// The guide and the line-up are dereferenced unchecked and must be set; the store, the collection
// and the sweep may be null.
nlohmann::json guide_status_json(const GuideStatusSources &sources) {
  GuideStore *guide = sources.guide;
  Store *store = sources.store;
  GuideCollection *collection = sources.collection;
  // A failed write is reported ahead of a store that cannot be used, and for the latter
  // store_problem goes before the guide's own message.
  std::string problem = collection ? collection->problem() : "";
  if (problem.empty() && !guide->usable())
    problem = sources.store_problem.empty() ? guide->problem()
                                            : sources.store_problem;
  nlohmann::json out;
  out["store"] = {
      {"path", store ? store->path() : sources.store_path},
      {"usable", guide->usable()},
      {"full", store && store->full()},
      {"problem", problem.empty() ? nlohmann::json() : nlohmann::json(problem)},
      {"events", guide->event_count()},
      {"revision", guide->revision()}};

  GuideSweep *sweep = sources.sweep;
  // Zero stands for no multiplex being swept and is shown as null.
  uint32_t swept = sweep ? sweep->sweeping() : 0;
  out["sweep"] = {
      {"mode", sweep ? "idle" : "off"},
      {"interval", sweep ? sweep->options().interval.count() : 0},
      {"frequency", swept ? nlohmann::json(swept) : nlohmann::json()}};

  // The map keeps pointers into rows, so rows must stay alive and unchanged until the list is
  // built.
  std::vector<GuideMultiplexRow> rows = guide->multiplexes();
  std::map<uint32_t, MuxStatus> by_frequency;
  // Indexing alone creates the entry, so a multiplex of the line-up that was never read is still
  // listed, with a null read_at and zero counts.
  for (const Program &p : sources.lineup->programs()) by_frequency[p.frequency];
  for (const GuideMultiplexRow &r : rows) by_frequency[r.frequency].stored = &r;
  if (collection)
    for (const ReadingNow &r : collection->reading()) {
      MuxStatus &m = by_frequency[r.frequency];
      m.reading = true;
      m.complete_now = m.complete_now || r.complete;
    }
  if (swept) by_frequency[swept].sweeping = true;
  nlohmann::json list = nlohmann::json::array();
  for (const auto &[frequency, m] : by_frequency) {
    nlohmann::json j = {
        {"frequency", frequency}, {"read_at", nullptr}, {"complete", false},
        {"channels", 0},          {"events", 0},        {"reading", m.reading},
        {"sweeping", m.sweeping}};
    if (m.stored) {
      j["read_at"] = lt::guide::iso_time(m.stored->read_at);
      j["complete"] = m.stored->complete;
      j["channels"] = m.stored->channels;
      j["events"] = m.stored->events;
    }
    list.push_back(std::move(j));
  }
  out["multiplexes"] = std::move(list);
  return out;
}

}  // namespace lumaserve
