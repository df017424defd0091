/*
 * Holds the channel plans as constant rows and proves at compile time that their channels fit the
 * list's storage. The list builder walks the rows until map 0, giving channel n the frequency base
 * + (n - first) * spacing, rounded down to a 62500 Hz step.
 */
#include "channels/channel_ranges.h"

#include "lumatuner.h"

namespace lumatuner::channels {

namespace {
constexpr uint32_t kBcast = LUMATUNER_CHANNEL_MAP_US_BCAST;
constexpr uint32_t kCable = LUMATUNER_CHANNEL_MAP_US_CABLE;
constexpr uint32_t kHrc = LUMATUNER_CHANNEL_MAP_US_HRC;
constexpr uint32_t kIrc = LUMATUNER_CHANNEL_MAP_US_IRC;
constexpr uint32_t kUk = LUMATUNER_CHANNEL_MAP_UK_BCAST;
constexpr uint32_t kNz = LUMATUNER_CHANNEL_MAP_NZ_BCAST;
}  // namespace

// Row order decides ties: us-bcast:2 and us-cable:2 are both at 57000000, and the broadcast entry
// is listed first. Bases need not be multiples of the step; us-hrc:2 at 55752700 is listed as
// 55750000.
constexpr lumatuner_channel_range_t kChannelRanges[] = {
    {kBcast, 2, 4, 57000000, 6000000},
    {kBcast, 5, 6, 79000000, 6000000},
    {kBcast, 7, 13, 177000000, 6000000},
    {kBcast, 14, 69, 473000000, 6000000},
    {kCable, 1, 1, 75000000, 6000000},
    {kCable, 2, 4, 57000000, 6000000},
    {kCable, 5, 6, 79000000, 6000000},
    {kCable, 7, 13, 177000000, 6000000},
    {kCable, 14, 22, 123000000, 6000000},
    {kCable, 23, 94, 219000000, 6000000},
    {kCable, 95, 99, 93000000, 6000000},
    {kCable, 100, 136, 651000000, 6000000},
    {kHrc, 1, 1, 73753600, 6000300},
    {kHrc, 2, 4, 55752700, 6000300},
    {kHrc, 5, 6, 79753900, 6000300},
    {kHrc, 7, 13, 175758700, 6000300},
    {kHrc, 14, 22, 121756000, 6000300},
    {kHrc, 23, 94, 217760800, 6000300},
    {kHrc, 95, 99, 91754500, 6000300},
    {kHrc, 100, 136, 649782400, 6000300},
    {kIrc, 1, 1, 75012500, 6000000},
    {kIrc, 2, 4, 57012500, 6000000},
    {kIrc, 5, 6, 81012500, 6000000},
    {kIrc, 7, 13, 177012500, 6000000},
    {kIrc, 14, 22, 123012500, 6000000},
    {kIrc, 23, 41, 219012500, 6000000},
    {kIrc, 42, 42, 333025000, 6000000},
    {kIrc, 43, 94, 339012500, 6000000},
    {kIrc, 95, 97, 93012500, 6000000},
    {kIrc, 98, 99, 111025000, 6000000},
    {kIrc, 100, 136, 651012500, 6000000},
    {kUk, 21, 68, 474000000, 8000000},
    {kNz, 25, 62, 506000000, 8000000},
    {0, 0, 0, 0, 0},
};

namespace {
// Evaluated by the compiler, so a table without its end row fails to build instead of being read
// past its end.
constexpr unsigned channels_made(const lumatuner_channel_range_t *r) {
  unsigned n = 0;
  for (; r->channel_map != 0; r++) n += r->last_channel - r->first_channel + 1u;
  return n;
}
}  // namespace
// build_list fills its array without a bounds check and relies on this; the rows now make 562
// channels.
static_assert(channels_made(kChannelRanges) <= kMaxChannels,
              "the channel list's storage is too small for the table");

}  // namespace lumatuner::channels
