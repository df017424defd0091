/*
 * Works out the section check a byte at a time from a 256-entry table, both to test a section
 * received and to seal one just built.
 */
#include "ts_crc.h"

#include <array>

#include "ts_bytes.h"

namespace lt::ts {

namespace {

// One entry per value of the register's top byte; built at compile time.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; bit++)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t crc32_mpeg(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  // The register's top byte, mixed with the next data byte, picks the entry that replaces eight
  // single-bit steps.
  for (size_t i = 0; i < size; i++)
    crc = (crc << 8) ^ kTable[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

void put_section_crc(uint8_t *section, size_t size) {
  // Without room for a CRC nothing is written, as size - 4 would wrap round.
  if (size < 4) return;
  put32(section + size - 4, crc32_mpeg(section, size - 4));
}

}  // namespace lt::ts
