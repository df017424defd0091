#include "recordings/tuner_demand.h"

#include <algorithm>
#include <set>

namespace lumaserve {

std::vector<int64_t> clashes(const std::vector<TunerDemand> &others,
                             const TunerDemand &candidate, size_t tuners) {
  // The need only rises where an item starts: those moments within the
  // candidate's time, and its own start, are the ones to look at.
  std::vector<int64_t> moments = {candidate.from};
  for (const TunerDemand &o : others)
    if (o.from > candidate.from && o.from < candidate.to)
      moments.push_back(o.from);
  std::sort(moments.begin(), moments.end());
  for (int64_t t : moments) {
    std::set<uint32_t> frequencies = {candidate.frequency};
    std::vector<int64_t> under_way;
    for (const TunerDemand &o : others)
      if (o.from <= t && t < o.to && o.to > o.from) {
        frequencies.insert(o.frequency);
        // Those of the candidate's multiplex share its tuner: no clash.
        if (o.frequency != candidate.frequency) under_way.push_back(o.id);
      }
    if (frequencies.size() > tuners) {
      std::sort(under_way.begin(), under_way.end());
      return under_way;
    }
  }
  return {};
}

}  // namespace lumaserve
