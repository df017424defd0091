// How many tuners a set of recordings needs: the recordings of one
// multiplex share a tuner, so at any moment the need is the number of
// distinct frequencies among the recordings under way, padding included.
//
// Thread safety: pure functions.
#ifndef LUMATUNER_SERVE_TUNER_DEMAND_H
#define LUMATUNER_SERVE_TUNER_DEMAND_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumaserve {

struct TunerDemand {
  int64_t id = 0;
  uint32_t frequency = 0;
  int64_t from = 0, to = 0;  // padded, Unix seconds; [from, to)
};

// The items that, with `candidate`, need more than `tuners` tuners at
// some moment of the candidate's time: those of other multiplexes under
// way at the first such moment, by id. Empty when the candidate fits.
std::vector<int64_t> clashes(const std::vector<TunerDemand> &others,
                             const TunerDemand &candidate, size_t tuners);

}  // namespace lumaserve

#endif
