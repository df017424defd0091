// A POSIX mutex and a condition variable that times its waits on the
// monotonic clock, so that a change of the wall clock moves no deadline.
// pthread_cond_timedwait never fails with EINTR: a signal handled meanwhile
// at most wakes it early, and the loop sleeps again until the deadline.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "os/posix_io.h"
#include "os/wakeup.h"

namespace lumatuner::os {

namespace {

struct State {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool set;
};

static_assert(sizeof(State) <= kWakeupStorage, "wakeup storage too small");
static_assert(alignof(State) <= 16, "wakeup storage misaligned");

State &state(unsigned char *storage) {
  return *std::launder(reinterpret_cast<State *>(storage));
}

}  // namespace

// With default attributes and the monotonic clock, initialisation does not
// fail on the platforms built for (it allocates nothing).
Wakeup::Wakeup() noexcept {
  State *s = new (storage_) State;
  pthread_mutex_init(&s->mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&s->cond, &attr);
  pthread_condattr_destroy(&attr);
  s->set = false;
}

Wakeup::~Wakeup() {
  State &s = state(storage_);
  pthread_cond_destroy(&s.cond);
  pthread_mutex_destroy(&s.mutex);
}

void Wakeup::notify() noexcept {
  State &s = state(storage_);
  pthread_mutex_lock(&s.mutex);
  s.set = true;
  pthread_cond_signal(&s.cond);
  pthread_mutex_unlock(&s.mutex);
}

bool Wakeup::wait_until(uint64_t deadline_us) noexcept {
  State &s = state(storage_);
  timespec at;
  at.tv_sec = static_cast<time_t>(deadline_us / 1000000u);
  at.tv_nsec = static_cast<long>(deadline_us % 1000000u) * 1000;
  pthread_mutex_lock(&s.mutex);
  while (!s.set && posix::monotonic_us() < deadline_us)
    pthread_cond_timedwait(&s.cond, &s.mutex, &at);
  bool was_set = s.set;
  s.set = false;
  pthread_mutex_unlock(&s.mutex);
  return was_set;
}

}  // namespace lumatuner::os
