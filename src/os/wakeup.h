// A wake-up that one thread sleeps for and others give: a flag that
// notify() sets and wait_until() takes, kept under the platform's mutex
// with its condition variable. A notify() that comes while nobody sleeps
// is kept for the next wait, so a waiter cannot miss one that comes
// between its last look at what it waits for and its sleep.
//
// Thread safety: notify() from any thread at any time; wait_until() from
// one thread at a time. What a thread wrote before its notify() is visible
// to the waiter after the wait that took it (the mutex orders them).
#ifndef LUMATUNER_OS_WAKEUP_H
#define LUMATUNER_OS_WAKEUP_H

#include <cstddef>
#include <cstdint>

namespace lumatuner::os {

// Room for the platform's objects, held by value so that making a Wakeup
// allocates nothing and cannot fail; each platform file checks the fit.
constexpr size_t kWakeupStorage = 128;

class Wakeup {
 public:
  Wakeup() noexcept;
  ~Wakeup();
  Wakeup(const Wakeup &) = delete;
  Wakeup &operator=(const Wakeup &) = delete;

  void notify() noexcept;
  // Sleeps until the flag is set or monotonic_us() (video_socket.h)
  // reaches deadline_us, then takes the flag: true when it was set. A
  // signal that interrupts the sleep neither ends it nor moves the deadline.
  bool wait_until(uint64_t deadline_us) noexcept;

 private:
  alignas(16) unsigned char storage_[kWakeupStorage];
};

}  // namespace lumatuner::os

#endif
