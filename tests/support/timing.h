// How long a call takes, for tests that bound a wait loosely.
#ifndef LUMATUNER_TESTS_TIMING_H
#define LUMATUNER_TESTS_TIMING_H

#include <chrono>
#include <functional>

namespace lttest {

// Milliseconds that fn took to return.
inline long ms_taken(const std::function<void()> &fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start)
          .count());
}

}  // namespace lttest

#endif
