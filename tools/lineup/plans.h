// The six channel plans by name: the names the tools take on the command
// line and in requests, and write into line-ups.
#ifndef LUMATUNER_LINEUP_PLANS_H
#define LUMATUNER_LINEUP_PLANS_H

#include <cstdint>
#include <string>
#include <vector>

namespace lt {

struct PlanName {
  uint32_t map;
  const char *name;
};

// In the library's bit order: us-bcast, us-cable, us-hrc, us-irc,
// uk-bcast, nz-bcast.
const std::vector<PlanName> &plan_names();
// The name of one plan's bit; "unknown" for anything else.
const char *plan_name(uint32_t single_map);
// The bit of a plan name; 0 when there is no such plan.
uint32_t plan_bit(const std::string &name);
// "us-bcast,us-cable" (also space separated) to a mask; false with the
// unknown name in *why.
bool parse_plan_list(const std::string &text, uint32_t *mask, std::string *why);
// The names of the plans in a mask, in plan_names() order.
std::vector<std::string> plan_list(uint32_t mask);

}  // namespace lt

#endif
