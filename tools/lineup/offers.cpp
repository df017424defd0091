/*
 * Turns a line-up into the list of programs a player can be given and settles each one's key in a
 * single pass, so the line-up's order decides who gets a contested virtual channel. Sorting is a
 * separate step over the finished list and leaves the keys alone. Both treat an empty or "0"
 * virtual channel as none.
 */
#include "offers.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "box_text.h"

namespace lt {

std::string frequency_key(uint32_t frequency, uint16_t number) {
  return std::to_string(frequency) + "-" + std::to_string(number);
}

namespace {

// "9.1", "9-1", "9" as numbers; empty for "0" or none.
std::vector<unsigned long> channel_numbers(const std::string &vchannel) {
  // "11.1" gives {11, 1}, which sorts after {9, 1} as numbers though not as text. Text without
  // digits gives a single 0 and ends the loop, since strtoul then does not move.
  std::vector<unsigned long> out;
  if (vchannel.empty() || vchannel == "0") return out;
  const char *p = vchannel.c_str();
  while (*p) {
    char *end = nullptr;
    out.push_back(std::strtoul(p, &end, 10));
    if (end == p) break;
    p = *end ? end + 1 : end;
  }
  return out;
}

}  // namespace

void channel_order(std::vector<Offer> *programs) {
  std::stable_sort(programs->begin(), programs->end(),
                   [](const Offer &a, const Offer &b) {
                     std::vector<unsigned long> x = channel_numbers(a.vchannel),
                                                y = channel_numbers(b.vchannel);
                     if (x.empty() != y.empty()) return !x.empty();
                     if (x != y) return x < y;
                     if (a.frequency != b.frequency)
                       return a.frequency < b.frequency;
                     return a.number < b.number;
                   });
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
      // The insert runs last, so only an offered program claims a channel: of two with "9.1", the
      // second keeps its frequency key, such as "509000000-4".
      if (!o.vchannel.empty() && o.vchannel != "0" &&
          taken.insert(o.vchannel).second)
        o.key = o.vchannel;
      out.programs.push_back(std::move(o));
    }
  }
  return out;
}

}  // namespace lt
