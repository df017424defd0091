// The emulator's table-driven CRC-32 and the library's own must agree on
// any bytes, from any start and in any length; the input's first byte
// picks the start, so that unaligned reads by the four-byte steps are
// covered, and a frame sealed by the library must carry the same CRC.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "lumatuner.h"
#include "protocol/fast_crc.h"
#include "wire/crc.h"

namespace {

using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t skip = data[0] % 8;
  data++;
  size--;
  // A copy of exactly the bytes, at the chosen misalignment.
  std::vector<uint8_t> buffer(skip + size);
  if (size) std::memcpy(buffer.data() + skip, data, size);
  const uint8_t *bytes = buffer.data() + skip;
  for (size_t from = 0; from <= size && from < 8; from++) {
    uint32_t mine = lumatuner::crc32(bytes + from, size - from);
    check(lumabox::fast_crc32(bytes + from, size - from) == mine);
  }

  if (size <= 2040) {
    static lumatuner_pkt_t pkt;
    lumatuner_pkt_reset(&pkt);
    lumatuner_pkt_write_mem(&pkt, bytes, static_cast<uint32_t>(size));
    lumatuner_pkt_seal_frame(&pkt, FRAME_GETSET_REPLY);
    check(!pkt.overflow);
    size_t n = static_cast<size_t>(pkt.end - pkt.start);
    check(n == size + 8);
    uint32_t crc = lumabox::fast_crc32(pkt.start, n - 4);
    for (int i = 0; i < 4; i++)
      check(pkt.start[n - 4 + i] == static_cast<uint8_t>(crc >> 8 * i));
  }
  return 0;
}
