// Logging calls: format one line into a new message and queue it as the
// newest. Any number of threads may log at once; the only shared state
// touched is the prefix and the queue, each under its own lock, taken one
// after the other and held only for a copy or a few pointer writes. The
// timestamp of the current second is kept per thread, so the local-time
// conversion (and its lock in the C library) runs once a second per thread.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "debug/debug_log.h"
#include "os/log_time.h"

namespace debug = lumatuner::debug;
namespace os = lumatuner::os;

namespace {

// Characters that vsnprintf put at out, cut to room.
size_t clip(int written, size_t room) {
  if (written < 0) return 0;
  return static_cast<size_t>(written) < room ? static_cast<size_t>(written)
                                             : room;
}

// Appends formatted output to the text of len characters; returns the new
// length, never more than kTextRoom.
size_t append(char *text, size_t len, const char *fmt, va_list args) {
  size_t room = debug::kTextRoom - len;
  int written = std::vsnprintf(text + len, room + 1, fmt, args);
  len += clip(written, room);
  text[len] = '\0';
  return len;
}

// Appends "%s " of the prefix, cut to the room left; copied rather than
// formatted, as it runs under the prefix lock.
size_t append_prefix(char *text, size_t len, const char *prefix) {
  size_t n = std::strlen(prefix);
  if (n > debug::kTextRoom - len) n = debug::kTextRoom - len;
  std::memcpy(text + len, prefix, n);
  len += n;
  if (len < debug::kTextRoom) text[len++] = ' ';
  text[len] = '\0';
  return len;
}

// Writes the stamp of the current second at text; returns its length.
size_t put_timestamp(char *text) {
  struct Stamp {
    int64_t second;
    size_t len;
    char text[24];
  };
  static thread_local Stamp cached = {-1, 0, {}};
  int64_t now = os::calendar_seconds();
  if (now != cached.second) {
    cached.len =
        os::format_local_timestamp_at(now, cached.text, sizeof(cached.text));
    cached.second = now;
  }
  std::memcpy(text, cached.text, cached.len + 1);
  return cached.len;
}

void push_newest(lumatuner_debug_t *dbg, lumatuner_debug_message_t *m) {
  os::MutexLock lock(dbg->queue_lock);
  m->prev = nullptr;
  m->next = dbg->queue_head;
  if (dbg->queue_head != nullptr)
    dbg->queue_head->prev = m;
  else
    dbg->queue_tail = m;
  dbg->queue_head = m;
  dbg->queue_depth++;
}

}  // namespace

extern "C" {

LUMATUNER_API void lumatuner_debug_vprintf(lumatuner_debug_t *dbg,
                                           const char *fmt,
                                           va_list args) noexcept {
  // Relaxed: a line that races with enable or disable may go either way.
  if (dbg == nullptr || dbg->enabled.load(std::memory_order_relaxed) == 0)
    return;
  auto *m = new (std::nothrow) lumatuner_debug_message_t;
  if (m == nullptr) return;
  char *text = m->text;
  text[debug::kTextRoom] = '\0';
  size_t len = put_timestamp(text);
  {
    os::MutexLock lock(dbg->prefix_lock);
    if (dbg->prefix) len = append_prefix(text, len, dbg->prefix.get());
  }
  len = append(text, len, fmt, args);
  if (len == 0 || text[len - 1] != '\n') {
    text[len++] = '\n';
    text[len] = '\0';
  }
  push_newest(dbg, m);
}

LUMATUNER_API void lumatuner_debug_printf(lumatuner_debug_t *dbg,
                                          const char *fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  lumatuner_debug_vprintf(dbg, fmt, args);
  va_end(args);
}

}  // extern "C"
