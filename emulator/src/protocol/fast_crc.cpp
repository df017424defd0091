/*
 * Computes CRC-32 four bytes at a time from tables built at compile time, then takes the last zero
 * to three bytes singly.
 */
#include "protocol/fast_crc.h"

#include <array>

namespace lumabox {

namespace {

// Slicing by four: table[k][b] is the CRC step of byte b followed by k
// zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 4> make_tables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t c = b;
    for (int i = 0; i < 8; i++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    t[0][b] = c;
  }
  // Table 0 must be complete first, since each further step may look up any entry of it.
  for (uint32_t b = 0; b < 256; b++)
    for (int k = 1; k < 4; k++)
      t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

constexpr std::array<std::array<uint32_t, 256>, 4> kTables = make_tables();

}  // namespace

uint32_t fast_crc32(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    crc ^= static_cast<uint32_t>(data[i]) |
           (static_cast<uint32_t>(data[i + 1]) << 8) |
           (static_cast<uint32_t>(data[i + 2]) << 16) |
           (static_cast<uint32_t>(data[i + 3]) << 24);
    // The lowest byte came first and has three more after it, hence table 3; the highest has none,
    // hence table 0.
    crc = kTables[3][crc & 0xFF] ^ kTables[2][(crc >> 8) & 0xFF] ^
          kTables[1][(crc >> 16) & 0xFF] ^ kTables[0][crc >> 24];
  }
  for (; i < size; i++) crc = (crc >> 8) ^ kTables[0][(crc ^ data[i]) & 0xFF];
  return ~crc;
}

}  // namespace lumabox
