/*
 * Splits one section over as many packets as it needs. The packet count is worked out first, so
 * that the string form can grow by the exact size before the same writer fills it. The continuity
 * counter belongs to the caller and carries on from one section to the next.
 */
#include "ts_packetize.h"

#include <algorithm>
#include <cstring>

#include "ts_packet.h"

namespace lt::ts {

namespace {

constexpr size_t kPayload = kPacketSize - 4;

}  // namespace

// A section of 183 bytes still fits one packet's 184 payload bytes with the pointer field; one of
// 184 needs two.
size_t section_packet_count(size_t section_size) {
  // One byte of the first packet is the pointer field.
  return (section_size + 1 + kPayload - 1) / kPayload;
}

void write_section_packets(uint16_t pid, const uint8_t *section, size_t size,
                           uint8_t *cc, uint8_t *out) {
  size_t count = section_packet_count(size);
  size_t done = 0;
  for (size_t i = 0; i < count; i++) {
    uint8_t *p = out + i * kPacketSize;
    p[0] = kSyncByte;
    p[1] = static_cast<uint8_t>((i == 0 ? 0x40 : 0x00) | (pid >> 8 & 0x1F));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x10 | (*cc & 0x0F));
    *cc = static_cast<uint8_t>((*cc + 1) & 0x0F);
    size_t at = 4;
    if (i == 0) p[at++] = 0;  // the pointer field: the section starts next
    size_t k = std::min(kPacketSize - at, size - done);
    std::memcpy(p + at, section + done, k);
    done += k;
    // Only the last packet can have room left; for the others this length is 0.
    std::memset(p + at + k, 0xFF, kPacketSize - at - k);
  }
}

void append_section_packets(uint16_t pid, const uint8_t *section, size_t size,
                            uint8_t *cc, std::string *out) {
  size_t at = out->size();
  out->resize(at + section_packet_count(size) * kPacketSize);
  write_section_packets(pid, section, size, cc,
                        reinterpret_cast<uint8_t *>(&(*out)[at]));
}

}  // namespace lt::ts
