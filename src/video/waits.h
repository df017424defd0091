// What the device's stream calls ask of a receiver's waits beyond the
// exported calls: a stop of the stream ends them.
#ifndef LUMATUNER_VIDEO_WAITS_H
#define LUMATUNER_VIDEO_WAITS_H

#include "lumatuner.h"

namespace lumatuner::video {

// stopped: a wait that sleeps now returns LUMATUNER_WAIT_STOPPED at once,
// and so does every later one that finds too little buffered, until this
// is called again with false. Any thread; vs must not be null.
void set_waits_stopped(lumatuner_video_t *vs, bool stopped) noexcept;

}  // namespace lumatuner::video

#endif
