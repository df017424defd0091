// Scaled time for a test binary that links scaled_time.cpp: it replaces the
// library's clock, sleep and readiness wait, so that everything the library
// times (its deadlines, its pauses between reads, the time-outs of its
// waits) runs `scale` times faster than real time. Boxes given box_clock()
// run on the same time, so a tuner settles as fast as the library polls
// it. At scale 1, the default, it is the real time.
//
// Thread safety: every function may be called from any thread; a change of
// scale keeps the time continuous.
#ifndef LTTEST_SCALED_TIME_H
#define LTTEST_SCALED_TIME_H

#include <cstdint>

#include "lumabox/clock.h"

namespace lttest {

void set_time_scale(uint32_t scale);

// Milliseconds of the scaled time (the library's clock_ms()).
uint64_t scaled_ms();

// The scaled time as a box's clock.
lumabox::Clock box_clock();

// Runs its scope at a scale, then back at 1.
class TimeScale {
 public:
  explicit TimeScale(uint32_t scale) { set_time_scale(scale); }
  ~TimeScale() { set_time_scale(1); }
  TimeScale(const TimeScale &) = delete;
  TimeScale &operator=(const TimeScale &) = delete;
};

}  // namespace lttest

#endif
