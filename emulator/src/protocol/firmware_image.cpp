/*
 * Builds and checks firmware images: four magic bytes, a big-endian body length, the body, then a
 * little-endian CRC-32 of all before it. The maker fills the body with pseudo-random bytes. The
 * checker reads the same layout back, so a change to one needs the same change in the other.
 */
#include "lumabox/firmware_image.h"

#include <cstring>

#include "protocol/fast_crc.h"

namespace lumabox {

namespace {

constexpr char kMagic[4] = {'L', 'T', 'F', 'W'};

void put_u32_be(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void put_u32_le(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// The same size and seed give the same bytes, which makes an upload repeatable.
std::vector<uint8_t> make_firmware_image(size_t total_size, uint32_t seed) {
  std::vector<uint8_t> image(total_size);
  // xorshift32: cheap, and seeds other than 0 never get stuck at 0.
  uint32_t x = seed ? seed : 0x9E3779B9u;
  for (auto &b : image) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  // Too small for header and CRC: the bare random bytes are returned, and the subtraction below
  // cannot wrap.
  if (total_size < kFirmwareOverhead) return image;
  size_t body = total_size - kFirmwareOverhead;
  std::memcpy(image.data(), kMagic, 4);
  put_u32_be(image.data() + 4, static_cast<uint32_t>(body));
  // With 88 body bytes the CRC sits at offset 96 and covers bytes 0 to 95, so the header must be
  // in place first.
  put_u32_le(image.data() + 8 + body, fast_crc32(image.data(), 8 + body));
  return image;
}

bool check_firmware_image(const uint8_t *data, size_t size, std::string *why) {
  auto fail = [why](const char *text) {
    if (why) *why = text;
    return false;
  };
  if (size < kFirmwareOverhead) return fail("ERROR: image too short");
  if (std::memcmp(data, kMagic, 4) != 0)
    return fail("ERROR: not a firmware image");
  uint32_t body = (static_cast<uint32_t>(data[4]) << 24) |
                  (static_cast<uint32_t>(data[5]) << 16) |
                  (static_cast<uint32_t>(data[6]) << 8) | data[7];
  // The exact match also refuses trailing bytes, and it keeps the CRC read below inside the data.
  if (body != size - kFirmwareOverhead)
    return fail("ERROR: image length mismatch");
  const uint8_t *c = data + 8 + body;
  uint32_t stored =
      static_cast<uint32_t>(c[0]) | (static_cast<uint32_t>(c[1]) << 8) |
      (static_cast<uint32_t>(c[2]) << 16) | (static_cast<uint32_t>(c[3]) << 24);
  if (stored != fast_crc32(data, 8 + body))
    return fail("ERROR: image checksum mismatch");
  return true;
}

}  // namespace lumabox
