/*
 * Collects ATSC and DVB guide tables from transport stream packets and tells when the set is
 * complete. feed_packet picks the PIDs worth reading and hands their packets to the reader, whose
 * sections come back through on_section to one handler per kind of table. Versioned tables go
 * through begin, a decoder into a scratch object, then keep or reject, so a table is replaced only
 * when all sections of its new version are there. complete() compares what the MGT and the SDT
 * announce with what has been collected.
 */
#include "collector_state.h"

#include <utility>

#include "ts_packet.h"
#include "ts_psi.h"

namespace lt::guide {

namespace {

// Judges only PIDs of unknown content. The PAT is not listed, as its PID is read from the start.
bool guide_table_id(uint8_t id) {
  return (id >= kMgtTableId && id <= kSttTableId) || id == kSdtActualTableId ||
         id == kSdtOtherTableId || is_dvb_eit(id) || id == kTdtTableId ||
         id == kTotTableId;
}

// A PID found carrying guide tables where none was announced (a capture
// that put them elsewhere) is read, up to this many.
constexpr int kMaxDiscoveredPids = 32;

}  // namespace

// The callback holds `this`, so an Impl must stay at one address for as long as its reader lives.
GuideCollector::Impl::Impl()
    : reader([this](const ts::Section &s) { on_section(s); }) {
  // on_clock works on sections without the long syntax, so the reader has to let them through.
  reader.accept_short_sections(true);
  for (uint16_t pid : {ts::kPatPid, kSdtPid, kDvbEitPid, kTdtPid, kPsipBasePid})
    read_pid(pid);
}

// Safe to repeat: a PID reaches the reader once, however often an MGT names it. A PID marked
// kIgnored before is turned to kRead here.
void GuideCollector::Impl::read_pid(uint16_t pid) {
  if (pids[pid] == kRead) return;
  pids[pid] = kRead;
  reader.add_pid(pid);
}

// True means the caller must decode the section and then call keep or reject, because take() has
// already noted its number as received.
template <typename T>
bool GuideCollector::Impl::begin(Versioned<T> &table, const ts::Section &s,
                                 int segment_last) {
  uint8_t version = s.version();
  // The version shown comes round again, even while a newer one is
  // being collected.
  if (table.current_version == version) return false;
  if (table.pending.has(version, s.section_number())) return false;
  // Has to be worked out before take() fills the pending set. With version 3 shown, the first
  // section of version 4 counts as a change; the second finds the set no longer empty and does
  // not.
  bool replacing = table.pending.empty() && table.current_version >= 0 &&
                   table.current_version != version;
  switch (table.pending.take(version, s.section_number(),
                             s.last_section_number(), segment_last)) {
    case SectionSet::Take::kInvalid:
      stats.invalid_numbers++;
      return false;
    case SectionSet::Take::kHave:
      return false;
    case SectionSet::Take::kRestarted:
      stats.version_changes++;
      // Sections decoded for the abandoned version must go, or keep would publish a mix of two
      // versions.
      table.pending_sections.clear();
      return true;
    case SectionSet::Take::kNew:
      if (replacing) stats.version_changes++;
      return true;
  }
  return false;
}

template <typename T>
void GuideCollector::Impl::keep(Versioned<T> &table, const ts::Section &s,
                                const T &decoded) {
  table.pending_sections[s.section_number()] = decoded;
  if (!table.pending.complete()) return;
  // Until this swap readers of `current` see the old version whole. The swap leaves the old
  // sections in pending_sections, which is why that is cleared afterwards.
  table.current.swap(table.pending_sections);
  // Read before pending.clear() below. That clear also makes the set empty again, which begin
  // relies on to notice the next change.
  table.current_version = table.pending.version();
  table.pending_sections.clear();
  table.pending.clear();
}

template <typename T>
void GuideCollector::Impl::reject(Versioned<T> &table, const ts::Section &s) {
  stats.bad_sections++;
  // Without this begin would take the damaged section for one it has, and skip every repeat that
  // could fill the gap.
  table.pending.forget(s.section_number());
}

void GuideCollector::Impl::on_mgt(const ts::Section &s) {
  if (mgt_set.has(s.version(), s.section_number())) return;
  if (mgt_set.take(s.version(), s.section_number(), s.last_section_number()) ==
      SectionSet::Take::kInvalid) {
    stats.invalid_numbers++;
    return;
  }
  // Decoding into the scratch object leaves the last good MGT in place when a section is bad.
  if (!decode_mgt(s, &mgt_scratch)) {
    mgt_set.forget(s.section_number());
    stats.bad_sections++;
    return;
  }
  stats.sections++;
  if (mgt && mgt->version != mgt_scratch.version) stats.version_changes++;
  mgt = mgt_scratch;
  for (const MgtTable &t : mgt->tables) {
    bool eit = t.type >= kMgtEit0 && t.type < kMgtEit0 + 128;
    bool ett = (t.type >= kMgtEtt0 && t.type < kMgtEtt0 + 128) ||
               t.type == kMgtChannelEtt;
    // PIDs are only ever added: one that a later MGT no longer names goes on being read.
    if ((eit || ett) && t.pid != ts::kNullPid) read_pid(t.pid);
  }
}

void GuideCollector::Impl::on_section(const ts::Section &s) {
  uint8_t id = s.table_id();
  // Must come first: the version, extension and current flag used below exist only in the long
  // syntax, and the size check after it makes sure that header is there.
  if (!s.syntax()) return on_clock(s);
  if (s.size < ts::kMinSyntaxSectionSize) return;
  if (id == ts::kPatTableId) {
    if (s.pid == ts::kPatPid) stream_tsid = s.table_id_extension();
    return;
  }
  if (!s.current()) return;  // a version announced for later
  switch (id) {
    case kMgtTableId:
      return on_mgt(s);
    case kTvctTableId:
    case kCvctTableId:
      return on_vct(s);
    case kAtscEitTableId:
      return on_atsc_eit(s);
    case kEttTableId:
      return on_ett(s);
    case kSttTableId:
      return on_stt(s);
    case kSdtActualTableId:
    case kSdtOtherTableId:
      return on_sdt(s);
    default:
      if (is_dvb_eit(id)) on_dvb_eit(s);
      return;
  }
}

void GuideCollector::Impl::on_clock(const ts::Section &s) {
  uint8_t id = s.table_id();
  int64_t utc = 0;
  bool tot = id == kTotTableId;
  if (id != kTdtTableId && !tot) return;
  if (!(tot ? decode_tot(s, &utc) : decode_tdt(s, &utc))) {
    stats.bad_sections++;
    return;
  }
  stats.sections++;
  // TDT and TOT share one clock, and whichever came last sets both the time and its source.
  if (!dvb_clock) dvb_clock.emplace();
  dvb_clock->source = tot ? "TOT" : "TDT";
  dvb_clock->utc = utc;
}

void GuideCollector::Impl::on_vct(const ts::Section &s) {
  // The lookup creates the entry even if this section turns out bad, so complete() then waits for
  // a table that has merely been seen.
  auto &t = vcts[{s.table_id(), s.table_id_extension()}];
  if (!begin(t, s)) return;
  if (!decode_vct(s, &vct_scratch)) return reject(t, s);
  stats.sections++;
  keep(t, s, vct_scratch);
}

void GuideCollector::Impl::on_atsc_eit(const ts::Section &s) {
  // The PID is part of the key because one source has a table in each EIT the MGT lists, each on
  // its own PID; complete() looks them up the same way.
  auto &t = atsc_eits[{s.pid, s.table_id_extension()}];
  if (!begin(t, s)) return;
  if (!decode_atsc_eit(s, &atsc_eit_scratch)) return reject(t, s);
  stats.sections++;
  for (const AtscEvent &e : atsc_eit_scratch.events)
    for (const AtscString &str : e.title)
      stats.compressed_strings += str.compressed;
  keep(t, s, atsc_eit_scratch);
}

void GuideCollector::Impl::on_ett(const ts::Section &s) {
  auto &t = etts[{s.pid, s.table_id_extension()}];
  if (!begin(t, s)) return;
  if (!decode_ett(s, &ett_scratch)) return reject(t, s);
  stats.sections++;
  for (const AtscString &str : ett_scratch.text)
    stats.compressed_strings += str.compressed;
  keep(t, s, ett_scratch);
}

void GuideCollector::Impl::on_stt(const ts::Section &s) {
  // A clock has no version to compare, so each good section replaces the last; a bad one leaves it
  // untouched.
  Stt stt_now;
  if (!decode_stt(s, &stt_now)) {
    stats.bad_sections++;
    return;
  }
  stats.sections++;
  stt = stt_now;
}

void GuideCollector::Impl::on_sdt(const ts::Section &s) {
  // The key needs the network id from the first two body bytes, before any decoder has checked the
  // length.
  if (s.body_size() < 2) {
    stats.bad_sections++;
    return;
  }
  auto &t = sdts[{s.table_id(), ts::get16(s.body()), s.table_id_extension()}];
  if (!begin(t, s)) return;
  if (!decode_sdt(s, &sdt_scratch)) return reject(t, s);
  stats.sections++;
  stats.text_errors += sdt_scratch.text_errors;
  keep(t, s, sdt_scratch);
}

void GuideCollector::Impl::on_dvb_eit(const ts::Section &s) {
  if (s.body_size() < 6) {
    stats.bad_sections++;
    return;
  }
  uint8_t id = s.table_id();
  // The body starts with the transport stream id, then the original network id. The key takes them
  // the other way round, and find() in complete() must use the same order.
  const uint8_t *b = s.body();
  auto &t =
      dvb_eits[{id, ts::get16(b + 2), ts::get16(b), s.table_id_extension()}];
  // Present/following is two sections; the schedule is in segments.
  bool schedule = id >= kEitScheduleActualFirst;
  // A schedule segment may end early: if b[4] is 9, sections 10 to 15 are never sent, and the set
  // must not wait for them. -1 means no segments.
  if (!begin(t, s, schedule ? b[4] : -1)) return;
  if (!decode_dvb_eit(s, &dvb_eit_scratch)) return reject(t, s);
  stats.sections++;
  stats.text_errors += dvb_eit_scratch.text_errors;
  stats.bad_events += dvb_eit_scratch.bad_events;
  keep(t, s, dvb_eit_scratch);
}

GuideCollector::GuideCollector() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
GuideCollector::~GuideCollector() = default;

void GuideCollector::set_frequency(uint32_t hz) { impl_->frequency = hz; }

void GuideCollector::feed_packet(const uint8_t *packet) {
  if (!ts::has_sync(packet)) return;
  Impl &m = *impl_;
  uint16_t pid = ts::pid_of(packet);
  Impl::PidState state = m.pids[pid];
  if (state == Impl::kUnknown && ts::unit_start(packet) &&
      !ts::transport_error(packet)) {
    // The first section start on a PID says what it carries: a guide
    // table is read from here on, anything else (a PES, a PMT) never.
    ts::Payload p = ts::payload_of(packet);
    if (p.valid && p.size >= 2) {
      // The first payload byte is the pointer field, the number of bytes before the new section:
      // with 0 the table id is at data[1], with 20 at data[21].
      size_t at = 1 + static_cast<size_t>(p.data[0]);
      bool pes =
          p.data[0] == 0 && p.data[1] == 0 && p.size >= 3 && p.data[2] == 1;
      if (!pes && at < p.size && guide_table_id(p.data[at]) &&
          m.discovered < kMaxDiscoveredPids) {
        m.discovered++;
        m.read_pid(pid);
        // The local copy is updated too, so this very packet still reaches the reader and the
        // section starting in it is not lost.
        state = Impl::kRead;
      } else {
        // Also the outcome when the section starts beyond this packet or the limit is used up.
        // Only an MGT naming the PID brings it back.
        m.pids[pid] = state = Impl::kIgnored;
      }
    }
  }
  if (state != Impl::kRead) return;
  m.reader.feed_packet(packet);
  m.stats.crc_errors = m.reader.stats().crc_errors;
}

void GuideCollector::feed(const uint8_t *data, size_t size) {
  // `at` never passes `size`, so the unsigned difference cannot wrap. There is no search for sync
  // and no carry-over: each buffer must start on a packet boundary, and a partial packet at its
  // end is dropped.
  for (size_t at = 0; size - at >= ts::kPacketSize; at += ts::kPacketSize)
    feed_packet(data + at);
}

const GuideStats &GuideCollector::stats() const { return impl_->stats; }

bool GuideCollector::complete() const {
  const Impl &m = *impl_;
  bool any = false;
  if (m.mgt) {
    any = true;
    if (!m.stt) return false;
    bool have_vct = false;
    for (const auto &[key, vct] : m.vcts) {
      if (!vct.complete()) return false;
      have_vct = true;
      for (const auto &[number, section] : vct.current)
        for (const VctChannel &c : section.channels) {
          // Each channel needs a complete table for every EIT listed: 2 channels and 4 EITs make 8
          // tables.
          for (const MgtTable &t : m.mgt->tables) {
            if (t.type < kMgtEit0 || t.type >= kMgtEit0 + 128) continue;
            auto eit = m.atsc_eits.find({t.pid, c.source_id});
            if (eit == m.atsc_eits.end() || !eit->second.complete())
              return false;
          }
        }
    }
    if (!have_vct) return false;
    // Each event's text where its ETM location says there is one.
    size_t wanted = 0, have = 0;
    for (const auto &[key, eit] : m.atsc_eits)
      for (const auto &[number, section] : eit.shown())
        for (const AtscEvent &e : section.events) wanted += e.etm_location != 0;
    for (const auto &[key, ett] : m.etts) have += ett.complete();
    if (have < wanted) return false;
  }
  for (const auto &[key, sdt] : m.sdts) {
    // Tables describing other multiplexes do not hold completion back.
    if (std::get<0>(key) != kSdtActualTableId) continue;
    if (!sdt.complete()) return false;
    for (const auto &entry : sdt.current) {
      const Sdt &section = entry.second;
      for (const SdtService &sv : section.services) {
        // An SDT without a service that has EIT says nothing of a guide
        // (an ATSC multiplex may carry one beside its PSIP).
        if (sv.eit_present_following || sv.eit_schedule) any = true;
        auto find = [&](uint8_t table) {
          return m.dvb_eits.find({table, section.original_network_id,
                                  section.transport_stream_id, sv.service_id});
        };
        if (sv.eit_present_following) {
          auto pf = find(kEitPfActualTableId);
          if (pf == m.dvb_eits.end() || !pf->second.complete()) return false;
        }
        if (sv.eit_schedule) {
          auto first = find(kEitScheduleActualFirst);
          if (first == m.dvb_eits.end()) return false;
          const auto &shown = first->second.shown();
          if (shown.empty()) return false;
          uint8_t last = shown.begin()->second.last_table_id;
          // All table ids from the first to last_table_id are needed, so a last id two above the
          // first means three tables. The counter is an int because a uint8_t would wrap and never
          // end if `last` were 255.
          for (int table = kEitScheduleActualFirst; table <= last; table++) {
            auto it = find(static_cast<uint8_t>(table));
            if (it == m.dvb_eits.end() || !it->second.complete()) return false;
          }
        }
      }
    }
  }
  // Still false when nothing announced a guide, so an empty stream does not pass for a finished
  // one.
  return any;
}

}  // namespace lt::guide
