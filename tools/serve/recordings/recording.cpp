/*
 * Converts recordings and series rules to JSON and back, and recording states to text and back.
 * Times are written as ISO 8601 text through iso8601_utc and read with parse_iso8601, while the
 * first and last write stay integers in milliseconds. Reading builds a local object and moves it
 * to the caller only when all of it was understood, so a false return leaves the caller's object
 * as it was.
 */
#include "recordings/recording.h"

#include "recordings/api_time.h"

namespace lumaserve {

namespace {

// Indexed by the value of RecState, so the order must match the enum's. A state added there needs
// its text here and a higher bound in parse_state's loop, which stops at 5.
constexpr const char *kStates[] = {"scheduled", "recording", "done", "partial",
                                   "failed"};

}  // namespace

const char *state_text(RecState state) {
  return kStates[static_cast<int>(state)];
}

bool parse_state(const std::string &text, RecState *out) {
  for (int i = 0; i < 5; i++)
    if (text == kStates[i]) {
      *out = static_cast<RecState>(i);
      return true;
    }
  return false;
}

// Optional members are left out when empty or zero, and from_json gives a missing one that same
// empty or zero value, so a round trip loses nothing. The padded times and each gap's "seconds"
// are derived: they are written for readers, and from_json ignores them.
nlohmann::json to_json(const Recording &r) {
  nlohmann::json gaps = nlohmann::json::array();
  for (const Gap &g : r.gaps)
    gaps.push_back({{"from", iso8601_utc(g.from)},
                    {"to", iso8601_utc(g.to)},
                    {"seconds", g.to - g.from},
                    {"reason", g.reason}});
  nlohmann::json j = {{"id", r.id},
                      {"kind", r.kind},
                      {"channel", r.channel},
                      {"title", r.title},
                      {"start", iso8601_utc(r.start)},
                      {"end", iso8601_utc(r.end)},
                      {"pre_padding", r.pre_padding},
                      {"post_padding", r.post_padding},
                      {"padded_start", iso8601_utc(r.padded_start())},
                      {"padded_end", iso8601_utc(r.padded_end())},
                      {"state", state_text(r.state)},
                      {"file", r.file},
                      {"bytes", r.bytes},
                      {"parts", r.parts},
                      {"gaps", gaps}};
  if (!r.reason.empty()) j["reason"] = r.reason;
  if (!r.event_channel.empty())
    j["event"] = {{"channel", r.event_channel}, {"id", r.event_id}};
  if (!r.description.empty()) j["description"] = r.description;
  // Here "series" is the numeric id of the rule, and 0 means no rule picked the recording; in a
  // SeriesRule's JSON the same key holds the title.
  if (r.rule) j["series"] = r.rule;
  if (r.started_at_ms) j["started_at_ms"] = r.started_at_ms;
  if (r.ended_at_ms) j["ended_at_ms"] = r.ended_at_ms;
  return j;
}

// Only id, channel, start, end and state are required. at() throws when a member is missing, and
// get() and value() throw on a wrong type; the catch turns each of these into false.
bool from_json(const nlohmann::json &j, Recording *out) {
  if (!j.is_object()) return false;
  try {
    Recording r;
    r.id = j.at("id").get<int64_t>();
    r.kind = j.value("kind", "once");
    r.channel = j.at("channel").get<std::string>();
    r.title = j.value("title", "");
    if (!parse_iso8601(j.at("start").get<std::string>(), &r.start) ||
        !parse_iso8601(j.at("end").get<std::string>(), &r.end) ||
        !parse_state(j.at("state").get<std::string>(), &r.state))
      return false;
    r.pre_padding = j.value("pre_padding", kDefaultPrePadding);
    r.post_padding = j.value("post_padding", kDefaultPostPadding);
    // An event must have both its channel and its id; with either missing, the whole recording is
    // rejected.
    if (j.contains("event")) {
      r.event_channel = j["event"].at("channel").get<std::string>();
      r.event_id = j["event"].at("id").get<uint32_t>();
    }
    r.description = j.value("description", "");
    r.rule = j.value("series", int64_t{0});
    r.reason = j.value("reason", "");
    r.file = j.value("file", "");
    r.bytes = j.value("bytes", uint64_t{0});
    r.parts = j.value("parts", 0);
    for (const auto &g : j.value("gaps", nlohmann::json::array())) {
      Gap gap;
      // One unreadable gap time rejects the whole recording, not just that gap.
      if (!parse_iso8601(g.at("from").get<std::string>(), &gap.from) ||
          !parse_iso8601(g.at("to").get<std::string>(), &gap.to))
        return false;
      gap.reason = g.value("reason", "");
      r.gaps.push_back(gap);
    }
    r.started_at_ms = j.value("started_at_ms", int64_t{0});
    r.ended_at_ms = j.value("ended_at_ms", int64_t{0});
    *out = std::move(r);
    return true;
  } catch (const nlohmann::json::exception &) {
    return false;
  }
}

nlohmann::json to_json(const SeriesRule &r) {
  return {{"id", r.id},
          {"series", r.title},
          {"channel", r.channel},
          {"new_only", r.new_only},
          {"pre_padding", r.pre_padding},
          {"post_padding", r.post_padding}};
}

// Needs only id and "series". A missing channel becomes empty, which matches any channel, and a
// missing new_only becomes true.
bool from_json(const nlohmann::json &j, SeriesRule *out) {
  if (!j.is_object()) return false;
  try {
    SeriesRule r;
    r.id = j.at("id").get<int64_t>();
    r.title = j.at("series").get<std::string>();
    r.channel = j.value("channel", "");
    r.new_only = j.value("new_only", true);
    r.pre_padding = j.value("pre_padding", kDefaultPrePadding);
    r.post_padding = j.value("post_padding", kDefaultPostPadding);
    *out = std::move(r);
    return true;
  } catch (const nlohmann::json::exception &) {
    return false;
  }
}

}  // namespace lumaserve
