// CRC-32 of IEEE 802.3 by table, for the emulator's bulk checks (every
// upload frame, whole firmware images), where the library's table-free
// form would make the box the slow end of a benchmark. Same results.
#ifndef LUMABOX_FAST_CRC_H
#define LUMABOX_FAST_CRC_H

#include <cstddef>
#include <cstdint>

namespace lumabox {

uint32_t fast_crc32(const uint8_t *data, size_t size);

}  // namespace lumabox

#endif
