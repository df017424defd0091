// The tuner's stream information: one line per program of the multiplex,
// each ended by "\n", as the tuner learns them after a lock.
#ifndef LUMABOX_STREAMINFO_H
#define LUMABOX_STREAMINFO_H

#include <cstdint>
#include <string>

#include "tuner/tuner_reception.h"

namespace lumabox {

// The text for a reception. Lines appear one by one, evenly spread over
// the channel's streaminfo_ms after the lock; read_index (reads since the
// tuner was tuned) drives a flapping list; empty without a usable lock.
std::string streaminfo_text(const Reception &r, uint64_t read_index);

}  // namespace lumabox

#endif
