// The constant table from which the channel list is built: each row is a
// run of equally spaced channels of one plan.
#ifndef LUMATUNER_CHANNELS_CHANNEL_RANGES_H
#define LUMATUNER_CHANNELS_CHANNEL_RANGES_H

#include <cstdint>

struct lumatuner_channel_range_t {
  uint32_t channel_map;  // the plan's single bit; 0 ends the table
  uint8_t first_channel;
  uint8_t last_channel;     // inclusive
  uint32_t base_frequency;  // Hz, of first_channel
  uint32_t spacing;         // Hz between consecutive channels
};

namespace lumatuner::channels {

// Rows of one plan together, plans in map-bit order, then a row of map 0.
extern const lumatuner_channel_range_t kChannelRanges[];
// At least the channels the rows make, all together; the table's file
// checks it, so the list can be built into storage of this size.
constexpr unsigned kMaxChannels = 1024;

}  // namespace lumatuner::channels

#endif
