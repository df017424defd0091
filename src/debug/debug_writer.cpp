// The writer thread: takes the oldest waiting line, writes it, and removes
// it once written. It is the only thread that removes lines, so the tail it
// read stays in place (and its text unchanged) while it writes without the
// queue lock.
#include "debug/debug_log.h"

namespace debug = lumatuner::debug;
namespace os = lumatuner::os;

namespace {

void remove_oldest(lumatuner_debug_t *dbg) {
  lumatuner_debug_message_t *m;
  {
    os::MutexLock lock(dbg->queue_lock);
    m = dbg->queue_tail;
    dbg->queue_tail = m->prev;
    if (dbg->queue_tail != nullptr)
      dbg->queue_tail->next = nullptr;
    else
      dbg->queue_head = nullptr;
    dbg->queue_depth--;
  }
  delete m;
}

}  // namespace

void debug::writer_main(void *arg) {
  auto *dbg = static_cast<lumatuner_debug_t *>(arg);
  // Relaxed: the flag only asks this thread to stop; destroy joins it
  // before touching anything else.
  while (dbg->terminate.load(std::memory_order_relaxed) == 0) {
    lumatuner_debug_message_t *tail;
    uint32_t depth;
    {
      os::MutexLock lock(dbg->queue_lock);
      tail = dbg->queue_tail;
      depth = dbg->queue_depth;
    }
    if (tail == nullptr) {
      os::sleep_ms(kWriterIdleMs);
      continue;
    }
    if (depth > kMaxQueued) {
      remove_oldest(dbg);
      continue;
    }
    if (!write_message(dbg, tail)) {
      os::sleep_ms(kWriterIdleMs);
      continue;
    }
    remove_oldest(dbg);
  }
}
