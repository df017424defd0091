#include "support/allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LT_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LT_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef LT_COUNTS_ALLOCATIONS
#define LT_COUNTS_ALLOCATIONS 1
#endif

namespace {
std::atomic<size_t> g_allocations{0};
}  // namespace

#if LT_COUNTS_ALLOCATIONS
void *operator new(size_t size) {
  // Relaxed: the tests read the count on the thread that allocated.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Out of line, so the compiler never sees free() meet a pointer from new.
__attribute__((noinline)) void operator delete(void *p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept {
  std::free(p);
}
#endif

namespace lttest {

bool allocations_counted() { return LT_COUNTS_ALLOCATIONS != 0; }

size_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace lttest
