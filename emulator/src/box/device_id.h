// Device identifiers of emulated boxes: eight hex digits d7..d0, where d0
// is a check digit over the other seven that clients verify.
#ifndef LUMABOX_BOX_DEVICE_ID_H
#define LUMABOX_BOX_DEVICE_ID_H

#include <cstdint>

namespace lumabox {

// id with d0 replaced by the check digit of d7..d1.
uint32_t with_check_digit(uint32_t id);

}  // namespace lumabox

#endif
