// Threads and mutexes on the standard library, which every supported
// platform provides, held in the storage that os.h reserves so that making
// one allocates nothing; failures to start are reported, never thrown.
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "os/host_signals.h"
#include "os/os.h"

namespace lumatuner::os {

namespace {

constexpr int kSpins = 64;

static_assert(sizeof(std::mutex) <= kMutexStorage, "mutex storage too small");
static_assert(alignof(std::mutex) <= 16, "mutex storage misaligned");
static_assert(sizeof(std::thread) <= kThreadStorage,
              "thread storage too small");
static_assert(alignof(std::thread) <= 16, "thread storage misaligned");

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::mutex &as_mutex(unsigned char *storage) {
  return *std::launder(reinterpret_cast<std::mutex *>(storage));
}

std::thread &as_thread(unsigned char *storage) {
  return *std::launder(reinterpret_cast<std::thread *>(storage));
}

const std::thread &as_thread(const unsigned char *storage) {
  return *std::launder(reinterpret_cast<const std::thread *>(storage));
}

}  // namespace

// std::mutex's constructor is constexpr and noexcept.
Mutex::Mutex() noexcept { new (storage_) std::mutex(); }
Mutex::~Mutex() { as_mutex(storage_).~mutex(); }
// The library's locks guard a few pointer writes or a short copy, so a
// waiter that spins a little usually gets the lock before a sleep and
// wake-up through the kernel would have given it to it.
void Mutex::lock() noexcept {
  std::mutex &m = as_mutex(storage_);
  for (int i = 0; i < kSpins; i++) {
    if (m.try_lock()) return;
    cpu_relax();
  }
  // Throws only for a deadlock the library never makes, or on a platform
  // failure it could not recover from anyway.
  m.lock();
}
void Mutex::unlock() noexcept { as_mutex(storage_).unlock(); }

Thread::Thread() noexcept { new (storage_) std::thread(); }
Thread::~Thread() {
  join();
  as_thread(storage_).~thread();
}

bool Thread::start(void (*fn)(void *), void *arg) noexcept {
  std::thread &t = as_thread(storage_);
  if (t.joinable()) return false;
  // The new thread inherits the mask in force while it is created.
  HostSignalsBlocked blocked;
  try {
    t = std::thread(fn, arg);
  } catch (...) {
    return false;
  }
  return true;
}

void Thread::join() noexcept {
  std::thread &t = as_thread(storage_);
  if (!t.joinable()) return;
  try {
    t.join();
  } catch (...) {
  }
}

bool Thread::running() const noexcept { return as_thread(storage_).joinable(); }

}  // namespace lumatuner::os
