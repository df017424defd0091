// The ATSC part of a guide: VCT channels and EIT events, with the texts
// their ETTs carry.
#include <set>
#include <tuple>

#include "genres.h"
#include "guide_builders.h"

namespace lt::guide {

namespace {

std::string atsc_id(uint16_t tsid, uint16_t source) {
  return "atsc." + std::to_string(tsid) + "." + std::to_string(source);
}

// Text of the first string in the preferred language; sets *compressed
// when that string was compressed and so has none.
std::string text_of(const std::vector<AtscString> &strings, bool *compressed,
                    std::string *language = nullptr) {
  const AtscString *s = pick_string(strings);
  if (!s) return "";
  if (s->compressed && s->text.empty()) *compressed = true;
  if (language) *language = s->language;
  return s->text;
}

std::vector<Rating> atsc_ratings(const std::vector<AtscRating> &in) {
  std::vector<Rating> out;
  for (const AtscRating &r : in) {
    Rating rating;
    rating.system =
        r.region == 1 ? "VCHIP" : "region " + std::to_string(r.region);
    rating.value = r.description;
    if (rating.value.empty())
      for (auto [dimension, value] : r.values)
        rating.value += (rating.value.empty() ? "" : " ") +
                        std::to_string(dimension) + ":" + std::to_string(value);
    if (!rating.value.empty()) out.push_back(rating);
  }
  return out;
}

// One VCT entry; a channel of the table's own stream is on the frequency
// the stream came from, one of another on the carrier the entry names.
Channel atsc_channel(const VctChannel &c, uint16_t table_tsid,
                     uint32_t stream_frequency, const EttTexts &texts) {
  Channel ch;
  ch.id = atsc_id(c.channel_tsid, c.source_id);
  ch.standard = "atsc";
  ch.number = c.number();
  ch.name = c.short_name;
  ch.long_name = c.long_name;
  ch.program = c.program_number;
  ch.transport_stream_id = c.channel_tsid;
  ch.source_id = c.source_id;
  ch.service_type = c.service_type;
  ch.hidden = c.hidden;
  ch.access_controlled = c.access_controlled;
  ch.frequency =
      c.channel_tsid == table_tsid ? stream_frequency : c.carrier_frequency;
  if (c.etm_location != 0) {
    auto text = texts.find(channel_etm_id(c.source_id));
    bool compressed = false;
    if (text != texts.end())
      ch.description = text_of(*text->second, &compressed);
  }
  return ch;
}

Event atsc_event(const AtscEvent &e, uint16_t source,
                 const std::string &channel, const std::optional<Stt> &stt,
                 const EttTexts &texts) {
  Event ev;
  ev.channel = channel;
  ev.event_id = e.event_id;
  ev.start_gps = e.start_gps;
  if (stt) {
    ev.times_known = true;
    ev.start = kGpsEpochUnix + e.start_gps - stt->gps_utc_offset;
    ev.end = ev.start + e.duration;
  }
  ev.title = text_of(e.title, &ev.title_compressed, &ev.language);
  if (ev.language.empty()) ev.language = e.language;
  if (e.etm_location != 0) {
    auto text = texts.find(event_etm_id(source, e.event_id));
    if (text != texts.end())
      ev.description = text_of(*text->second, &ev.description_compressed);
  }
  for (uint8_t code : e.genres)
    if (const char *name = atsc_genre_name(code)) ev.genres.push_back(name);
  ev.ratings = atsc_ratings(e.ratings);
  return ev;
}

// The channel an EIT's events go to: the VCT's for its source, else a
// bare one on this stream.
std::string event_channel(uint16_t source, const AtscSources &sources,
                          uint32_t stream_frequency, ChannelsById *channels) {
  auto where = sources.channel_of.find(source);
  std::string id = where != sources.channel_of.end()
                       ? where->second
                       : atsc_id(sources.stream_tsid, source);
  if (!channels->count(id)) {
    Channel ch;
    ch.id = id;
    ch.standard = "atsc";
    ch.source_id = source;
    ch.transport_stream_id = sources.stream_tsid;
    ch.frequency = stream_frequency;
    (*channels)[id] = ch;
  }
  return id;
}

}  // namespace

EttTexts ett_texts(const GuideTables &t) {
  EttTexts texts;
  for (const auto &[key, ett] : t.etts)
    for (const auto &[n, e] : ett.shown()) texts[e.etm_id] = &e.text;
  return texts;
}

AtscSources add_atsc_channels(const GuideTables &t, const EttTexts &texts,
                              ChannelsById *channels) {
  AtscSources sources;
  int stream_tsid = t.stream_tsid;
  for (const auto &[key, vct] : t.vcts)
    for (const auto &[number, section] : vct.shown()) {
      if (stream_tsid < 0) stream_tsid = section.transport_stream_id;
      for (const VctChannel &c : section.channels) {
        Channel ch =
            atsc_channel(c, section.transport_stream_id, t.frequency, texts);
        // A channel of this stream takes the source id before one of
        // another stream that the table lists too.
        if (!sources.channel_of.count(c.source_id) ||
            c.channel_tsid == section.transport_stream_id)
          sources.channel_of[c.source_id] = ch.id;
        (*channels)[ch.id] = std::move(ch);
      }
    }
  sources.stream_tsid =
      static_cast<uint16_t>(stream_tsid < 0 ? 0 : stream_tsid);
  return sources;
}

uint64_t add_atsc_events(const GuideTables &t, const AtscSources &sources,
                         const EttTexts &texts, ChannelsById *channels,
                         std::vector<Event> *events) {
  std::set<std::tuple<std::string, uint32_t, uint32_t>> seen;
  uint64_t untimed = 0;
  for (const auto &[key, eit] : t.atsc_eits)
    for (const auto &[number, section] : eit.shown()) {
      uint16_t source = section.source_id;
      std::string channel =
          event_channel(source, sources, t.frequency, channels);
      for (const AtscEvent &e : section.events) {
        if (!seen.insert({channel, e.event_id, e.start_gps}).second) continue;
        if (!t.stt) untimed++;
        events->push_back(atsc_event(e, source, channel, t.stt, texts));
      }
    }
  return untimed;
}

}  // namespace lt::guide
