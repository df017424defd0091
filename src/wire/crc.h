#ifndef LUMATUNER_WIRE_CRC_H
#define LUMATUNER_WIRE_CRC_H

#include <cstddef>
#include <cstdint>

namespace lumatuner {

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, init and final complement).
uint32_t crc32(const uint8_t *data, size_t size);

}  // namespace lumatuner

#endif
