// The guide as the gateway serves it: the line-up's channels under the
// names the playlist gives them (tvg-id, channel number, name), each with
// the events of the guide channel that carries it, written out as XMLTV
// for media servers and as JSON for the page. Rendering only: the callers
// read the line-up and the store.
#ifndef LUMATUNER_SERVE_GUIDE_FEED_H
#define LUMATUNER_SERVE_GUIDE_FEED_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineup/lineup_store.h"
#include "store/guide_store.h"

namespace lumaserve {

struct FeedChannel {
  std::string key;     // the stream's key ("9.1", "FREQUENCY-PROGRAM")
  std::string id;      // the playlist's tvg-id
  std::string number;  // the virtual channel; may be empty
  std::string name;
  // The guide channel on the same frequency and program, if any.
  std::optional<GuideChannelRow> guide;
};

// One per program, in the playlist's (channel) order. `guide_of` gives the
// guide channel of (frequency, program) when there is one.
template <typename GuideOf>
std::vector<FeedChannel> feed_channels(std::vector<Program> programs,
                                       uint32_t default_box, GuideOf guide_of);

// XMLTV: a <channel> per feed channel, with display names "NUMBER NAME",
// "NAME" and "NUMBER", then every event of each one's guide channel as a
// <programme> in UTC. `events` by guide channel, then start, as the store
// gives them; a channel with no guide has no programmes.
std::string guide_xmltv(const std::vector<FeedChannel> &channels,
                        const std::vector<GuideEventRow> &events);

// {"from", "to", "channels": [{"key", "id", "number", "name", "guide"
// (the guide channel's id or null), "events": [{"event_id", "start",
// "end", "title", "description", "extended", "genres", "ratings",
// "language"}]}]}, times in Unix seconds UTC.
nlohmann::json guide_json(const std::vector<FeedChannel> &channels,
                          const std::vector<GuideEventRow> &events,
                          int64_t from, int64_t to);

// Implementation of the template above.
FeedChannel feed_channel(const Program &p, uint32_t default_box,
                         std::optional<GuideChannelRow> guide);

template <typename GuideOf>
std::vector<FeedChannel> feed_channels(std::vector<Program> programs,
                                       uint32_t default_box, GuideOf guide_of) {
  lt::channel_order(&programs);
  std::vector<FeedChannel> out;
  out.reserve(programs.size());
  for (const Program &p : programs)
    out.push_back(
        feed_channel(p, default_box, guide_of(p.frequency, p.number)));
  return out;
}

}  // namespace lumaserve

#endif
