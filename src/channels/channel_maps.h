// Names of the channel plans and conversions between a plan's name and its
// map bit, shared by the channel list and host-side tools.
#ifndef LUMATUNER_CHANNELS_CHANNEL_MAPS_H
#define LUMATUNER_CHANNELS_CHANNEL_MAPS_H

#include <cstdint>

namespace lumatuner::channels {

struct ChannelMapName {
  uint32_t map;
  const char *name;
};

// The six plans in the order of the range table.
constexpr int kChannelMapCount = 6;
extern const ChannelMapName kChannelMaps[kChannelMapCount];

// Name of a single plan bit ("us-bcast" ...); "unknown" for 0, a
// combination of bits or an undefined bit.
const char *channel_map_name(uint32_t map);

// Plan bit of an exact name; 0 when no plan has that name (or name is null).
uint32_t channel_map_from_name(const char *name);

}  // namespace lumatuner::channels

#endif
