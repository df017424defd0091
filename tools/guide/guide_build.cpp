// GuideCollector::guide(): the channels and events of every table held
// (guide_builders.h), merged into the one model, sorted and with notes on
// what it lacks.
#include <algorithm>

#include "guide_builders.h"
#include "utc_time.h"

namespace lt::guide {

std::string iso_time(int64_t utc) { return lt::iso8601_utc(utc); }

namespace {

int compare_numbers(const std::string &a, const std::string &b) {
  // "2.1" before "10.1": by the numbers, then as text.
  unsigned a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  // sscanf gives 2 for "10.1", 1 for "7" (the minor part stays 0) and EOF for an empty string. Two
  // DVB channels, which have no number, so tie as text and the caller falls back to their ids.
  int na = std::sscanf(a.c_str(), "%u.%u", &a1, &a2);
  int nb = std::sscanf(b.c_str(), "%u.%u", &b1, &b2);
  if (na > 0 && nb > 0) {
    if (a1 != b1) return a1 < b1 ? -1 : 1;
    if (a2 != b2) return a2 < b2 ? -1 : 1;
    return 0;
  }
  return a.compare(b);
}

void sort_guide(Guide *g) {
  std::sort(g->channels.begin(), g->channels.end(),
            [](const Channel &a, const Channel &b) {
              if (a.standard != b.standard) return a.standard < b.standard;
              int n = compare_numbers(a.number, b.number);
              if (n != 0) return n < 0;
              return a.id < b.id;
            });
  std::stable_sort(
      g->events.begin(), g->events.end(), [](const Event &a, const Event &b) {
        if (a.channel != b.channel) return a.channel < b.channel;
        // DVB events leave start_gps at 0, so start orders them; ATSC events without an STT leave
        // start at 0, so start_gps does.
        if (a.start_gps != b.start_gps || a.start != b.start)
          return a.start_gps != b.start_gps ? a.start_gps < b.start_gps
                                            : a.start < b.start;
        return a.event_id < b.event_id;
      });
}

// What the guide lacks and why, for the user.
std::vector<std::string> notes_on(const Guide &g, uint64_t atsc_untimed) {
  std::vector<std::string> notes;
  if (!g.clock)
    notes.push_back(
        "the stream carries no clock (no STT, TDT or TOT): the time on the "
        "air is unknown");
  // Counted apart from stats.untimed_events, which is for DVB events sent without a start.
  if (atsc_untimed > 0)
    notes.push_back(std::to_string(atsc_untimed) +
                    " ATSC events have no UTC time: their GPS times need "
                    "the STT's GPS-UTC offset, and the stream has no STT");
  if (g.stats.compressed_strings > 0)
    notes.push_back(std::to_string(g.stats.compressed_strings) +
                    " ATSC texts are Huffman-compressed (A/65 Annex C), "
                    "which this guide does not expand; they are marked "
                    "compressed");
  if (g.channels.empty() && g.events.empty())
    notes.push_back("no guide tables in the stream (no PSIP, no DVB SI)");
  if (g.stats.text_errors > 0)
    notes.push_back(std::to_string(g.stats.text_errors) +
                    " DVB texts name a character table this guide does "
                    "not convert; they are left empty");
  return notes;
}

}  // namespace

Guide GuideCollector::guide() const {
  const GuideTables &t = *impl_;
  Guide g;
  // The DVB step below adds to this copy, so calling guide() again does not count the same untimed
  // events twice.
  g.stats = t.stats;
  g.complete = complete();

  ChannelsById channels;
  // Holds pointers into the ETTs in t, so it is good only while those tables stay unchanged.
  EttTexts texts = ett_texts(t);
  AtscSources sources = add_atsc_channels(t, texts, &channels);
  uint64_t atsc_untimed =
      add_atsc_events(t, sources, texts, &channels, &g.events);
  // Needs the VCT channels in the map already: with program 3 of transport stream 100 there,
  // service 3 of stream 100 is skipped.
  add_dvb_services(t, &channels);
  add_dvb_events(t, &channels, &g.events, &g.stats);
  // Events name their channel by a copy of its id, so moving the channels out and sorting them
  // breaks no link.
  for (auto &[id, ch] : channels) g.channels.push_back(std::move(ch));
  sort_guide(&g);

  if (t.stt) {
    g.clock = GuideClock{"STT", t.stt->utc(), t.stt->gps_utc_offset};
  } else if (t.dvb_clock) {
    g.clock = *t.dvb_clock;
  }
  // Reads the clock, the lists and the counts, so it has to come after them.
  g.notes = notes_on(g, atsc_untimed);
  return g;
}

}  // namespace lt::guide
