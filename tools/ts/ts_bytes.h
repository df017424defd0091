// Big-endian fields of transport-stream headers and sections, read and
// written a byte at a time so that the host's byte order never matters.
#ifndef LUMATUNER_TS_BYTES_H
#define LUMATUNER_TS_BYTES_H

#include <cstdint>

namespace lt::ts {

inline uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The low 13 bits of two bytes: a PID field after its three flag bits.
inline uint16_t get13(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] & 0x1F) << 8 | p[1]);
}

// The low 12 bits of two bytes: a length field after its four flag bits.
inline uint16_t get12(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] & 0x0F) << 8 | p[1]);
}

inline uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

inline void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace lt::ts

#endif
