/*
 * Provides the real millisecond clock and a wait that polls whichever clock it is given.
 */
#include "lumabox/clock.h"

#include <chrono>
#include <thread>

namespace lumabox {

uint64_t steady_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
          .count());
}

bool wait_until(const Clock &clock, uint64_t until_ms,
                const std::function<bool()> &stop) {
  while (clock() < until_ms) {
    // stop is asked only while time remains; an empty one is skipped.
    if (stop && stop()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace lumabox
