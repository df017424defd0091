// The firmware image format that emulated boxes accept:
//
//   offset 0       4 bytes  magic "LTFW"
//   offset 4       4 bytes  body length L, u32 big-endian
//   offset 8       L bytes  body (opaque)
//   offset 8 + L   4 bytes  CRC-32 (IEEE 802.3) of bytes 0 to 8 + L - 1,
//                           least significant byte first
//
// so an image is L + 12 bytes long. A box refuses anything else, which
// lets tests upload both images it takes and images it turns down.
#ifndef LUMABOX_FIRMWARE_IMAGE_H
#define LUMABOX_FIRMWARE_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumabox {

constexpr size_t kFirmwareOverhead = 12;

// A valid image of exactly total_size bytes (at least kFirmwareOverhead)
// whose body is a pseudo-random sequence drawn from seed. Smaller sizes
// give total_size bytes of that sequence, which no box accepts.
std::vector<uint8_t> make_firmware_image(size_t total_size, uint32_t seed = 1);

// true when the image is well formed; otherwise *why (if given) says what
// is wrong, as the box's error text.
bool check_firmware_image(const uint8_t *data, size_t size,
                          std::string *why = nullptr);

}  // namespace lumabox

#endif
