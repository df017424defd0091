#include "guide/feed.h"

#include <unordered_map>
#include <utility>

#include "guide_output.h"
#include "lineup/playlist.h"

namespace lumaserve {

namespace {

using Range = std::pair<size_t, size_t>;

// Where each guide channel's events lie in `events`, which the store
// gives grouped by channel.
std::unordered_map<std::string, Range> ranges_of(
    const std::vector<GuideEventRow> &events) {
  std::unordered_map<std::string, Range> out;
  size_t i = 0;
  while (i < events.size()) {
    size_t j = i + 1;
    while (j < events.size() && events[j].channel == events[i].channel) j++;
    // A channel the store gave twice over (it should not) keeps its first
    // run rather than its events appearing twice.
    out.emplace(events[i].channel, Range{i, j});
    i = j;
  }
  return out;
}

lt::guide::Event event_of(const GuideEventRow &row, const std::string &id) {
  lt::guide::Event e;
  e.channel = id;
  e.event_id = row.event_id;
  e.times_known = true;
  e.start = row.start;
  e.end = row.end;
  e.title = row.title;
  e.description = row.description;
  e.extended = row.extended;
  e.genres = row.genres;
  e.ratings = row.ratings;
  e.language = row.language;
  return e;
}

}  // namespace

FeedChannel feed_channel(const Program &p, uint32_t default_box,
                         std::optional<GuideChannelRow> guide) {
  FeedChannel c;
  c.key = p.key;
  c.id = tvg_id(p, default_box);
  c.number = p.vchannel;
  c.name = p.name;
  if (c.name.empty() && guide) c.name = guide->name;
  if (c.name.empty()) c.name = p.key;
  c.guide = std::move(guide);
  return c;
}

std::string guide_xmltv(const std::vector<FeedChannel> &channels,
                        const std::vector<GuideEventRow> &events) {
  // The guide model's writer does the XML; here the line-up names the
  // channels and each takes its guide channel's events.
  lt::guide::Guide g;
  g.channels.reserve(channels.size());
  std::unordered_map<std::string, bool> seen;
  for (const FeedChannel &c : channels) {
    // An id is one channel's (the line-up's keys are unique); were two
    // the same, the first would stand.
    if (!seen.emplace(c.id, true).second) continue;
    lt::guide::Channel ch;
    ch.id = c.id;
    ch.number = c.number;
    ch.name = c.name;
    g.channels.push_back(std::move(ch));
  }
  auto ranges = ranges_of(events);
  g.events.reserve(events.size());
  for (const FeedChannel &c : channels) {
    if (!c.guide || !seen[c.id]) continue;
    seen[c.id] = false;
    auto it = ranges.find(c.guide->id);
    if (it == ranges.end()) continue;
    for (size_t i = it->second.first; i < it->second.second; i++)
      g.events.push_back(event_of(events[i], c.id));
  }
  return lt::guide::to_xmltv(g);
}

nlohmann::json guide_json(const std::vector<FeedChannel> &channels,
                          const std::vector<GuideEventRow> &events,
                          int64_t from, int64_t to) {
  using nlohmann::json;
  auto ranges = ranges_of(events);
  json list = json::array();
  for (const FeedChannel &c : channels) {
    json evs = json::array();
    if (c.guide) {
      auto it = ranges.find(c.guide->id);
      if (it != ranges.end())
        for (size_t i = it->second.first; i < it->second.second; i++) {
          const GuideEventRow &e = events[i];
          json ratings = json::array();
          for (const lt::guide::Rating &r : e.ratings)
            ratings.push_back({{"system", r.system}, {"value", r.value}});
          evs.push_back({{"event_id", e.event_id},
                         {"start", e.start},
                         {"end", e.end},
                         {"title", e.title},
                         {"description", e.description},
                         {"extended", e.extended},
                         {"genres", e.genres},
                         {"ratings", std::move(ratings)},
                         {"language", e.language}});
        }
    }
    list.push_back({{"key", c.key},
                    {"id", c.id},
                    {"number", c.number},
                    {"name", c.name},
                    {"guide", c.guide ? json(c.guide->id) : json(nullptr)},
                    {"events", std::move(evs)}});
  }
  return {{"from", from}, {"to", to}, {"channels", std::move(list)}};
}

}  // namespace lumaserve
