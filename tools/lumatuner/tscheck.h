// What a saved transport stream holds: whole 188-byte packets, the programs
// its PAT announces and continuity-counter gaps. Used by the demo to check
// what arrived.
#ifndef LUMATUNER_TOOL_TSCHECK_H
#define LUMATUNER_TOOL_TSCHECK_H

#include <cstdint>
#include <set>
#include <string>

namespace lt {

struct TsReport {
  uint64_t bytes = 0;
  uint64_t packets = 0;
  uint64_t bad_sync = 0;        // packets not starting with 0x47
  bool whole = false;           // bytes is a multiple of 188, every sync right
  uint64_t cc_gaps = 0;         // continuity-counter jumps on payload packets
  uint64_t error_bits = 0;      // packets with the transport error bit
  std::set<uint16_t> programs;  // program numbers of the PAT
  std::set<uint16_t> pids;
};

// false when the file cannot be read.
bool check_ts_file(const std::string &path, TsReport *report);

}  // namespace lt

#endif
