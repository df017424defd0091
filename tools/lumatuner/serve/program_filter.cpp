/*
 * Filters packets in the order a player learns a stream: the PAT gives the PMT's PID, the PMT
 * gives the set of PIDs to pass, and only then do other packets get through. feed() sends each
 * packet down one of these paths, and on_pat() and on_pmt() keep what they learn in pmt_pid_,
 * pass_ and pmt_seen_ between calls. Both read tables through section_in(), which ignores a
 * section that is damaged or not whole in one packet.
 */
#include "program_filter.h"

namespace lumaserve {

namespace {

// Works from the highest bit with no final inversion, which is why a section run through together
// with its own CRC gives 0. The term 0u - (crc >> 31) is all ones when the top bit is set and 0
// otherwise, so the polynomial is applied without a branch.
uint32_t crc32_mpeg(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; i++) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int b = 0; b < 8; b++)
      crc = (crc << 1) ^ (0x04C11DB7u & (0u - (crc >> 31)));
  }
  return crc;
}

uint16_t pid_of(const uint8_t *p) {
  return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}

// The section that starts in this packet (unit start, pointer field), with
// its length checked against the packet; null when there is none whole.
const uint8_t *section_in(const uint8_t *p, size_t *length) {
  if (!(p[1] & 0x40) || !(p[3] & 0x10)) return nullptr;
  size_t at = 4;
  // An adaptation field comes before the payload: one length byte and as many bytes as it says. A
  // large length can point past the packet, so the position is checked before it is read.
  if (p[3] & 0x20) at += 1 + p[4];
  if (at >= kTsPacket) return nullptr;
  at += 1 + p[at];
  if (at + 3 > kTsPacket) return nullptr;
  const uint8_t *s = p + at;
  size_t n = 3 + (((s[1] & 0x0F) << 8) | s[2]);
  // With no adaptation field and a pointer of 0 the section starts at byte 5, so at most 183 bytes
  // fit. The minimum of 12 lets callers read the fixed fields up to s[11] and subtract the 4 CRC
  // bytes without underflow.
  if (at + n > kTsPacket || n < 12) return nullptr;
  if (crc32_mpeg(s, n) != 0) return nullptr;  // the CRC covers itself to 0
  *length = n;
  return s;
}

}  // namespace

ProgramFilter::ProgramFilter(uint16_t program_number)
    : program_(program_number) {}

void ProgramFilter::on_pat(const uint8_t *p, std::string *out) {
  size_t n = 0;
  const uint8_t *s = section_in(p, &n);
  if (!s || s[0] != 0x00) return;
  uint16_t pmt = 0;
  for (size_t at = 8; at + 4 <= n - 4; at += 4) {
    uint16_t number = static_cast<uint16_t>((s[at] << 8) | s[at + 1]);
    if (number == program_)
      pmt = static_cast<uint16_t>(((s[at + 2] & 0x1F) << 8) | s[at + 3]);
  }
  // A PAT that does not name the program produces no output and leaves the known PMT PID in force.
  if (pmt == 0) return;
  // Once the PMT has moved, the old PID set no longer holds, so streams are held back until the
  // new PMT arrives.
  if (pmt != pmt_pid_) {
    pmt_pid_ = pmt;
    pmt_seen_ = false;
    pass_.reset();
  }
  uint8_t packet[kTsPacket];
  for (auto &b : packet) b = 0xFF;
  packet[0] = 0x47;
  packet[1] = 0x40;  // unit start, PID 0
  packet[2] = 0x00;
  // The rewritten PAT packets have a continuity counter of their own, 0 to 15 and round again,
  // since it must rise by one with each packet sent on this PID.
  packet[3] = static_cast<uint8_t>(0x10 | pat_cc_);
  pat_cc_ = static_cast<uint8_t>((pat_cc_ + 1) & 0x0F);
  packet[4] = 0;  // pointer field
  uint8_t *t = packet + 5;
  t[0] = 0x00;
  t[1] = 0xB0;  // section syntax, length 13
  // The length counts what follows it: 5 header bytes, 4 for the one program and 4 of CRC. With
  // the 3 bytes before, the section is 16 bytes, t[0] to t[15].
  t[2] = 13;
  t[3] = s[3];  // transport stream id, version, section numbers as sent
  t[4] = s[4];
  t[5] = s[5];
  t[6] = 0;
  t[7] = 0;
  t[8] = static_cast<uint8_t>(program_ >> 8);
  t[9] = static_cast<uint8_t>(program_);
  t[10] = static_cast<uint8_t>(0xE0 | (pmt >> 8));
  t[11] = static_cast<uint8_t>(pmt);
  uint32_t crc = crc32_mpeg(t, 12);
  t[12] = static_cast<uint8_t>(crc >> 24);
  t[13] = static_cast<uint8_t>(crc >> 16);
  t[14] = static_cast<uint8_t>(crc >> 8);
  t[15] = static_cast<uint8_t>(crc);
  out->append(reinterpret_cast<const char *>(packet), kTsPacket);
}

void ProgramFilter::on_pmt(const uint8_t *p) {
  size_t n = 0;
  const uint8_t *s = section_in(p, &n);
  if (!s || s[0] != 0x02) return;
  if (((s[3] << 8) | s[4]) != program_) return;
  std::bitset<8192> pass;
  pass.set(static_cast<uint16_t>(((s[8] & 0x1F) << 8) | s[9]));  // PCR
  // The stream list starts after the program descriptors. With none of them it starts at 12, and a
  // first stream with 6 descriptor bytes moves on to 12 + 5 + 6 = 23.
  size_t at = 12 + (((s[10] & 0x0F) << 8) | s[11]);
  while (at + 5 <= n - 4) {
    pass.set(static_cast<uint16_t>(((s[at + 1] & 0x1F) << 8) | s[at + 2]));
    at += 5 + (((s[at + 3] & 0x0F) << 8) | s[at + 4]);
  }
  // PID 0x1FFF carries null packets, and a PMT also gives it as the PCR PID when there is no PCR;
  // it must not open the filter to them.
  pass.reset(0x1FFF);
  pass_ = pass;
  pmt_seen_ = true;
}

void ProgramFilter::feed(const uint8_t *data, size_t size, std::string *out) {
  // Bytes after the last whole packet are not kept for the next call: of 400 bytes, two packets
  // are read and 24 dropped.
  for (size_t at = 0; at + kTsPacket <= size; at += kTsPacket) {
    const uint8_t *p = data + at;
    if (p[0] != 0x47) continue;
    uint16_t pid = pid_of(p);
    if (pid == 0) {
      on_pat(p, out);
      continue;
    }
    if (pmt_pid_ != 0 && pid == pmt_pid_) {
      on_pmt(p);
      out->append(reinterpret_cast<const char *>(p), kTsPacket);
      continue;
    }
    if (pmt_seen_ && pass_.test(pid))
      out->append(reinterpret_cast<const char *>(p), kTsPacket);
  }
}

}  // namespace lumaserve
