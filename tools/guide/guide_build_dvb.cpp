// The DVB part of a guide: SDT services and EIT events.
#include <set>
#include <utility>

#include "genres.h"
#include "guide_builders.h"

namespace lt::guide {

namespace {

std::string dvb_id(uint16_t onid, uint16_t tsid, uint16_t service) {
  return "dvb." + std::to_string(onid) + "." + std::to_string(tsid) + "." +
         std::to_string(service);
}

// One SDT entry; only a service of the actual multiplex is on the
// frequency the stream came from.
Channel dvb_channel(const Sdt &section, const SdtService &sv,
                    uint32_t stream_frequency) {
  Channel ch;
  ch.id = dvb_id(section.original_network_id, section.transport_stream_id,
                 sv.service_id);
  ch.standard = "dvb";
  ch.name = sv.name;
  ch.provider = sv.provider;
  ch.program = sv.service_id;
  ch.transport_stream_id = section.transport_stream_id;
  ch.original_network_id = section.original_network_id;
  ch.service_type = sv.service_type;
  ch.access_controlled = sv.scrambled;
  if (section.actual) ch.frequency = stream_frequency;
  return ch;
}

// The channel of an EIT's service, a bare one where no SDT gives it.
std::string event_channel(const DvbEit &section, ChannelsById *channels) {
  std::string id = dvb_id(section.original_network_id,
                          section.transport_stream_id, section.service_id);
  if (!channels->count(id)) {
    Channel ch;
    ch.id = id;
    ch.standard = "dvb";
    ch.program = section.service_id;
    ch.transport_stream_id = section.transport_stream_id;
    ch.original_network_id = section.original_network_id;
    (*channels)[id] = ch;
  }
  return id;
}

// One timed event. A rating of 0x01 to 0x0F is a minimum age of three
// more; the others are the broadcaster's own and left out.
Event dvb_event(const DvbEvent &e, const std::string &channel) {
  Event ev;
  ev.channel = channel;
  ev.event_id = e.event_id;
  ev.times_known = true;
  ev.start = e.start;
  ev.end = e.start + e.duration;
  ev.title = e.title;
  ev.description = e.short_text;
  ev.extended = e.extended_text;
  ev.items = e.items;
  ev.language = e.language;
  for (uint8_t c : e.content)
    if (const char *name = dvb_content_name(c)) ev.genres.push_back(name);
  for (const auto &[country, rating] : e.ratings)
    if (rating >= 0x01 && rating <= 0x0F)
      ev.ratings.push_back({country, std::to_string(rating + 3)});
  return ev;
}

bool present_following(uint8_t table_id) {
  return table_id == kEitPfActualTableId || table_id == kEitPfOtherTableId;
}

}  // namespace

void add_dvb_services(const GuideTables &t, ChannelsById *channels) {
  std::set<std::pair<uint16_t, uint16_t>> atsc_programs;  // tsid, program
  for (const auto &[id, ch] : *channels)
    if (ch.standard == "atsc" && ch.program)
      atsc_programs.insert({ch.transport_stream_id, ch.program});
  for (const auto &[key, sdt] : t.sdts)
    for (const auto &[number, section] : sdt.shown())
      for (const SdtService &sv : section.services) {
        if (atsc_programs.count({section.transport_stream_id, sv.service_id}))
          continue;
        Channel ch = dvb_channel(section, sv, t.frequency);
        (*channels)[ch.id] = std::move(ch);
      }
}

void add_dvb_events(const GuideTables &t, ChannelsById *channels,
                    std::vector<Event> *events, GuideStats *stats) {
  // Present/following before the schedule, so that its fresher word on an
  // event stands.
  std::set<std::pair<std::string, uint32_t>> seen;
  for (bool pf_pass : {true, false})
    for (const auto &[key, eit] : t.dvb_eits) {
      if (present_following(std::get<0>(key)) != pf_pass) continue;
      for (const auto &[number, section] : eit.shown()) {
        std::string channel = event_channel(section, channels);
        for (const DvbEvent &e : section.events) {
          if (e.start == kUndefinedTime) {
            stats->untimed_events++;
            continue;
          }
          if (!seen.insert({channel, e.event_id}).second) continue;
          events->push_back(dvb_event(e, channel));
        }
      }
    }
}

}  // namespace lt::guide
