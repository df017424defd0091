/*
 * Turns PAT and PMT sections into plain values and builds a PAT section from such a value. Both
 * decoders first pass one shared check of size, table id, syntax bit and length field, and leave
 * the CRC to the section reader.
 */
#include "ts_psi.h"

#include "ts_bytes.h"
#include "ts_crc.h"

namespace lt::ts {

namespace {

// The size is tested first so that the header bytes can be read. The length field counts what
// follows it, so a 20-byte section must say 17.
bool syntax_section(const Section &s, uint8_t table_id) {
  return s.size >= kMinSyntaxSectionSize && s.size <= kMaxSectionSize &&
         s.table_id() == table_id && (s.data[1] & 0x80) != 0 &&
         3u + get12(s.data + 1) == s.size;
}

}  // namespace

uint16_t Pat::pmt_pid(uint16_t program_number) const {
  // Program 0 is refused even when listed, since its entry holds the network PID; 0 as a result
  // therefore means not found.
  for (const PatProgram &p : programs)
    if (p.number == program_number && program_number != 0) return p.pid;
  return 0;
}

bool decode_pat(const Section &s, Pat *out) {
  if (!syntax_section(s, kPatTableId) || s.body_size() % 4 != 0) return false;
  out->transport_stream_id = s.table_id_extension();
  out->version = s.version();
  out->current = s.current();
  out->section_number = s.section_number();
  out->last_section_number = s.last_section_number();
  out->programs.clear();
  const uint8_t *b = s.body();
  for (size_t at = 0; at < s.body_size(); at += 4) {
    PatProgram p;
    p.number = get16(b + at);
    p.pid = get13(b + at + 2);
    out->programs.push_back(p);
  }
  return true;
}

bool decode_pmt(const Section &s, Pmt *out) {
  // Four fixed bytes open the body, the PCR PID and the program info length, so the smallest PMT
  // is 16 bytes.
  if (!syntax_section(s, kPmtTableId) || s.body_size() < 4) return false;
  const uint8_t *d = s.data;
  const size_t end = s.size - 4;  // the CRC
  out->program_number = s.table_id_extension();
  out->version = s.version();
  out->current = s.current();
  out->pcr_pid = get13(d + 8);
  size_t info = get12(d + 10);
  if (12 + info > end) return false;
  out->program_info = ByteRange{12, info};
  out->streams.clear();
  size_t at = 12 + info;
  while (at < end) {
    // A stream entry opens with five bytes: type, PID and ES info length. Testing this first keeps
    // end - at - 5 from wrapping below.
    if (end - at < 5) return false;
    PmtStream st;
    st.type = d[at];
    st.pid = get13(d + at + 1);
    size_t es_info = get12(d + at + 3);
    if (end - at - 5 < es_info) return false;
    st.descriptors = ByteRange{at + 5, es_info};
    out->streams.push_back(st);
    at += 5 + es_info;
  }
  // Copied because the reader's bytes last only while the handler runs, and the ranges are offsets
  // into them.
  out->section.assign(d, d + s.size);
  return true;
}

size_t encode_pat(const Pat &pat, uint8_t *out, size_t capacity) {
  // Four bytes a program: two programs give 12 + 8 = 20.
  size_t size = kMinSyntaxSectionSize + 4 * pat.programs.size();
  if (size > capacity || size > kMaxPsiSectionSize) return 0;
  out[0] = kPatTableId;
  // Syntax indicator, the zero bit and the two reserved bits, then the
  // length of what follows.
  put16(out + 1, static_cast<uint16_t>(0xB000 | (size - 3)));
  put16(out + 3, pat.transport_stream_id);
  out[5] = static_cast<uint8_t>(0xC0 | (pat.version & 0x1F) << 1 |
                                (pat.current ? 1 : 0));
  out[6] = pat.section_number;
  out[7] = pat.last_section_number;
  uint8_t *b = out + 8;
  for (const PatProgram &p : pat.programs) {
    put16(b, p.number);
    put16(b + 2, static_cast<uint16_t>(0xE000 | (p.pid & 0x1FFF)));
    b += 4;
  }
  put_section_crc(out, size);
  return size;
}

}  // namespace lt::ts
