// The tools' program guide: channels and their events, merged from
// whichever guide tables a transport stream carries (ATSC PSIP or DVB
// SI), and the collector that builds it from packets as they come.
//
// The collector reads the PSIP base PID (0x1FFB) and the PIDs its MGT
// lists, the DVB SI PIDs (SDT 0x11, EIT 0x12, TDT/TOT 0x14), the PAT, and
// any other PID whose first section is of a guide table. A table counts
// once all its sections of one version are in; until then the version
// before it stands (or, for a table's first version, what has come). A
// section already held is not decoded again, so a stream whose tables
// only repeat costs a check per section and allocates nothing.
//
// Thread safety: none; one collector per stream, fed by one thread.
#ifndef LUMATUNER_GUIDE_GUIDE_H
#define LUMATUNER_GUIDE_GUIDE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lt::guide {

struct Channel {
  // "atsc.TSID.SOURCE" or "dvb.ONID.TSID.SERVICE": the same channel has
  // the same id in every guide of it.
  std::string id;
  std::string standard;     // "atsc" or "dvb"
  std::string number;       // the virtual channel ("10.1"); empty for DVB
  std::string name;         // the short name or the service name
  std::string long_name;    // ATSC's extended channel name
  std::string provider;     // DVB's service provider
  std::string description;  // ATSC's channel text
  uint32_t frequency = 0;   // Hz; 0 where the stream does not say
  uint16_t program = 0;     // program number (DVB: service id)
  uint16_t transport_stream_id = 0;
  uint16_t source_id = 0;            // ATSC
  uint16_t original_network_id = 0;  // DVB
  uint8_t service_type = 0;
  bool hidden = false;
  bool access_controlled = false;  // ATSC access control, DVB free CA mode
};

struct Rating {
  std::string system;  // "VCHIP", a DVB country code ("CZE")
  std::string value;   // "TV-PG", an age ("12")
};

struct Event {
  std::string channel;  // a Channel::id
  uint32_t event_id = 0;
  // UTC, Unix seconds; only when times_known (an ATSC event needs the
  // STT's GPS-UTC offset).
  bool times_known = false;
  int64_t start = 0;
  int64_t end = 0;
  uint32_t start_gps = 0;  // ATSC: as sent, GPS seconds
  std::string title;
  std::string description;  // ATSC's ETT, DVB's short event text
  std::string extended;     // DVB's extended event text
  std::vector<std::pair<std::string, std::string>> items;  // DVB's items
  std::vector<std::string> genres;
  std::vector<Rating> ratings;
  std::string language;  // ISO 639-2
  // The title (or the text) was Huffman-compressed (A/65 Annex C) and is
  // not decoded here.
  bool title_compressed = false;
  bool description_compressed = false;
};

struct GuideClock {
  std::string source;       // "STT", "TDT" or "TOT"
  int64_t utc = 0;          // Unix seconds, as last sent
  int gps_utc_offset = -1;  // the STT's; -1 for DVB
};

struct GuideStats {
  uint64_t sections = 0;            // guide sections whole and checked
  uint64_t crc_errors = 0;          // from the section reader
  uint64_t bad_sections = 0;        // dropped: lengths past the section, a TOT
                                    // CRC, an unknown table layout
  uint64_t invalid_numbers = 0;     // dropped: section number past the last
  uint64_t version_changes = 0;     // a table's version replaced another
  uint64_t text_errors = 0;         // texts of an unknown character table
  uint64_t bad_events = 0;          // events dropped: times not in BCD, ...
  uint64_t compressed_strings = 0;  // ATSC strings left compressed
  uint64_t untimed_events = 0;      // DVB events without a start (NVOD)
};

struct Guide {
  std::vector<Channel> channels;  // by standard, then number and id
  std::vector<Event> events;      // by channel, then start
  std::optional<GuideClock> clock;
  // Whether every table that the stream announces was whole (see
  // GuideCollector::complete).
  bool complete = false;
  // Plain sentences on what the guide lacks and why ("the stream carries
  // no clock ..."), for the user.
  std::vector<std::string> notes;
  GuideStats stats;
};

class GuideCollector {
 public:
  GuideCollector();
  ~GuideCollector();
  GuideCollector(const GuideCollector &) = delete;
  GuideCollector &operator=(const GuideCollector &) = delete;

  // The frequency the stream comes from, for the channels it carries.
  void set_frequency(uint32_t hz);

  // One 188-byte packet.
  void feed_packet(const uint8_t *packet);
  // Whole packets; a tail shorter than a packet is ignored.
  void feed(const uint8_t *data, size_t size);

  // True once the guide is whole: ATSC, the MGT, the VCT and every EIT the
  // MGT lists for each of the VCT's channels, with the ETTs their events
  // point to, and an STT; DVB, the SDT actual and, for each service it
  // flags, its EIT present/following and schedule tables (an SDT that
  // flags none is no guide).
  bool complete() const;

  // The guide as it stands.
  Guide guide() const;
  const GuideStats &stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "YYYY-MM-DDThh:mm:ssZ" for Unix seconds.
std::string iso_time(int64_t utc);

}  // namespace lt::guide

#endif
