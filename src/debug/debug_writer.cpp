// The writer thread: takes the oldest waiting line, writes it, and removes
// it once written. It is the only thread that removes lines, so the tail it
// read stays in place (and its text unchanged) while it writes without the
// queue lock.
#include "debug/debug_log.h"

namespace debug = lumatuner::debug;
namespace os = lumatuner::os;

namespace {

// Most lines dropped in one hold of the queue lock. Dropping them in
// batches lets the writer keep up with many busy loggers, who would
// otherwise win the lock far more often than it; the cap keeps each hold
// short.
constexpr uint32_t kDropBatch = 64;

// Unlinks the oldest line; the caller holds queue_lock and the queue is not
// empty.
lumatuner_debug_message_t *unlink_oldest(lumatuner_debug_t *dbg) {
  lumatuner_debug_message_t *m = dbg->queue_tail;
  dbg->queue_tail = m->prev;
  if (dbg->queue_tail != nullptr)
    dbg->queue_tail->next = nullptr;
  else
    dbg->queue_head = nullptr;
  dbg->queue_depth--;
  return m;
}

void remove_oldest(lumatuner_debug_t *dbg) {
  lumatuner_debug_message_t *m;
  {
    os::MutexLock lock(dbg->queue_lock);
    m = unlink_oldest(dbg);
  }
  delete m;
}

// Reads the oldest line; first, while more than kMaxQueued wait, unlinks
// the oldest of them (unwritten) into *dropped, chained by their next link.
lumatuner_debug_message_t *oldest_after_trim(
    lumatuner_debug_t *dbg, lumatuner_debug_message_t **dropped) {
  os::MutexLock lock(dbg->queue_lock);
  for (uint32_t n = 0; dbg->queue_depth > debug::kMaxQueued && n < kDropBatch;
       n++) {
    lumatuner_debug_message_t *m = unlink_oldest(dbg);
    m->next = *dropped;
    *dropped = m;
  }
  return dbg->queue_tail;
}

}  // namespace

void debug::writer_main(void *arg) {
  auto *dbg = static_cast<lumatuner_debug_t *>(arg);
  // Relaxed: the flag only asks this thread to stop; destroy joins it
  // before touching anything else.
  while (dbg->terminate.load(std::memory_order_relaxed) == 0) {
    lumatuner_debug_message_t *dropped = nullptr;
    lumatuner_debug_message_t *tail = oldest_after_trim(dbg, &dropped);
    if (dropped != nullptr) {
      while (dropped != nullptr) {
        lumatuner_debug_message_t *m = dropped;
        dropped = m->next;
        delete m;
      }
      continue;
    }
    if (tail == nullptr) {
      os::sleep_ms(kWriterIdleMs);
      continue;
    }
    if (!write_message(dbg, tail)) {
      os::sleep_ms(kWriterIdleMs);
      continue;
    }
    remove_oldest(dbg);
  }
}
