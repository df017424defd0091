// The multiplex's program guide, seven days of it: ATSC PSIP (MGT, TVCT or
// CVCT, EIT-0..55, ETT-0..55 and the channels' ETT, STT) or DVB SI (EIT
// present/following, schedule tables 0x50 and 0x51, TDT, TOT) made from
// each program's daily schedule, as of the box's time, and sent at the
// intervals broadcasters use: the PSIP base tables every 150 ms (VCT
// 400 ms, STT 1 s), EIT-0 every 0.5 s, EIT-1..3 every 3 s and the later
// ones every 10 s; DVB present/following every second, the schedule's
// first four days, TDT and TOT every 5 s and its next four days every 10 s.
// Sections of one PID that are due together follow each other in the packets
// without stuffing, so several share a packet where they are short and long
// ones span packets.
//
// Thread safety: none; one TsGuide belongs to one multiplex.
#ifndef LUMABOX_TS_GUIDE_H
#define LUMABOX_TS_GUIDE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lumabox/clock.h"
#include "lumabox/rf_env.h"

namespace lumabox {

enum class TsGuideKind { kNone, kAtscTerrestrial, kAtscCable, kDvb };

// The guide a channel of that lock word carries: 8vsb terrestrial PSIP,
// qam cable PSIP, t... (DVB-T) DVB SI.
TsGuideKind guide_kind_for(const std::string &modulation);

struct TsGuideProgram {
  uint16_t number = 1;
  std::string vchannel;  // "3.1"
  std::string name;
  uint16_t pcr_pid = 0, video_pid = 0, audio_pid = 0;
  std::vector<RfShow> schedule;
};

struct TsGuideConfig {
  TsGuideKind kind = TsGuideKind::kNone;
  uint16_t transport_stream_id = 1;
  uint16_t original_network_id = 1;
  std::string country = "GBR";     // of DVB's parental ratings
  uint8_t modulation_mode = 0x04;  // the VCT's: 8-VSB, 0x02/0x03 QAM
  std::vector<TsGuideProgram> programs;
};

// One show on one day.
struct TsEvent {
  uint16_t id = 0;
  int64_t start = 0;  // Unix seconds, UTC
  uint32_t duration = 0;
  const RfShow *show = nullptr;
};

// The events of a daily schedule that overlap [from, to), by start; ids
// are the day and the show's place in it, so the same showing keeps its
// id in every table.
std::vector<TsEvent> schedule_events(const std::vector<RfShow> &schedule,
                                     int64_t from, int64_t to);

// The GPS-UTC offset that the STT sends (the current one).
constexpr uint8_t kGpsUtcOffset = 18;

// A function giving the box's time as UTC milliseconds: the system's
// calendar when it is called, moving on at the pace of clock after.
std::function<int64_t()> utc_ms_from(Clock clock);

class TsGuide {
 public:
  explicit TsGuide(TsGuideConfig config);

  // Appends to *out the packets of every table due at stream_ms (the
  // multiplex's own time), their contents as of utc (Unix seconds).
  void due(uint64_t stream_ms, int64_t utc, std::vector<uint8_t> *out);
  // Packets per second the tables take as of utc, for the multiplex's
  // budget.
  double packets_per_second(int64_t utc);

 private:
  using Sections = std::vector<std::vector<uint8_t>>;
  struct Table {
    uint16_t pid = 0;
    uint64_t period_ms = 0;
    uint64_t offset_ms = 0;
    std::function<Sections(int64_t utc)> build;
    uint64_t next_ms = 0;
  };

  void add(uint16_t pid, uint64_t period_ms, uint64_t offset_ms,
           std::function<Sections(int64_t)> build);
  void add_atsc();
  void add_dvb();
  Sections atsc_eit(int k, int64_t utc);
  Sections atsc_ett(int k, int64_t utc);
  Sections mgt(int64_t utc);
  Sections vct();
  Sections channel_ett();
  Sections dvb_present_following(const TsGuideProgram &p, int64_t utc);
  // Schedule table 0x50 + table: four days from midnight of utc's day
  // plus four for each table before it.
  Sections dvb_schedule(const TsGuideProgram &p, int table, int64_t utc);
  void pack(uint16_t pid, const Sections &sections, std::vector<uint8_t> *out);

  TsGuideConfig config_;
  std::vector<Table> tables_;
  std::map<uint16_t, uint8_t> cc_;
  // Built tables kept while their window lasts: key, window, sections.
  std::map<std::string, std::pair<int64_t, Sections>> cache_;
};

}  // namespace lumabox

#endif
