#include "offers.h"

#include <set>

#include "box_text.h"

namespace lt {

std::string frequency_key(uint32_t frequency, uint16_t number) {
  return std::to_string(frequency) + "-" + std::to_string(number);
}

Offers offered_programs(const Lineup &lineup) {
  Offers out;
  std::set<std::string> taken;
  for (const LineupFrequency &f : lineup.frequencies) {
    for (const LineupProgram &p : f.programs) {
      if (p.encrypted) {
        out.encrypted++;
        continue;
      }
      if (p.number <= 0) {
        out.unnumbered++;
        continue;
      }
      Offer o;
      o.frequency = f.frequency;
      o.number = static_cast<uint16_t>(p.number);
      o.vchannel = utf8_text(p.virtual_channel);
      o.name = utf8_text(p.name);
      o.device_id = f.device_id;
      o.key = frequency_key(o.frequency, o.number);
      if (!o.vchannel.empty() && o.vchannel != "0" &&
          taken.insert(o.vchannel).second)
        o.key = o.vchannel;
      out.programs.push_back(std::move(o));
    }
  }
  return out;
}

}  // namespace lt
