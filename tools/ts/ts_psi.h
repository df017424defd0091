// The program tables: the PAT (program numbers and their PMT PIDs) and
// the PMT (PCR PID, elementary streams and their descriptors). Decoding
// reads one section as the section reader hands it (CRC already checked)
// into a value whose vectors keep their room from one section to the
// next; the PAT can be written back, for a stream cut down to fewer
// programs.
#ifndef LUMATUNER_TS_PSI_H
#define LUMATUNER_TS_PSI_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ts_sections.h"

namespace lt::ts {

constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;
// A PAT or PMT section is at most 1024 bytes.
constexpr size_t kMaxPsiSectionSize = 1024;

struct PatProgram {
  uint16_t number = 0;  // 0: pid is the network PID, not a PMT
  uint16_t pid = 0;
};

struct Pat {
  uint16_t transport_stream_id = 0;
  uint8_t version = 0;
  bool current = true;
  uint8_t section_number = 0;
  uint8_t last_section_number = 0;
  std::vector<PatProgram> programs;  // in the section's order

  // The PMT PID of a program, 0 when this section does not list it.
  uint16_t pmt_pid(uint16_t program_number) const;
};

// Where bytes lie in the section they were decoded from.
struct ByteRange {
  size_t offset = 0;
  size_t size = 0;
};

struct PmtStream {
  uint8_t type = 0;
  uint16_t pid = 0;
  ByteRange descriptors;  // the ES info loop
};

struct Pmt {
  uint16_t program_number = 0;
  uint8_t version = 0;
  bool current = true;
  uint16_t pcr_pid = 0;    // 0x1FFF: no PCR
  ByteRange program_info;  // the program's descriptors
  std::vector<PmtStream> streams;
  // The section decoded, which the ranges point into.
  std::vector<uint8_t> section;

  const uint8_t *at(ByteRange r) const { return section.data() + r.offset; }
};

// False, leaving *out unspecified, when the section is not one of the
// table or its lengths run past it.
bool decode_pat(const Section &section, Pat *out);
bool decode_pmt(const Section &section, Pmt *out);

struct Descriptor {
  uint8_t tag = 0;
  const uint8_t *data = nullptr;
  uint8_t size = 0;
};

// Calls f(const Descriptor &) for each descriptor of a loop; false when
// the last one runs past the loop (those before it are still seen).
template <typename F>
bool for_each_descriptor(const uint8_t *loop, size_t size, F &&f) {
  size_t at = 0;
  while (size - at >= 2) {
    Descriptor d;
    d.tag = loop[at];
    d.size = loop[at + 1];
    if (size - at - 2 < d.size) return false;
    d.data = loop + at + 2;
    f(static_cast<const Descriptor &>(d));
    at += 2 + d.size;
  }
  return at == size;
}

// Writes one PAT section listing pat.programs, CRC included, into out;
// returns its size, or 0 when it would be longer than capacity or than a
// PAT may be.
size_t encode_pat(const Pat &pat, uint8_t *out, size_t capacity);

}  // namespace lt::ts

#endif
