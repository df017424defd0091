/*
 * Works out and tests the lowest hex digit of a 32-bit device identifier from the seven digits
 * above it. The exported test and the function that fills in the digit share one calculation, so
 * they cannot disagree.
 */
#include "discover/device_id.h"

#include "lumatuner.h"

namespace lumatuner {

const uint8_t DEVICE_ID_CHECK_TABLE[16] = {0xA, 0x5, 0xF, 0x6, 0xB, 0x0,
                                           0x3, 0xD, 0x8, 0x2, 0x7, 0xE,
                                           0x1, 0xC, 0x4, 0x9};

namespace {

uint32_t digit(uint32_t id, int n) { return (id >> (4 * n)) & 0xF; }

}  // namespace

uint32_t device_id_check_digit(uint32_t id) {
  const uint8_t *t = DEVICE_ID_CHECK_TABLE;
  // For 0x10000000 this gives t[1] ^ t[0] ^ t[0] ^ t[0] = 0x5 ^ 0xA = 0xF, so 0x1000000F is valid.
  // Identifier 0 passes too, as its four t[0] terms cancel out.
  return t[digit(id, 7)] ^ digit(id, 6) ^ t[digit(id, 5)] ^ digit(id, 4) ^
         t[digit(id, 3)] ^ digit(id, 2) ^ t[digit(id, 1)];
}

uint32_t device_id_with_check_digit(uint32_t id) {
  return (id & ~0xFu) | device_id_check_digit(id);
}

}  // namespace lumatuner

extern "C" int lumatuner_discover_validate_device_id(
    uint32_t device_id) noexcept {
  return lumatuner::device_id_check_digit(device_id) == (device_id & 0xF) ? 1
                                                                          : 0;
}
