/*
 * Translates channel plans between names and mask bits through one table, which also fixes the
 * order in which a mask is listed.
 */
#include "plans.h"

#include "lumatuner.h"

namespace lt {

const std::vector<PlanName> &plan_names() {
  static const std::vector<PlanName> names = {
      {LUMATUNER_CHANNEL_MAP_US_BCAST, "us-bcast"},
      {LUMATUNER_CHANNEL_MAP_US_CABLE, "us-cable"},
      {LUMATUNER_CHANNEL_MAP_US_HRC, "us-hrc"},
      {LUMATUNER_CHANNEL_MAP_US_IRC, "us-irc"},
      {LUMATUNER_CHANNEL_MAP_UK_BCAST, "uk-bcast"},
      {LUMATUNER_CHANNEL_MAP_NZ_BCAST, "nz-bcast"},
  };
  return names;
}

// Matches the whole value, so a mask of two plans is "unknown".
const char *plan_name(uint32_t single_map) {
  for (const PlanName &p : plan_names())
    if (p.map == single_map) return p.name;
  return "unknown";
}

uint32_t plan_bit(const std::string &name) {
  for (const PlanName &p : plan_names())
    if (name == p.name) return p.map;
  return 0;
}

bool parse_plan_list(const std::string &text, uint32_t *mask,
                     std::string *why) {
  uint32_t m = 0;
  size_t at = 0;
  while (at <= text.size()) {
    // Either separator ends a name, so "us-bcast, us-cable" yields an empty piece between comma
    // and space, which is skipped.
    size_t end = text.find_first_of(", ", at);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(at, end - at);
    if (!name.empty()) {
      uint32_t bit = plan_bit(name);
      if (!bit) {
        *why = "unknown channel plan \"" + name + "\"";
        return false;
      }
      m |= bit;
    }
    at = end + 1;
  }
  // Empty text or bare separators end up here; *mask is written on success only, so a caller's
  // default survives a failure.
  if (!m) {
    *why = "no channel plan named";
    return false;
  }
  *mask = m;
  return true;
}

std::vector<std::string> plan_list(uint32_t mask) {
  std::vector<std::string> out;
  for (const PlanName &p : plan_names())
    if (mask & p.map) out.push_back(p.name);
  return out;
}

}  // namespace lt
