// The steps of GuideCollector::guide(): each standard's channels and
// events from the tables held, into one map of channels by id and one
// list of events, which guide_build.cpp then sorts and annotates. ATSC
// comes first, since a multiplex that carries both gives its programs as
// VCT channels and the DVB services of the same programs are left out.
#ifndef LUMATUNER_GUIDE_GUIDE_BUILDERS_H
#define LUMATUNER_GUIDE_GUIDE_BUILDERS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "collector_state.h"

namespace lt::guide {

using ChannelsById = std::map<std::string, Channel>;

// The text of every ETT held by its ETM id; where two ETTs give one id,
// the later in the tables' order stands.
using EttTexts = std::map<uint32_t, const std::vector<AtscString> *>;
EttTexts ett_texts(const GuideTables &t);

// Where the ATSC events go: each source id's channel, and the stream's
// transport stream id for a source that no VCT lists.
struct AtscSources {
  std::map<uint16_t, std::string> channel_of;
  uint16_t stream_tsid = 0;
};

// The channels of every VCT held, with their ETT texts.
AtscSources add_atsc_channels(const GuideTables &t, const EttTexts &texts,
                              ChannelsById *channels);

// The events of every ATSC EIT held, once each by channel, event id and
// start; a source without a channel gets a bare one. Returns how many
// events have no UTC time (there is no STT to place them by).
uint64_t add_atsc_events(const GuideTables &t, const AtscSources &sources,
                         const EttTexts &texts, ChannelsById *channels,
                         std::vector<Event> *events);

// The services of every SDT held but those that a VCT already gives.
void add_dvb_services(const GuideTables &t, ChannelsById *channels);

// The events of every DVB EIT held, once each by channel and event id; a
// service without an SDT entry gets a bare channel. Counts the events
// without a start in stats->untimed_events.
void add_dvb_events(const GuideTables &t, ChannelsById *channels,
                    std::vector<Event> *events, GuideStats *stats);

}  // namespace lt::guide

#endif
