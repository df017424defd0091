/*
 * Converts between plan bits and plan names by linear search of one table, comparing whole values
 * in both directions.
 */
#include "channels/channel_maps.h"

#include <cstring>

#include "lumatuner.h"

namespace lumatuner::channels {

// A new plan needs kChannelMapCount raised too; a count above the rows given leaves null names,
// which strcmp must not receive.
const ChannelMapName kChannelMaps[kChannelMapCount] = {
    {LUMATUNER_CHANNEL_MAP_US_BCAST, "us-bcast"},
    {LUMATUNER_CHANNEL_MAP_US_CABLE, "us-cable"},
    {LUMATUNER_CHANNEL_MAP_US_HRC, "us-hrc"},
    {LUMATUNER_CHANNEL_MAP_US_IRC, "us-irc"},
    {LUMATUNER_CHANNEL_MAP_UK_BCAST, "uk-bcast"},
    {LUMATUNER_CHANNEL_MAP_NZ_BCAST, "nz-bcast"},
};

const char *channel_map_name(uint32_t map) {
  for (const ChannelMapName &m : kChannelMaps)
    if (m.map == map) return m.name;
  return "unknown";
}

uint32_t channel_map_from_name(const char *name) {
  if (!name) return 0;
  for (const ChannelMapName &m : kChannelMaps)
    if (std::strcmp(m.name, name) == 0) return m.map;
  return 0;
}

}  // namespace lumatuner::channels
