#include "wire/crc.h"

namespace lumatuner {

namespace {

// Table entries for the single-bit values 1, 2, 4, ... 128; any byte's
// entry is the XOR of the entries of its set bits.
constexpr uint32_t kBitEntries[8] = {0x77073096, 0xEE0E612C, 0x076DC419,
                                     0x0EDB8832, 0x1DB71064, 0x3B6E20C8,
                                     0x76DC4190, 0xEDB88320};

}  // namespace

uint32_t crc32(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; i++) {
    uint32_t x = (crc ^ data[i]) & 0xFFu;
    crc >>= 8;
    for (int k = 0; k < 8; k++) crc ^= kBitEntries[k] & (0u - ((x >> k) & 1u));
  }
  return ~crc;
}

}  // namespace lumatuner
