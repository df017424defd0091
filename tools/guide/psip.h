// ATSC A/65 PSIP tables, each decoded from one section as the section
// reader hands it (CRC checked): the MGT, the terrestrial and cable VCT,
// the EIT, the ETT and the STT. Values keep their vectors and strings
// from one section to the next, so decoding again allocates nothing new.
// Each decoder returns false, leaving *out unspecified, for a section not
// of its table or whose lengths run past it.
#ifndef LUMATUNER_GUIDE_PSIP_H
#define LUMATUNER_GUIDE_PSIP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text.h"
#include "ts_sections.h"

namespace lt::guide {

constexpr uint16_t kPsipBasePid = 0x1FFB;
constexpr uint8_t kMgtTableId = 0xC7;
constexpr uint8_t kTvctTableId = 0xC8;
constexpr uint8_t kCvctTableId = 0xC9;
constexpr uint8_t kRrtTableId = 0xCA;
constexpr uint8_t kAtscEitTableId = 0xCB;
constexpr uint8_t kEttTableId = 0xCC;
constexpr uint8_t kSttTableId = 0xCD;
// Seconds from the Unix epoch to the GPS one, 1980-01-06 00:00:00 UTC.
constexpr int64_t kGpsEpochUnix = 315964800;

// MGT table types.
constexpr uint16_t kMgtTvctCurrent = 0x0000;
constexpr uint16_t kMgtCvctCurrent = 0x0002;
constexpr uint16_t kMgtChannelEtt = 0x0004;
constexpr uint16_t kMgtEit0 = 0x0100;  // EIT-k: 0x0100 + k, k < 128
constexpr uint16_t kMgtEtt0 = 0x0200;  // ETT-k: 0x0200 + k

struct MgtTable {
  uint16_t type = 0;
  uint16_t pid = 0;
  uint8_t version = 0;
  uint32_t bytes = 0;
};

struct Mgt {
  uint8_t version = 0;
  std::vector<MgtTable> tables;
};
bool decode_mgt(const ts::Section &section, Mgt *out);

struct VctChannel {
  uint16_t major = 0;
  uint16_t minor = 0;
  std::string short_name;  // trailing spaces and NULs taken off
  std::string long_name;   // the extended channel name descriptor's
  uint8_t modulation = 0;
  uint32_t carrier_frequency = 0;
  uint16_t channel_tsid = 0;
  uint16_t program_number = 0;
  uint8_t etm_location = 0;
  bool access_controlled = false;
  bool hidden = false;
  bool hide_guide = false;
  uint8_t service_type = 0;
  uint16_t source_id = 0;

  // "10.1", or a cable system's one-part number "1025".
  std::string number() const;
};

struct Vct {
  bool cable = false;
  uint16_t transport_stream_id = 0;
  std::vector<VctChannel> channels;
};
bool decode_vct(const ts::Section &section, Vct *out);

// A content advisory (descriptor 0x87): per rating region, the
// dimensions' values and the description ("TV-PG").
struct AtscRating {
  uint8_t region = 0;
  std::vector<std::pair<uint8_t, uint8_t>> values;  // dimension, value
  std::string description;
};

struct AtscEvent {
  uint16_t event_id = 0;
  uint32_t start_gps = 0;  // GPS seconds
  uint32_t duration = 0;   // seconds
  uint8_t etm_location = 0;
  std::vector<AtscString> title;
  std::vector<uint8_t> genres;  // genre descriptor (0xAB) attributes
  std::vector<AtscRating> ratings;
  // The caption service or AC-3 descriptor's language, where the title
  // gives none.
  std::string language;
};

struct AtscEit {
  uint16_t source_id = 0;
  std::vector<AtscEvent> events;
};
bool decode_atsc_eit(const ts::Section &section, AtscEit *out);

// The ETM id of a channel's text (source << 16) and of an event's
// (source << 16 | event << 2 | 2).
inline uint32_t channel_etm_id(uint16_t source) {
  return static_cast<uint32_t>(source) << 16;
}
inline uint32_t event_etm_id(uint16_t source, uint16_t event) {
  return static_cast<uint32_t>(source) << 16 |
         static_cast<uint32_t>(event & 0x3FFF) << 2 | 0x2;
}

struct Ett {
  uint32_t etm_id = 0;
  std::vector<AtscString> text;
};
bool decode_ett(const ts::Section &section, Ett *out);

struct Stt {
  uint32_t system_time = 0;  // GPS seconds
  uint8_t gps_utc_offset = 0;
  // Unix seconds, UTC.
  int64_t utc() const {
    return kGpsEpochUnix + static_cast<int64_t>(system_time) - gps_utc_offset;
  }
};
bool decode_stt(const ts::Section &section, Stt *out);

}  // namespace lt::guide

#endif
