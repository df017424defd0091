// CRC-32/MPEG-2, the check at the end of every section with the syntax
// indicator: polynomial 0x04C11DB7 not reflected, initial value 0xFFFFFFFF,
// no final complement. Run over a whole section, its CRC included, it
// gives 0.
#ifndef LUMATUNER_TS_CRC_H
#define LUMATUNER_TS_CRC_H

#include <cstddef>
#include <cstdint>

namespace lt::ts {

uint32_t crc32_mpeg(const uint8_t *data, size_t size);

// Writes the CRC of the first size - 4 bytes into the last four.
void put_section_crc(uint8_t *section, size_t size);

}  // namespace lt::ts

#endif
