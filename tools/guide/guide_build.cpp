// GuideCollector::guide(): the channels and events of every table held,
// merged into the one model.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "collector_state.h"
#include "genres.h"

namespace lt::guide {

// gmtime_r splits the time as UTC, so the machine's time zone has no effect: 0 gives
// "1970-01-01T00:00:00Z".
std::string iso_time(int64_t utc) {
  time_t t = static_cast<time_t>(utc);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // Room for six ints at their widest: 6 times 11 characters, 6 separators and the closing zero
  // make 73 bytes.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

// Both the VCT pass and the EIT pass of guide() key their channels by this, so an event finds its
// channel only while the format is the same for both.
std::string atsc_id(uint16_t tsid, uint16_t source) {
  return "atsc." + std::to_string(tsid) + "." + std::to_string(source);
}

std::string dvb_id(uint16_t onid, uint16_t tsid, uint16_t service) {
  return "dvb." + std::to_string(onid) + "." + std::to_string(tsid) + "." +
         std::to_string(service);
}

// Text of the first string in the preferred language; sets *compressed
// when that string was compressed and so has none.
std::string text_of(const std::vector<AtscString> &strings, bool *compressed,
                    std::string *language = nullptr) {
  // With no string to pick, the result is empty and neither output is written, so the caller's
  // defaults stand.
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
    // Without a descriptive text the raw pairs stand in, as dimension:value: the pairs (0, 3) and
    // (5, 1) give "0:3 5:1". A region with neither text nor pairs is dropped below.
    if (rating.value.empty())
      for (auto [dimension, value] : r.values)
        rating.value += (rating.value.empty() ? "" : " ") +
                        std::to_string(dimension) + ":" + std::to_string(value);
    if (!rating.value.empty()) out.push_back(rating);
  }
  return out;
}

// Returns below, at or above 0, as std::string::compare does. A missing minor part counts as 0, so
// "5" equals "5.0".
int compare_numbers(const std::string &a, const std::string &b) {
  // "2.1" before "10.1": by the numbers, then as text.
  unsigned a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  int na = std::sscanf(a.c_str(), "%u.%u", &a1, &a2);
  int nb = std::sscanf(b.c_str(), "%u.%u", &b1, &b2);
  // sscanf returns EOF, which is negative, for an empty string, so DVB's empty numbers go to the
  // text comparison, come out equal there, and leave the order to the id.
  if (na > 0 && nb > 0) {
    if (a1 != b1) return a1 < b1 ? -1 : 1;
    if (a2 != b2) return a2 < b2 ? -1 : 1;
    return 0;
  }
  return a.compare(b);
}

}  // namespace

// The passes depend on their order. The VCT pass fills channels and by_source, by which the EIT
// pass finds the channel of each event; the DVB pass then leaves out services that an ATSC channel
// covers; sorting and notes come last. The collector's tables are read through a const reference
// and the counters are copied, so a call changes neither.
Guide GuideCollector::guide() const {
  const Impl &m = *impl_;
  Guide g;
  g.stats = m.stats;
  g.complete = complete();
  std::map<std::string, Channel> channels;

  // ATSC channels, and where each source id's channel is.
  std::map<uint16_t, std::string> by_source;
  // An int, so that a negative value can mean "not known yet" beside all 16-bit ids. The first VCT
  // section then supplies the id, and failing that it becomes 0 after the loop.
  int stream_tsid = m.stream_tsid;
  for (const auto &[key, vct] : m.vcts)
    for (const auto &[number, section] : vct.shown()) {
      if (stream_tsid < 0) stream_tsid = section.transport_stream_id;
      for (const VctChannel &c : section.channels) {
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
        // The table may list channels of other streams. Just those with the section's own TSID are
        // on the frequency being received; the others get the carrier frequency the table states.
        ch.frequency = c.channel_tsid == section.transport_stream_id
                           ? m.frequency
                           : c.carrier_frequency;
        if (c.etm_location != 0)
          for (const auto &[ettkey, ett] : m.etts)
            for (const auto &[n, e] : ett.shown())
              if (e.etm_id == channel_etm_id(c.source_id)) {
                // Needed for the call, then dropped: Channel has no mark for a compressed text, so
                // such a description is simply empty.
                bool compressed = false;
                ch.description = text_of(e.text, &compressed);
              }
        // A channel of this stream takes the source id before one of
        // another stream that the table lists too.
        if (!by_source.count(c.source_id) ||
            c.channel_tsid == section.transport_stream_id)
          by_source[c.source_id] = ch.id;
        channels[ch.id] = ch;
      }
    }
  if (stream_tsid < 0) stream_tsid = 0;

  // Event texts by ETM id.
  std::map<uint32_t, const std::vector<AtscString> *> texts;
  // The map points into the ETTs held by the collector instead of copying the texts, so it must
  // not outlive this call. Where two ETTs share an id, the later one in the walk stands.
  for (const auto &[key, ett] : m.etts)
    for (const auto &[n, e] : ett.shown()) texts[e.etm_id] = &e.text;

  // Keyed by channel, event id and start, so an event listed in two EITs is taken once, while an
  // id used again at another time remains an event of its own.
  std::set<std::tuple<std::string, uint32_t, uint32_t>> seen_atsc;
  uint64_t atsc_untimed = 0;
  for (const auto &[key, eit] : m.atsc_eits)
    for (const auto &[number, section] : eit.shown()) {
      uint16_t source = section.source_id;
      // An EIT names just a source id, which may belong to two channels. If source 3 is listed for
      // TSID 100 and for this stream's TSID 200, by_source holds "atsc.200.3" whichever came
      // first.
      auto where = by_source.find(source);
      std::string channel =
          where != by_source.end()
              ? where->second
              : atsc_id(static_cast<uint16_t>(stream_tsid), source);
      // Guide tables may arrive before the VCT, or name a source it does not list. A bare channel
      // is made then, so that every event's channel id can be found among the guide's channels.
      if (!channels.count(channel)) {
        Channel ch;
        ch.id = channel;
        ch.standard = "atsc";
        ch.source_id = source;
        ch.transport_stream_id = static_cast<uint16_t>(stream_tsid);
        ch.frequency = m.frequency;
        channels[channel] = ch;
      }
      for (const AtscEvent &e : section.events) {
        if (!seen_atsc.insert({channel, e.event_id, e.start_gps}).second)
          continue;
        Event ev;
        ev.channel = channel;
        ev.event_id = e.event_id;
        ev.start_gps = e.start_gps;
        if (m.stt) {
          ev.times_known = true;
          // GPS time runs without leap seconds, so the offset comes off: a start_gps of 1000 with
          // an offset of 18 is 982 seconds after the GPS epoch.
          ev.start = kGpsEpochUnix + e.start_gps - m.stt->gps_utc_offset;
          ev.end = ev.start + e.duration;
        } else {
          atsc_untimed++;
        }
        ev.title = text_of(e.title, &ev.title_compressed, &ev.language);
        // The title string's own language goes first; the event's, which decode_atsc_eit takes
        // from a caption descriptor, fills in when the title gave none.
        if (ev.language.empty()) ev.language = e.language;
        if (e.etm_location != 0) {
          // The ETT may not have come yet; the description is then empty and not marked
          // compressed.
          auto t = texts.find(event_etm_id(source, e.event_id));
          if (t != texts.end())
            ev.description = text_of(*t->second, &ev.description_compressed);
        }
        for (uint8_t code : e.genres)
          if (const char *name = atsc_genre_name(code))
            ev.genres.push_back(name);
        ev.ratings = atsc_ratings(e.ratings);
        g.events.push_back(std::move(ev));
      }
    }

  // DVB services, but for those that a VCT already gives as channels (a
  // multiplex that carries both).
  std::set<std::pair<uint16_t, uint16_t>> atsc_programs;  // tsid, program
  // Channels made from an EIT alone have program 0, which names no service, and are passed over.
  for (const auto &[id, ch] : channels)
    if (ch.standard == "atsc" && ch.program)
      atsc_programs.insert({ch.transport_stream_id, ch.program});
  for (const auto &[key, sdt] : m.sdts)
    for (const auto &[number, section] : sdt.shown())
      for (const SdtService &sv : section.services) {
        // A DVB service id is the program number, so TSID 200 with service 3 is the same service
        // as an ATSC channel with that TSID and program 3.
        if (atsc_programs.count({section.transport_stream_id, sv.service_id}))
          continue;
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
        // An SDT for another stream says nothing of where that stream is tuned, so its channels
        // stay at 0.
        if (section.actual) ch.frequency = m.frequency;
        channels[ch.id] = ch;
      }

  // DVB events: present/following before the schedule, so that its
  // fresher word on an event stands.
  std::map<std::pair<std::string, uint32_t>, size_t> dvb_index;
  for (int pass = 0; pass < 2; pass++)
    for (const auto &[key, eit] : m.dvb_eits) {
      uint8_t table = std::get<0>(key);
      bool pf = table == kEitPfActualTableId || table == kEitPfOtherTableId;
      // Pass 0 lets through the present/following tables, pass 1 the rest.
      if (pf != (pass == 0)) continue;
      for (const auto &[number, section] : eit.shown()) {
        std::string channel =
            dvb_id(section.original_network_id, section.transport_stream_id,
                   section.service_id);
        if (!channels.count(channel)) {
          Channel ch;
          ch.id = channel;
          ch.standard = "dvb";
          ch.program = section.service_id;
          ch.transport_stream_id = section.transport_stream_id;
          ch.original_network_id = section.original_network_id;
          channels[channel] = ch;
        }
        for (const DvbEvent &e : section.events) {
          // Without a start the event has no place in time, so it is counted and left out. The
          // count goes to this guide's copy of the stats, so repeated calls do not add it up.
          if (e.start == kUndefinedTime) {
            g.stats.untimed_events++;
            continue;
          }
          // The first copy wins, and the start is not part of the key: event 7 at 20:05 in
          // present/following and at 20:00 in the schedule gives one event, at 20:05.
          if (dvb_index.count({channel, e.event_id})) continue;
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
            if (const char *name = dvb_content_name(c))
              ev.genres.push_back(name);
          // DVB sends the minimum age less 3: 0x09 is "12" and 0x0F is "18". 0 means undefined and
          // values from 0x10 up are the broadcaster's own, so neither gives an age.
          for (const auto &[country, rating] : e.ratings)
            if (rating >= 0x01 && rating <= 0x0F)
              ev.ratings.push_back({country, std::to_string(rating + 3)});
          dvb_index[{channel, e.event_id}] = g.events.size();
          g.events.push_back(std::move(ev));
        }
      }
    }

  // Moves the channels out, so the map must not be read after this.
  for (auto &[id, ch] : channels) g.channels.push_back(std::move(ch));
  // DVB channels have no number and fall through to the id, which compares as text: "dvb.1.10.5"
  // comes before "dvb.1.2.5".
  std::sort(g.channels.begin(), g.channels.end(),
            [](const Channel &a, const Channel &b) {
              if (a.standard != b.standard) return a.standard < b.standard;
              int n = compare_numbers(a.number, b.number);
              if (n != 0) return n < 0;
              return a.id < b.id;
            });
  std::stable_sort(
      g.events.begin(), g.events.end(), [](const Event &a, const Event &b) {
        if (a.channel != b.channel) return a.channel < b.channel;
        // Either time may be 0 throughout a channel: DVB events have no GPS start, and ATSC events
        // have no UTC start without an STT. Trying the GPS start first and then the UTC one orders
        // both kinds.
        if (a.start_gps != b.start_gps || a.start != b.start)
          return a.start_gps != b.start_gps ? a.start_gps < b.start_gps
                                            : a.start < b.start;
        return a.event_id < b.event_id;
      });

  // The STT goes first when both clocks are there, as it also gave the ATSC events their times.
  if (m.stt) {
    g.clock = GuideClock{"STT", m.stt->utc(), m.stt->gps_utc_offset};
  } else if (m.dvb_clock) {
    g.clock = *m.dvb_clock;
  }
  if (!g.clock)
    g.notes.push_back(
        "the stream carries no clock (no STT, TDT or TOT): the time on the "
        "air is unknown");
  if (atsc_untimed > 0)
    g.notes.push_back(std::to_string(atsc_untimed) +
                      " ATSC events have no UTC time: their GPS times need "
                      "the STT's GPS-UTC offset, and the stream has no STT");
  if (g.stats.compressed_strings > 0)
    g.notes.push_back(std::to_string(g.stats.compressed_strings) +
                      " ATSC texts are Huffman-compressed (A/65 Annex C), "
                      "which this guide does not expand; they are marked "
                      "compressed");
  if (g.channels.empty() && g.events.empty())
    g.notes.push_back("no guide tables in the stream (no PSIP, no DVB SI)");
  if (g.stats.text_errors > 0)
    g.notes.push_back(std::to_string(g.stats.text_errors) +
                      " DVB texts name a character table this guide does "
                      "not convert; they are left empty");
  return g;
}

}  // namespace lt::guide
