// Creating and destroying debug logs, and the settings that hosts change
// while lines are being logged: prefix, file name, enable and disable.
#include "debug/debug_log.h"

#include <cstring>
#include <new>

namespace debug = lumatuner::debug;
namespace os = lumatuner::os;

lumatuner_debug_t::~lumatuner_debug_t() {
  debug::close_sinks(this);
  while (queue_tail != nullptr) {
    lumatuner_debug_message_t *m = queue_tail;
    queue_tail = m->prev;
    delete m;
  }
}

std::unique_ptr<char[]> debug::copy_text(const char *text) {
  size_t size = std::strlen(text) + 1;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[size]);
  if (copy) std::memcpy(copy.get(), text, size);
  return copy;
}

extern "C" {

LUMATUNER_API lumatuner_debug_t *lumatuner_debug_create(void) noexcept {
  std::unique_ptr<lumatuner_debug_t> dbg;
  try {
    // The mutexes and the thread allocate their platform parts.
    dbg.reset(new (std::nothrow) lumatuner_debug_t);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  if (!dbg || !dbg->thread.start(debug::writer_main, dbg.get())) return nullptr;
  return dbg.release();
}

LUMATUNER_API void lumatuner_debug_destroy(lumatuner_debug_t *dbg) noexcept {
  if (dbg == nullptr) return;
  // Relaxed: the flag carries no data, and join() orders everything after.
  dbg->terminate.store(1, std::memory_order_relaxed);
  dbg->thread.join();
  delete dbg;
}

LUMATUNER_API void lumatuner_debug_set_prefix(lumatuner_debug_t *dbg,
                                              const char *prefix) noexcept {
  std::unique_ptr<char[]> copy;
  if (prefix != nullptr) {
    copy = debug::copy_text(prefix);
    if (!copy) return;
  }
  os::MutexLock lock(dbg->prefix_lock);
  // The old prefix leaves in copy, released after the lock.
  dbg->prefix.swap(copy);
}

LUMATUNER_API void lumatuner_debug_set_filename(lumatuner_debug_t *dbg,
                                                const char *filename) noexcept {
  os::MutexLock lock(dbg->sink_lock);
  const char *current = dbg->file_name.get();
  if (filename == nullptr && current == nullptr) return;
  if (filename != nullptr && current != nullptr &&
      std::strcmp(filename, current) == 0)
    return;
  std::unique_ptr<char[]> copy;
  if (filename != nullptr) {
    copy = debug::copy_text(filename);
    if (!copy) return;
  }
  debug::close_sinks(dbg);
  dbg->file_name.swap(copy);
}

LUMATUNER_API void lumatuner_debug_enable(lumatuner_debug_t *dbg) noexcept {
  os::MutexLock lock(dbg->sink_lock);
  // Relaxed: no data is published with the flag; the queue and the sink
  // have locks of their own.
  dbg->enabled.store(1, std::memory_order_relaxed);
}

LUMATUNER_API void lumatuner_debug_disable(lumatuner_debug_t *dbg) noexcept {
  os::MutexLock lock(dbg->sink_lock);
  // Relaxed, as in enable; the writer reads it under sink_lock.
  dbg->enabled.store(0, std::memory_order_relaxed);
  debug::close_sinks(dbg);
}

LUMATUNER_API int lumatuner_debug_enabled(lumatuner_debug_t *dbg) noexcept {
  // Relaxed: a momentary answer that orders nothing else.
  return dbg != nullptr && dbg->enabled.load(std::memory_order_relaxed) ? 1 : 0;
}

LUMATUNER_API void lumatuner_debug_flush(lumatuner_debug_t *dbg,
                                         uint64_t timeout_ms) noexcept {
  uint64_t now = os::clock_ms();
  // Saturates, so a time-out of "forever" is not wrapped into "at once".
  uint64_t deadline =
      timeout_ms > UINT64_MAX - now ? UINT64_MAX : now + timeout_ms;
  for (;;) {
    if (os::clock_ms() >= deadline) return;
    bool empty;
    {
      os::MutexLock lock(dbg->queue_lock);
      empty = dbg->queue_tail == nullptr;
    }
    if (empty) return;
    os::sleep_ms(10);
  }
}

}  // extern "C"
