// channels: the built-in channel plans, and conversions between channels
// and frequencies.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command.h"
#include "commands.h"
#include "errors.h"
#include "exit_codes.h"
#include "lumatuner.h"
#include "plans.h"
#include "texts.h"

namespace lt {

namespace {

using json = nlohmann::ordered_json;

// One plan's answer to a lookup. plan points at the name held by the plan_names() entry and is not
// a copy.
struct Match {
  const char *plan;
  unsigned number;
  uint32_t frequency;
};

// The plans of mask where look finds a channel, in the plans' order.
template <typename Look>
std::vector<Match> matches(uint32_t mask, Look look) {
  std::vector<Match> out;
  for (const PlanName &p : plan_names()) {
    // The mask is a set of bits, so a plan takes part as soon as its map shares a bit with it.
    if (!(mask & p.map)) continue;
    // look gets the match with the plan name set and both numbers 0, and fills in the rest; when
    // it returns false the half-filled match is dropped.
    Match m{p.name, 0, 0};
    if (look(p.map, &m)) out.push_back(m);
  }
  return out;
}

// {key: value, "channels": [...]} in JSON, else a "plan:N  Hz" line each.
void print_matches(const std::vector<Match> &found, bool as_json,
                   const char *key, uint32_t value, FILE *out) {
  // With nothing found the text form prints no line at all, while the JSON form still prints an
  // object with an empty "channels" list.
  if (!as_json) {
    for (const Match &m : found)
      std::fprintf(out, "%s:%u  %u Hz\n", m.plan, m.number, m.frequency);
    return;
  }
  json list = json::array();
  for (const Match &m : found)
    list.push_back(
        {{"map", m.plan}, {"number", m.number}, {"frequency", m.frequency}});
  // ordered_json keeps the order of insertion, so the value asked for is printed ahead of the
  // list.
  json j;
  j[key] = value;
  j["channels"] = list;
  std::fprintf(out, "%s\n", j.dump(2).c_str());
}

// --frequency: the channel at that frequency in each plan.
int channels_at(const ChannelsOptions &o, uint32_t mask, FILE *out) {
  uint32_t hz = 0;
  if (!parse_frequency(o.frequency, &hz)) {
    error("--frequency: \"%s\" is not a frequency (Hz, or with k, M, G)",
          o.frequency.c_str());
    return kExitUsage;
  }
  // The lookup goes from frequency to number and back, so each match shows the plan's own
  // frequency for that number; the value the user typed, as parsed, appears only under the
  // "frequency" key and in the error text.
  std::vector<Match> found = matches(mask, [hz](uint32_t map, Match *m) {
    uint8_t n = lumatuner_channel_frequency_to_number(map, hz);
    // Number 0 means that the plan has no channel there, so it never reaches the output as a
    // channel.
    if (!n) return false;
    m->number = n;
    m->frequency = lumatuner_channel_number_to_frequency(map, n);
    return true;
  });
  // Printing comes before the check for an empty result, so a script reading --json gets a
  // document even when the exit code is kExitRefused.
  print_matches(found, o.json, "frequency", hz, out);
  if (found.empty()) {
    error("no channel of %s at %u Hz",
          o.map.empty() ? "any plan" : o.map.c_str(), hz);
    return kExitRefused;
  }
  return kExitOk;
}

// --channel: that channel's frequency in each plan (or in those PLAN: names).
int frequencies_of(const ChannelsOptions &o, uint32_t mask, FILE *out) {
  std::string number = o.channel;
  // The text before the first colon takes the same plan names as --map, the rest is the number:
  // "us-bcast:17" gives "us-bcast" and "17".
  size_t colon = number.find(':');
  if (colon != std::string::npos) {
    std::string why;
    if (!parse_plan_list(number.substr(0, colon), &mask, &why)) {
      error("--channel: %s", why.c_str());
      return kExitUsage;
    }
    number = number.substr(colon + 1);
  }
  // These checks run before std::stoul, which throws on text without digits and on values too
  // large for it. With at most three digits neither can happen: "1000" fails on length, "256"
  // passes here and fails the range test, "007" is accepted as 7.
  bool digits = !number.empty() && number.size() <= 3;
  for (char c : number) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stoul(number) < 1 || std::stoul(number) > 255) {
    error(
        "--channel: \"%s\" is not a channel number (1 to 255, or "
        "PLAN:N)",
        o.channel.c_str());
    return kExitUsage;
  }
  // The cast loses nothing, since the range test left only 1 to 255.
  uint8_t n = static_cast<uint8_t>(std::stoul(number));
  std::vector<Match> found = matches(mask, [n](uint32_t map, Match *m) {
    m->number = n;
    m->frequency = lumatuner_channel_number_to_frequency(map, n);
    // A frequency of 0 means that the plan lacks this channel number.
    return m->frequency != 0;
  });
  print_matches(found, o.json, "channel", n, out);
  if (found.empty()) {
    error("no plan has channel %u", n);
    return kExitRefused;
  }
  return kExitOk;
}

// Every channel of each plan of mask.
int list_plans(uint32_t mask, bool as_json, FILE *out) {
  json plans = json::array();
  for (const PlanName &p : plan_names()) {
    if (!(mask & p.map)) continue;
    // Text lines go out during the walk, but JSON must be one document, so its channels are
    // gathered per plan and printed after the last one. In text mode this array stays empty.
    json chans = json::array();
    if (!as_json)
      std::fprintf(out, "%s: %u channels\n", p.name,
                   lumatuner_channel_list_total_count(p.map));
    // The walk ends when the library returns null; each step needs the map that the first entry
    // came from.
    for (const lumatuner_channel_entry_t *e =
             lumatuner_channel_list_first(p.map);
         e; e = lumatuner_channel_list_next(p.map, e)) {
      unsigned n = lumatuner_channel_entry_channel_number(e);
      uint32_t hz = lumatuner_channel_entry_frequency(e);
      if (as_json)
        chans.push_back({{"number", n}, {"frequency", hz}});
      else
        std::fprintf(out, "  %-14s %10u Hz\n", lumatuner_channel_entry_name(e),
                     hz);
    }
    if (as_json) plans.push_back({{"map", p.name}, {"channels", chans}});
  }
  if (as_json) {
    json j;
    j["plans"] = plans;
    std::fprintf(out, "%s\n", j.dump(2).c_str());
  }
  return kExitOk;
}

}  // namespace

// Picks one of three jobs: --frequency first, then --channel, and the full listing when neither is
// given. The command line cannot give both, but a direct caller that fills both fields gets the
// frequency lookup.
int cmd_channels(const ChannelsOptions &o, FILE *out) {
  uint32_t mask = 0;
  // Without --map the mask is the union of all plans, so each lookup covers every one of them.
  for (const PlanName &p : plan_names()) mask |= p.map;
  std::string why;
  if (!o.map.empty() && !parse_plan_list(o.map, &mask, &why)) {
    error("--map: %s", why.c_str());
    return kExitUsage;
  }
  if (!o.frequency.empty()) return channels_at(o, mask, out);
  if (!o.channel.empty()) return frequencies_of(o, mask, out);
  return list_plans(mask, o.json, out);
}

namespace {

class ChannelsCommand : public Command {
 public:
  ChannelsCommand()
      : Command("channels",
                "The built-in channel plans, and conversions between "
                "channels and frequencies") {}

  void add_options(CLI::App *cmd) override {
    // CLI11 keeps references to these fields and writes them while parsing, so the command object
    // must stay alive and in place until then.
    cmd->add_option("--map", options_.map,
                    "Only these plans (names, comma separated)");
    CLI::Option *frequency = cmd->add_option(
        "--frequency", options_.frequency,
        "The channels at this frequency (Hz; or with k, M, G: 473M)");
    CLI::Option *channel =
        cmd->add_option("--channel", options_.channel,
                        "The frequency of channel N in each plan (or PLAN:N)");
    // Makes CLI11 reject a command line that has both options, before run() is called.
    frequency->excludes(channel);
    cmd->add_flag("--json", options_.json, "Print JSON");
  }

  int run() override { return cmd_channels(options_, stdout); }

 private:
  ChannelsOptions options_;
};

}  // namespace

// The class is local to this file, so the rest of the tool gets the command through this function,
// as a Command.
std::unique_ptr<Command> channels_command() {
  return std::make_unique<ChannelsCommand>();
}

}  // namespace lt
