// DVB EN 300 468 service information, each table decoded from one section
// as the section reader hands it: the SDT (actual and other), the EIT
// (present/following and schedule, actual and other: table ids
// 0x4E..0x6F), the TDT and the TOT. Texts are converted to UTF-8 (text.h);
// a text whose character table is unknown is left empty and counted in
// text_errors. Values keep their room from one section to the next.
// Decoders return false, leaving *out unspecified, for a section not of
// their table or whose lengths run past it.
#ifndef LUMATUNER_GUIDE_SI_H
#define LUMATUNER_GUIDE_SI_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ts_sections.h"

namespace lt::guide {

constexpr uint16_t kSdtPid = 0x0011;
constexpr uint16_t kDvbEitPid = 0x0012;
constexpr uint16_t kTdtPid = 0x0014;
constexpr uint8_t kSdtActualTableId = 0x42;
constexpr uint8_t kSdtOtherTableId = 0x46;
constexpr uint8_t kEitPfActualTableId = 0x4E;
constexpr uint8_t kEitPfOtherTableId = 0x4F;
constexpr uint8_t kEitScheduleActualFirst = 0x50;
constexpr uint8_t kEitScheduleOtherFirst = 0x60;
constexpr uint8_t kEitLastTableId = 0x6F;
constexpr uint8_t kTdtTableId = 0x70;
constexpr uint8_t kTotTableId = 0x73;
// A DVB time of all ones: not given (as for an NVOD reference event).
constexpr int64_t kUndefinedTime = INT64_MIN;

inline bool is_dvb_eit(uint8_t table_id) {
  return table_id >= kEitPfActualTableId && table_id <= kEitLastTableId;
}

struct SdtService {
  uint16_t service_id = 0;
  bool eit_schedule = false;
  bool eit_present_following = false;
  uint8_t running_status = 0;
  bool scrambled = false;
  uint8_t service_type = 0;
  std::string provider;
  std::string name;
};

struct Sdt {
  bool actual = true;
  uint16_t transport_stream_id = 0;
  uint16_t original_network_id = 0;
  std::vector<SdtService> services;
  uint32_t text_errors = 0;
};
bool decode_sdt(const ts::Section &section, Sdt *out);

struct DvbEvent {
  uint16_t event_id = 0;
  int64_t start = kUndefinedTime;  // Unix seconds, UTC
  uint32_t duration = 0;           // seconds
  uint8_t running_status = 0;
  bool scrambled = false;
  std::string language;  // the short event's
  std::string title;
  std::string short_text;
  // The extended event descriptors in their numbered order, their items
  // (description, item) and texts each joined across descriptors.
  std::vector<std::pair<std::string, std::string>> items;
  std::string extended_text;
  std::vector<uint8_t> content;  // content descriptor: nibble bytes
  // parental rating descriptor: country, rating (age - 3; 0 undefined)
  std::vector<std::pair<std::string, uint8_t>> ratings;
};

struct DvbEit {
  uint8_t table_id = 0;
  uint16_t service_id = 0;
  uint16_t transport_stream_id = 0;
  uint16_t original_network_id = 0;
  uint8_t segment_last_section = 0;
  uint8_t last_table_id = 0;
  std::vector<DvbEvent> events;
  uint32_t text_errors = 0;
  // Events left out: a start or duration not in BCD, or extended
  // descriptors out of order.
  uint32_t bad_events = 0;
};
bool decode_dvb_eit(const ts::Section &section, DvbEit *out);

// A 40-bit DVB time (MJD and BCD hh:mm:ss) in Unix seconds; kUndefinedTime
// for all ones, false for digits that are not BCD.
bool dvb_time(const uint8_t *p, int64_t *out);
// A 24-bit BCD duration in seconds.
bool dvb_duration(const uint8_t *p, uint32_t *out);

// The TDT's or the TOT's UTC time; the TOT's CRC is checked here, since
// neither carries the syntax indicator.
bool decode_tdt(const ts::Section &section, int64_t *utc);
bool decode_tot(const ts::Section &section, int64_t *utc);

}  // namespace lt::guide

#endif
