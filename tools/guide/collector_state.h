// What the guide collector holds between packets: the section reader,
// which PIDs it reads, and each table's sections by version (see
// guide.h). Shared by the collector's feeding (collector.cpp) and the
// guide it builds (guide_build.cpp and the builders in guide_builders.h).
#ifndef LUMATUNER_GUIDE_COLLECTOR_STATE_H
#define LUMATUNER_GUIDE_COLLECTOR_STATE_H

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>

#include "guide.h"
#include "psip.h"
#include "section_set.h"
#include "si.h"
#include "ts_sections.h"

namespace lt::guide {

// One table's sections: those of the version being collected and, once a
// version has been whole, that version's.
template <typename T>
struct Versioned {
  SectionSet pending;
  std::map<uint8_t, T> pending_sections;
  int current_version = -1;
  std::map<uint8_t, T> current;

  bool complete() const { return current_version >= 0; }
  // What the guide shows: the whole version, else what has come.
  const std::map<uint8_t, T> &shown() const {
    return complete() ? current : pending_sections;
  }
};

// The tables held, each by its key: what a guide is built from. Apart
// from the collector's machinery so that the builders can take it.
struct GuideTables {
  uint32_t frequency = 0;
  int stream_tsid = -1;  // the PAT's

  // ATSC
  std::optional<Mgt> mgt;  // the last whole one
  std::map<std::pair<uint8_t, uint16_t>, Versioned<Vct>> vcts;
  std::map<std::pair<uint16_t, uint16_t>, Versioned<AtscEit>> atsc_eits;
  std::map<std::pair<uint16_t, uint16_t>, Versioned<Ett>> etts;
  std::optional<Stt> stt;

  // DVB
  using SdtKey = std::tuple<uint8_t, uint16_t, uint16_t>;  // table, onid, ts
  std::map<SdtKey, Versioned<Sdt>> sdts;
  // table, onid, ts, service
  using EitKey = std::tuple<uint8_t, uint16_t, uint16_t, uint16_t>;
  std::map<EitKey, Versioned<DvbEit>> dvb_eits;
  std::optional<GuideClock> dvb_clock;

  GuideStats stats;
};

struct GuideCollector::Impl : GuideTables {
  Impl();

  void on_section(const ts::Section &s);
  // Sections without the syntax indicator: the TDT and the TOT.
  void on_clock(const ts::Section &s);
  void on_mgt(const ts::Section &s);
  void on_vct(const ts::Section &s);
  void on_atsc_eit(const ts::Section &s);
  void on_ett(const ts::Section &s);
  void on_stt(const ts::Section &s);
  void on_sdt(const ts::Section &s);
  void on_dvb_eit(const ts::Section &s);
  void read_pid(uint16_t pid);
  // Whether a section is to be decoded: new to its table. Counts what it
  // drops.
  template <typename T>
  bool begin(Versioned<T> &table, const ts::Section &s, int segment_last = -1);
  template <typename T>
  void keep(Versioned<T> &table, const ts::Section &s, const T &decoded);
  template <typename T>
  void reject(Versioned<T> &table, const ts::Section &s);

  enum PidState : uint8_t { kUnknown, kRead, kIgnored };

  ts::SectionReader reader;
  PidState pids[8192] = {};
  int discovered = 0;  // PIDs read because their first section was a guide's
  SectionSet mgt_set;

  // Scratch values that keep their room between sections.
  Mgt mgt_scratch;
  Vct vct_scratch;
  AtscEit atsc_eit_scratch;
  Ett ett_scratch;
  Sdt sdt_scratch;
  DvbEit dvb_eit_scratch;
};

}  // namespace lt::guide

#endif
