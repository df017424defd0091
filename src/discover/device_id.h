#ifndef LUMATUNER_DISCOVER_DEVICE_ID_H
#define LUMATUNER_DISCOVER_DEVICE_ID_H

#include <cstdint>

namespace lumatuner {

// Permutation of the digit values applied to digits d7, d5, d3 and d1 of an
// identifier; whatever assigns identifiers to boxes uses the same table.
extern const uint8_t DEVICE_ID_CHECK_TABLE[16];

// The check digit d0 that makes the upper seven digits of id valid.
uint32_t device_id_check_digit(uint32_t id);

// id with its lowest digit replaced by the correct check digit.
uint32_t device_id_with_check_digit(uint32_t id);

}  // namespace lumatuner

#endif
