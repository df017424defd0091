// What a saved transport stream holds: whole 188-byte packets, the programs
// its PAT announces and continuity-counter gaps. Used by the demo to check
// what arrived.
#ifndef LUMATUNER_TOOL_TSCHECK_H
#define LUMATUNER_TOOL_TSCHECK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "ts_psi.h"
#include "ts_sections.h"

namespace lt {

struct TsReport {
  uint64_t bytes = 0;
  uint64_t packets = 0;
  uint64_t bad_sync = 0;        // packets not starting with 0x47
  bool whole = false;           // bytes is a multiple of 188, every sync right
  uint64_t cc_gaps = 0;         // continuity-counter jumps on payload packets
  uint64_t repeats = 0;         // payload packets sent twice (same counter)
  uint64_t error_bits = 0;      // packets with the transport error bit
  uint64_t pat_errors = 0;      // PAT sections dropped (CRC, loss, length)
  std::set<uint16_t> programs;  // program numbers of the PAT
  std::set<uint16_t> pids;
};

// The check over a stream fed in pieces of any size.
class TsChecker {
 public:
  TsChecker();
  TsChecker(const TsChecker &) = delete;
  TsChecker &operator=(const TsChecker &) = delete;
  void feed(const uint8_t *data, size_t size);
  // The report of all fed so far; a partial packet at the end counts in
  // bytes only.
  TsReport report() const;

 private:
  void packet(const uint8_t *p);

  TsReport r_;
  int last_cc_[8192];  // -1: no payload packet seen on the PID
  uint8_t carry_[188];
  size_t carried_ = 0;
  ts::SectionReader pat_reader_;
  ts::Pat pat_;
};

TsReport check_ts(const uint8_t *data, size_t size);

// false when the file cannot be read.
bool check_ts_file(const std::string &path, TsReport *report);

}  // namespace lt

#endif
