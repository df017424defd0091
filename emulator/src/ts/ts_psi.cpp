/*
 * Builds transport packets and table sections as plain bytes. A table function starts from
 * long_section_head(), appends its entries and lets finish_section() fill in the length and CRC.
 * section_packets() then cuts the finished section into packets through write_ts_packet(), which
 * the multiplexer also uses directly for audio and video. Continuity counters belong to the
 * caller, so nothing here keeps state between calls.
 */
#include "ts/ts_psi.h"

#include <cstring>

namespace lumabox {

// Each byte enters at the top of the register, so bits are taken most significant first. Over a
// section with its CRC appended the result is 0, which is how a receiver can check it.
uint32_t crc32_mpeg(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; i++) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int b = 0; b < 8; b++)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

bool write_ts_packet(uint8_t *out, uint16_t pid, bool unit_start, uint8_t cc,
                     int64_t pcr_27mhz, const uint8_t *payload, size_t size) {
  bool pcr = pcr_27mhz >= 0;
  // Checked before anything is written, so out is untouched on failure.
  if (size > (pcr ? kTsPayloadBytes - 8 : kTsPayloadBytes)) return false;
  bool adaptation = pcr || size < kTsPayloadBytes;
  out[0] = 0x47;
  out[1] = static_cast<uint8_t>((unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  out[2] = static_cast<uint8_t>(pid & 0xFF);
  out[3] = static_cast<uint8_t>((adaptation ? 0x30 : 0x10) | (cc & 0x0F));
  size_t pos = 4;
  if (adaptation) {
    // The length byte doesn't count itself. For 100 payload bytes it is 83: one flags byte and 82
    // of stuffing. For 183 it is 0, and the field is that single byte, without flags.
    size_t af_len = kTsPayloadBytes - 1 - size;  // bytes after the length
    out[pos++] = static_cast<uint8_t>(af_len);
    size_t af_end = pos + af_len;
    if (af_len > 0) {
      out[pos++] = pcr ? 0x10 : 0x00;  // PCR_flag
      if (pcr) {
        // The PCR is split into a 33-bit base in 90 kHz units, which wraps, and a remainder from 0
        // to 299: 1000 becomes base 3 and extension 100. The six bits between them are reserved
        // and set by 0x7E.
        uint64_t base = static_cast<uint64_t>(pcr_27mhz) / 300 & 0x1FFFFFFFFull;
        uint32_t ext = static_cast<uint32_t>(pcr_27mhz % 300);
        out[pos++] = static_cast<uint8_t>(base >> 25);
        out[pos++] = static_cast<uint8_t>(base >> 17);
        out[pos++] = static_cast<uint8_t>(base >> 9);
        out[pos++] = static_cast<uint8_t>(base >> 1);
        out[pos++] =
            static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
        out[pos++] = static_cast<uint8_t>(ext & 0xFF);
      }
      std::memset(out + pos, 0xFF, af_end - pos);
      pos = af_end;
    }
  }
  if (size > 0) std::memcpy(out + pos, payload, size);
  return true;
}

void write_null_packet(uint8_t *out) {
  out[0] = 0x47;
  out[1] = 0x1F;
  out[2] = 0xFF;
  out[3] = 0x10;
  std::memset(out + 4, 0xFF, kTsPayloadBytes);
}

namespace {

void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x & 0xFF));
}

// Fills in section_length (bytes 1 and 2) and appends the CRC.
std::vector<uint8_t> finish_section(std::vector<uint8_t> s) {
  // The length counts what follows its own field: less the 3 leading bytes, plus the 4 CRC bytes
  // to come. A PAT with one program has 12 bytes here and gets 13.
  size_t length = s.size() - 3 + 4;
  s[1] = static_cast<uint8_t>((s[1] & 0xF0) | ((length >> 8) & 0x0F));
  s[2] = static_cast<uint8_t>(length & 0xFF);
  // The CRC covers the length bytes, so they must be final by now.
  uint32_t crc = crc32_mpeg(s.data(), s.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    s.push_back(static_cast<uint8_t>(crc >> shift));
  return s;
}

// table_id, syntax flag and length placeholder, id, version 0 current,
// section 0 of 0.
std::vector<uint8_t> long_section_head(uint8_t table_id, uint16_t id) {
  std::vector<uint8_t> s = {table_id, 0xB0, 0x00};
  put16(s, id);
  s.push_back(0xC1);
  s.push_back(0x00);
  s.push_back(0x00);
  return s;
}

}  // namespace

// Each program takes four bytes. Number 0 would announce a network PID instead of a program, so
// programs need other numbers.
std::vector<uint8_t> pat_section(uint16_t transport_stream_id,
                                 const std::vector<TsProgram> &programs) {
  std::vector<uint8_t> s = long_section_head(0x00, transport_stream_id);
  for (const auto &p : programs) {
    put16(s, p.number);
    put16(s, static_cast<uint16_t>(0xE000 | p.pmt_pid));
  }
  return finish_section(std::move(s));
}

std::vector<uint8_t> pmt_section(const TsProgram &program) {
  std::vector<uint8_t> s = long_section_head(0x02, program.number);
  // Without video and audio there is no PCR carrier, which PID 0x1FFF announces.
  put16(s, static_cast<uint16_t>(
               0xE000 | (program.pcr_pid() ? program.pcr_pid() : kNullPid)));
  put16(s, 0xF000);  // no program descriptors
  auto stream = [&](uint8_t type, uint16_t pid) {
    s.push_back(type);
    put16(s, static_cast<uint16_t>(0xE000 | pid));
    put16(s, 0xF000);
  };
  if (program.video_pid) stream(kStreamTypeMpeg2Video, program.video_pid);
  if (program.audio_pid) stream(kStreamTypeMpeg1Audio, program.audio_pid);
  return finish_section(std::move(s));
}

std::vector<uint8_t> sdt_section(uint16_t transport_stream_id,
                                 uint16_t original_network_id,
                                 const std::string &provider,
                                 const std::vector<TsProgram> &programs,
                                 bool eit) {
  std::vector<uint8_t> s = long_section_head(0x42, transport_stream_id);
  // This must come before finish_section(), which keeps the high four bits and fills in the rest.
  s[1] = 0xF0;  // the SDT's reserved bits are all set
  put16(s, original_network_id);
  s.push_back(0xFF);
  for (const auto &p : programs) {
    put16(s, p.number);
    s.push_back(eit ? 0xFF : 0xFC);  // EIT schedule, present/following
    std::vector<uint8_t> d = {0x48, 0x00, 0x01};  // service descriptor, TV
    d.push_back(static_cast<uint8_t>(provider.size()));
    d.insert(d.end(), provider.begin(), provider.end());
    d.push_back(static_cast<uint8_t>(p.name.size()));
    d.insert(d.end(), p.name.begin(), p.name.end());
    // The length leaves out the tag and itself: with "lumabox" and "LUMA 1" the descriptor has 18
    // bytes and the value is 16. As it is one byte, provider and name may have at most 252 bytes
    // together.
    d[1] = static_cast<uint8_t>(d.size() - 2);
    put16(s, static_cast<uint16_t>(0x8000 | d.size()));  // running
    s.insert(s.end(), d.begin(), d.end());
  }
  return finish_section(std::move(s));
}

// The pointer field leaves 183 bytes in the first packet and 184 in later ones, so a 200-byte
// section splits into 183 and 17. The payload is passed at full size, so no adaptation field
// appears.
std::vector<uint8_t> section_packets(uint16_t pid, const uint8_t *section,
                                     size_t size, uint8_t *cc) {
  std::vector<uint8_t> out;
  size_t done = 0;
  bool first = true;
  while (first || done < size) {
    uint8_t payload[kTsPayloadBytes];
    std::memset(payload, 0xFF, sizeof(payload));
    size_t pos = 0;
    if (first) payload[pos++] = 0x00;  // pointer field
    size_t n = size - done < kTsPayloadBytes - pos ? size - done
                                                   : kTsPayloadBytes - pos;
    std::memcpy(payload + pos, section + done, n);
    done += n;
    size_t at = out.size();
    out.resize(at + kTsPacketBytes);
    write_ts_packet(out.data() + at, pid, first, *cc, -1, payload,
                    kTsPayloadBytes);
    *cc = static_cast<uint8_t>((*cc + 1) & 0x0F);
    first = false;
  }
  return out;
}

}  // namespace lumabox
