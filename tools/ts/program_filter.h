// Cuts one program out of a transport stream: a PAT rewritten to name only
// that program, its PMT, and the PIDs that PMT lists (elementary streams
// and PCR). Everything else (other programs, SI tables, null packets) is
// left out, so a player sees one channel whatever the box sends. The
// tables are read with the section reader, so a PAT or PMT of several
// packets counts as well as one of a single packet.
//
// With service tables kept, the player also learns the program's name:
// the DVB SDT of the stream, rewritten to the one service, and the ATSC
// tables on the base PID, the virtual channel table rewritten to the one
// channel, the guide's tables of that channel only (by its source id) and
// the master guide table as it came.
//
// The gateway's (hence its namespace); it sits beside the module it is
// built on.
//
// Thread safety: none; one filter per stream, fed by one thread.
#ifndef LUMATUNER_SERVE_PROGRAM_FILTER_H
#define LUMATUNER_SERVE_PROGRAM_FILTER_H

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ts_packet.h"
#include "ts_psi.h"
#include "ts_sections.h"

namespace lumaserve {

constexpr size_t kTsPacket = lt::ts::kPacketSize;

// Where a filter writes the program's packets: whole packets, in order,
// a run of them at a time.
class PacketOut {
 public:
  virtual ~PacketOut() = default;
  virtual void append(const uint8_t *data, size_t size) = 0;
};

class ProgramFilter {
 public:
  explicit ProgramFilter(uint16_t program_number,
                         bool keep_service_tables = false);
  ProgramFilter(const ProgramFilter &) = delete;
  ProgramFilter &operator=(const ProgramFilter &) = delete;

  // Appends to out the packets of `size` bytes (whole packets) that belong
  // to the program; packets without the sync byte are dropped. Packets
  // that follow one another in `data` go out in one append.
  void feed(const uint8_t *data, size_t size, PacketOut *out);
  // The same, appended to a string.
  void feed(const uint8_t *data, size_t size, std::string *out);

  uint16_t pmt_pid() const { return pmt_pid_; }
  // True once the program's PMT has been seen.
  bool ready() const { return pmt_seen_; }

 private:
  void on_section(const lt::ts::Section &s);
  void on_pat(const lt::ts::Section &s);
  void on_pmt(const lt::ts::Section &s);
  void on_sdt(const lt::ts::Section &s);
  void on_psip(const lt::ts::Section &s);
  // Writes a section out on `pid` as packets of its own.
  void emit(uint16_t pid, const uint8_t *section, size_t size, uint8_t *cc);

  uint16_t program_;
  uint16_t pmt_pid_ = 0;  // 0: not yet known (PID 0 is the PAT's own)
  bool pmt_seen_ = false;
  uint8_t pat_cc_ = 0;
  const bool keep_service_tables_;
  uint8_t table_cc_[lt::ts::kPidCount] = {};  // of the tables written out
  int source_id_ = -1;  // the channel's in the virtual channel table
  std::bitset<lt::ts::kPidCount> pass_;  // PIDs the PMT lists
  lt::ts::SectionReader reader_;
  lt::ts::Pat pat_;
  lt::ts::Pat own_pat_;  // the PAT written out: this program alone
  lt::ts::Pmt pmt_;
  PacketOut *out_ = nullptr;  // where feed() writes, while it runs
  // The packets of the data being fed that pass and have not gone out yet.
  const uint8_t *run_ = nullptr;
  size_t run_size_ = 0;
  void flush_run();
};

}  // namespace lumaserve

#endif
