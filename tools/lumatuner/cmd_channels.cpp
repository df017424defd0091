// channels: the built-in channel plans, and conversions between channels
// and frequencies.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace

// Works in one of three ways: channels at a frequency, frequencies of a channel, or a listing of
// whole plans. The frequency is looked at first, so it wins if a caller sets both. Each way walks
// plan_names() and skips the plans outside mask. The two conversions print what they found before
// they test for an empty result, which ends in kExitRefused.
int cmd_channels(const ChannelsOptions &o, FILE *out) {
  uint32_t mask = 0;
  // Each map is a set of bits, so their union selects every plan. It stands when --map is empty,
  // as the parser below then does not run.
  for (const PlanName &p : plan_names()) mask |= p.map;
  std::string why;
  if (!o.map.empty() && !parse_plan_list(o.map, &mask, &why)) {
    error("--map: %s", why.c_str());
    return kExitUsage;
  }
  if (!o.frequency.empty()) {
    uint32_t hz = 0;
    if (!parse_frequency(o.frequency, &hz)) {
      error("--frequency: \"%s\" is not a frequency (Hz, or with k, M, G)",
            o.frequency.c_str());
      return kExitUsage;
    }
    json list = json::array();
    std::string text;
    for (const PlanName &p : plan_names()) {
      if (!(mask & p.map)) continue;
      // 0 means that this plan has no channel at hz.
      uint8_t n = lumatuner_channel_frequency_to_number(p.map, hz);
      if (!n) continue;
      // Converted back from the number, so the output gives the channel's own frequency and not a
      // copy of the one asked for.
      uint32_t exact = lumatuner_channel_number_to_frequency(p.map, n);
      list.push_back({{"map", p.name}, {"number", n}, {"frequency", exact}});
      text += std::string(p.name) + ":" + std::to_string(n) + "  " +
              std::to_string(exact) + " Hz\n";
    }
    // JSON comes out even without a match, as an empty "channels" array, since list starts as an
    // array and not as null.
    if (o.json) {
      json j;
      j["frequency"] = hz;
      j["channels"] = list;
      std::fprintf(out, "%s\n", j.dump(2).c_str());
    } else {
      std::fputs(text.c_str(), out);
    }
    if (list.empty()) {
      error("no channel of %s at %u Hz",
            o.map.empty() ? "any plan" : o.map.c_str(), hz);
      return kExitRefused;
    }
    return kExitOk;
  }
  if (!o.channel.empty()) {
    std::string number = o.channel;
    size_t colon = number.find(':');
    if (colon != std::string::npos) {
      // "us-bcast:17" splits into the plan list "us-bcast" and the number "17". The plans go
      // through the same parser as --map and into the same mask.
      if (!parse_plan_list(number.substr(0, colon), &mask, &why)) {
        error("--channel: %s", why.c_str());
        return kExitUsage;
      }
      number = number.substr(colon + 1);
    }
    // With one to three digits and nothing else, std::stoul below can neither throw nor overflow.
    // "017" passes as 17, "256" fails the range, and "1a" or an empty number stops at !digits
    // before std::stoul runs.
    bool digits = !number.empty() && number.size() <= 3;
    for (char c : number) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoul(number) < 1 || std::stoul(number) > 255) {
      error(
          "--channel: \"%s\" is not a channel number (1 to 255, or "
          "PLAN:N)",
          o.channel.c_str());
      return kExitUsage;
    }
    // The range check above leaves 1 to 255, so the cast loses nothing.
    uint8_t n = static_cast<uint8_t>(std::stoul(number));
    json list = json::array();
    std::string text;
    for (const PlanName &p : plan_names()) {
      if (!(mask & p.map)) continue;
      uint32_t hz = lumatuner_channel_number_to_frequency(p.map, n);
      // 0 means that this plan lacks the channel.
      if (!hz) continue;
      list.push_back({{"map", p.name}, {"number", n}, {"frequency", hz}});
      text += std::string(p.name) + ":" + std::to_string(n) + "  " +
              std::to_string(hz) + " Hz\n";
    }
    if (o.json) {
      json j;
      j["channel"] = n;
      j["channels"] = list;
      std::fprintf(out, "%s\n", j.dump(2).c_str());
    } else {
      std::fputs(text.c_str(), out);
    }
    if (list.empty()) {
      error("no plan has channel %u", n);
      return kExitRefused;
    }
    return kExitOk;
  }
  // Text lines are printed as the walk finds them, but JSON is one document, so the plans are
  // gathered here and printed after the loop.
  json plans = json::array();
  for (const PlanName &p : plan_names()) {
    if (!(mask & p.map)) continue;
    json chans = json::array();
    if (!o.json)
      std::fprintf(out, "%s: %u channels\n", p.name,
                   lumatuner_channel_list_total_count(p.map));
    for (const lumatuner_channel_entry_t *e =
             lumatuner_channel_list_first(p.map);
         e; e = lumatuner_channel_list_next(p.map, e)) {
      unsigned n = lumatuner_channel_entry_channel_number(e);
      uint32_t hz = lumatuner_channel_entry_frequency(e);
      if (o.json)
        chans.push_back({{"number", n}, {"frequency", hz}});
      else
        std::fprintf(out, "  %-14s %10u Hz\n", lumatuner_channel_entry_name(e),
                     hz);
    }
    if (o.json) plans.push_back({{"map", p.name}, {"channels", chans}});
  }
  if (o.json) {
    json j;
    j["plans"] = plans;
    std::fprintf(out, "%s\n", j.dump(2).c_str());
  }
  return kExitOk;
}

namespace {

class ChannelsCommand : public Command {
 public:
  ChannelsCommand()
      : Command("channels",
                "The built-in channel plans, and conversions between "
                "channels and frequencies") {}

  void add_options(CLI::App *cmd) override {
    cmd->add_option("--map", options_.map,
                    "Only these plans (names, comma separated)");
    CLI::Option *frequency = cmd->add_option(
        "--frequency", options_.frequency,
        "The channels at this frequency (Hz; or with k, M, G: 473M)");
    CLI::Option *channel =
        cmd->add_option("--channel", options_.channel,
                        "The frequency of channel N in each plan (or PLAN:N)");
    // cmd_channels() would pass over --channel next to --frequency without a word, so the parser
    // refuses the pair.
    frequency->excludes(channel);
    cmd->add_flag("--json", options_.json, "Print JSON");
  }

  int run() override { return cmd_channels(options_, stdout); }

 private:
  ChannelsOptions options_;
};

}  // namespace

std::unique_ptr<Command> channels_command() {
  return std::make_unique<ChannelsCommand>();
}

}  // namespace lt
