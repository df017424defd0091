#include "box/device_id.h"

namespace lumabox {

namespace {

// The permutation applied to the odd digits d7, d5, d3 and d1; the even
// ones enter the check as they are.
constexpr uint8_t kOddDigitTable[16] = {0xA, 0x5, 0xF, 0x6, 0xB, 0x0, 0x3, 0xD,
                                        0x8, 0x2, 0x7, 0xE, 0x1, 0xC, 0x4, 0x9};

uint32_t digit(uint32_t id, int n) { return (id >> (4 * n)) & 0xF; }

}  // namespace

uint32_t with_check_digit(uint32_t id) {
  const uint8_t *t = kOddDigitTable;
  uint32_t check = t[digit(id, 7)] ^ digit(id, 6) ^ t[digit(id, 5)] ^
                   digit(id, 4) ^ t[digit(id, 3)] ^ digit(id, 2) ^
                   t[digit(id, 1)];
  return (id & ~0xFu) | check;
}

}  // namespace lumabox
