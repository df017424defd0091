// The 188-byte transport-stream packet: its header fields and where its
// payload lies behind an adaptation field.
#ifndef LUMATUNER_TS_PACKET_H
#define LUMATUNER_TS_PACKET_H

#include <cstddef>
#include <cstdint>

#include "ts_bytes.h"

namespace lt::ts {

constexpr size_t kPacketSize = 188;
constexpr uint8_t kSyncByte = 0x47;
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kNullPid = 0x1FFF;
constexpr uint16_t kPidCount = 8192;

inline bool has_sync(const uint8_t *packet) { return packet[0] == kSyncByte; }
inline bool transport_error(const uint8_t *packet) {
  return (packet[1] & 0x80) != 0;
}
inline bool unit_start(const uint8_t *packet) {
  return (packet[1] & 0x40) != 0;
}
inline uint16_t pid_of(const uint8_t *packet) { return get13(packet + 1); }
inline bool has_adaptation(const uint8_t *packet) {
  return (packet[3] & 0x20) != 0;
}
inline bool has_payload(const uint8_t *packet) {
  return (packet[3] & 0x10) != 0;
}
inline uint8_t continuity_counter(const uint8_t *packet) {
  return packet[3] & 0x0F;
}

// The adaptation field's discontinuity indicator: the counter may jump here.
inline bool discontinuity(const uint8_t *packet) {
  return has_adaptation(packet) && packet[4] > 0 && (packet[5] & 0x80) != 0;
}

struct Payload {
  const uint8_t *data = nullptr;
  size_t size = 0;
  bool valid = true;  // false: the adaptation field claims too many bytes
};

// The bytes after the header and any adaptation field. A packet without a
// payload has an empty, valid one.
inline Payload payload_of(const uint8_t *packet) {
  Payload p;
  if (!has_payload(packet)) return p;
  size_t at = 4;
  if (has_adaptation(packet)) {
    // With a payload the field leaves at least one byte for it.
    if (packet[4] > 182) {
      p.valid = false;
      return p;
    }
    at += 1 + packet[4];
  }
  p.data = packet + at;
  p.size = kPacketSize - at;
  return p;
}

}  // namespace lt::ts

#endif
