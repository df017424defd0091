// What the fuzz targets share: the check whose failure is a finding,
// frames built as a box builds them, and a model of an upload's verdict.
#ifndef LUMATUNER_FUZZ_SUPPORT_H
#define LUMATUNER_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lumatuner.h"
#include "wire/crc.h"

namespace fuzz {

// Aborts, which the fuzzer reports with the input that led there.
inline void check(bool ok) {
  if (!ok) std::abort();
}

// A whole frame of the given type around payload: type and length
// big-endian, then the CRC-32 of both and the payload, little-endian.
inline std::vector<uint8_t> frame(uint16_t type,
                                  const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> f = {static_cast<uint8_t>(type >> 8),
                            static_cast<uint8_t>(type),
                            static_cast<uint8_t>(payload.size() >> 8),
                            static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  uint32_t crc = lumatuner::crc32(f.data(), f.size());
  for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(crc >> 8 * i));
  return f;
}

// Makes fuzzed bytes a complete frame with a correct CRC where they have
// room: the length shrinks to what is there, and the CRC is written after
// it.
inline void make_frame(std::vector<uint8_t> &b) {
  if (b.size() < 8) return;
  size_t n = static_cast<size_t>(b[2] << 8 | b[3]);
  if (n + 8 > b.size()) {
    n = b.size() - 8;
    b[2] = static_cast<uint8_t>(n >> 8);
    b[3] = static_cast<uint8_t>(n);
  }
  uint32_t crc = lumatuner::crc32(b.data(), n + 4);
  for (int i = 0; i < 4; i++)
    b[n + 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// The verdict of an upgrade reply's payload, as the design states it: 0
// when an error item comes before the items run out or stop fitting, else
// 1 (accepted).
inline int upgrade_verdict(const uint8_t *p, size_t size) {
  size_t at = 0;
  while (size - at >= 2) {
    uint8_t tag = p[at++];
    uint32_t len = p[at++];
    if (len & 0x80) {
      if (at >= size) return 1;
      len = (len & 0x7F) | static_cast<uint32_t>(p[at++]) << 7;
    }
    if (len > size - at) return 1;
    if (tag == TAG_ERROR) return 0;
    at += len;
  }
  return 1;
}

}  // namespace fuzz

#endif
