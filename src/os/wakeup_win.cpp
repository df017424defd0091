// A slim reader/writer lock and a condition variable: neither allocates
// nor can fail to be made. The condition variable's time-out is relative
// and in whole milliseconds, so each sleep is for what is left until the
// deadline, rounded up, and an early return sleeps again.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <new>

#include "os/video_socket.h"
#include "os/wakeup.h"

namespace lumatuner::os {

namespace {

struct State {
  SRWLOCK lock;
  CONDITION_VARIABLE cond;
  bool set;
};

static_assert(sizeof(State) <= kWakeupStorage, "wakeup storage too small");
static_assert(alignof(State) <= 16, "wakeup storage misaligned");

State &state(unsigned char *storage) {
  return *std::launder(reinterpret_cast<State *>(storage));
}

}  // namespace

Wakeup::Wakeup() noexcept {
  State *s = new (storage_) State;
  InitializeSRWLock(&s->lock);
  InitializeConditionVariable(&s->cond);
  s->set = false;
}

// Neither object holds anything to free.
Wakeup::~Wakeup() {}

void Wakeup::notify() noexcept {
  State &s = state(storage_);
  AcquireSRWLockExclusive(&s.lock);
  s.set = true;
  // Under the lock: once the waiter has taken the flag, nothing here
  // touches the object again, so the waiter's owner may free it.
  WakeConditionVariable(&s.cond);
  ReleaseSRWLockExclusive(&s.lock);
}

bool Wakeup::wait_until(uint64_t deadline_us) noexcept {
  State &s = state(storage_);
  AcquireSRWLockExclusive(&s.lock);
  for (;;) {
    if (s.set) break;
    uint64_t now = monotonic_us();
    if (now >= deadline_us) break;
    uint64_t ms = (deadline_us - now + 999) / 1000;
    // INFINITE is all ones; a longer wait is made of several.
    DWORD part = ms > 0x7FFFFFFEu ? 0x7FFFFFFEu : static_cast<DWORD>(ms);
    SleepConditionVariableSRW(&s.cond, &s.lock, part, 0);
  }
  bool was_set = s.set;
  s.set = false;
  ReleaseSRWLockExclusive(&s.lock);
  return was_set;
}

}  // namespace lumatuner::os
