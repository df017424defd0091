// The library's three time functions (os.h), defined here so that the
// linker takes them in place of the platform's: scaled time is a monotonic
// real clock multiplied by the scale, rebased at every change of scale.
#include "support/scaled_time.h"

#include <sys/time.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "os/os.h"
#include "os/posix_io.h"

namespace lttest {

namespace {

struct Base {
  std::mutex mu;
  uint64_t real_us;    // monotonic, when the scale was last set
  uint64_t scaled_us;  // the scaled time then
  uint32_t scale = 1;
  uint64_t epoch_ms;  // wall clock at scaled time 0, as clock_ms() reads
};

Base &base() {
  static Base *b = [] {
    auto *n = new Base;
    n->real_us = lumatuner::os::posix::monotonic_us();
    n->scaled_us = 0;
    timeval tv;
    gettimeofday(&tv, nullptr);
    n->epoch_ms = static_cast<uint64_t>(tv.tv_sec) * 1000u +
                  static_cast<uint64_t>(tv.tv_usec) / 1000u;
    return n;
  }();
  return *b;
}

// Made before main, so that no test's first look at the time allocates
// (the allocation tests count every allocation).
Base &g_made_early = base();

uint64_t scaled_us_locked(Base &b) {
  return b.scaled_us +
         (lumatuner::os::posix::monotonic_us() - b.real_us) * b.scale;
}

// Real microseconds that `scaled_ms` scaled milliseconds take.
uint64_t real_us_of(uint64_t scaled_ms) {
  Base &b = base();
  std::lock_guard<std::mutex> lock(b.mu);
  return scaled_ms * 1000u / b.scale;
}

}  // namespace

void set_time_scale(uint32_t scale) {
  Base &b = base();
  std::lock_guard<std::mutex> lock(b.mu);
  b.scaled_us = scaled_us_locked(b);
  b.real_us = lumatuner::os::posix::monotonic_us();
  b.scale = scale == 0 ? 1 : scale;
}

uint64_t scaled_ms() {
  Base &b = base();
  std::lock_guard<std::mutex> lock(b.mu);
  return scaled_us_locked(b) / 1000u;
}

lumabox::Clock box_clock() { return scaled_ms; }

}  // namespace lttest

namespace lumatuner::os {

uint64_t clock_ms() { return lttest::base().epoch_ms + lttest::scaled_ms(); }

void sleep_ms(uint64_t ms) {
  std::this_thread::sleep_for(
      std::chrono::microseconds(lttest::real_us_of(ms)));
}

int wait_readable(const Socket *socks, size_t count, bool *ready,
                  uint32_t timeout_ms) {
  return posix::poll_readable(socks, count, ready,
                              lttest::real_us_of(timeout_ms));
}

}  // namespace lumatuner::os
