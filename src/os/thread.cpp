// Threads and mutexes on the standard library, which every supported
// platform provides; failures to start are reported, never thrown.
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "os/host_signals.h"
#include "os/os.h"

namespace lumatuner::os {

namespace {

constexpr int kSpins = 64;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

struct Mutex::Impl {
  std::mutex m;
};

Mutex::Mutex() : impl_(new Impl) {}
Mutex::~Mutex() = default;
// The library's locks guard a few pointer writes or a short copy, so a
// waiter that spins a little usually gets the lock before a sleep and
// wake-up through the kernel would have given it to it.
void Mutex::lock() {
  for (int i = 0; i < kSpins; i++) {
    if (impl_->m.try_lock()) return;
    cpu_relax();
  }
  impl_->m.lock();
}
void Mutex::unlock() { impl_->m.unlock(); }

struct Thread::Impl {
  std::thread t;
};

Thread::Thread() : impl_(new Impl) {}
Thread::~Thread() { join(); }

bool Thread::start(void (*fn)(void *), void *arg) {
  if (impl_->t.joinable()) return false;
  // The new thread inherits the mask in force while it is created.
  HostSignalsBlocked blocked;
  try {
    impl_->t = std::thread(fn, arg);
  } catch (const std::system_error &) {
    return false;
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void Thread::join() {
  if (impl_->t.joinable()) impl_->t.join();
}

bool Thread::running() const { return impl_->t.joinable(); }

}  // namespace lumatuner::os
