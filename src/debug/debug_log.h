// The debug log's object and its queue of waiting lines, shared by the
// logging calls, the writer thread and the sinks.
//
// Thread safety: any thread may log, set the prefix or file name, enable,
// disable or flush at any time; only the writer thread removes lines. Each
// of the three locks guards its own fields (see below) and no code holds
// two of them at once. enabled and terminate are atomics because they are
// read without a lock.
#ifndef LUMATUNER_DEBUG_DEBUG_LOG_H
#define LUMATUNER_DEBUG_DEBUG_LOG_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "lumatuner.h"
#include "os/os.h"

// One waiting line; the links and the text are a single allocation.
struct lumatuner_debug_message_t {
  lumatuner_debug_message_t *next;  // older neighbour, toward the tail
  lumatuner_debug_message_t *prev;  // newer neighbour, toward the head
  char text[2048];
};

struct lumatuner_debug_t {
  ~lumatuner_debug_t();

  lumatuner::os::Thread thread;
  std::atomic<int> enabled{0};
  std::atomic<int> terminate{0};
  std::unique_ptr<char[]> prefix;  // guarded by prefix_lock
  lumatuner::os::Mutex prefix_lock;
  lumatuner::os::Mutex queue_lock;
  lumatuner::os::Mutex sink_lock;
  // Guarded by queue_lock.
  lumatuner_debug_message_t *queue_head = nullptr;  // newest
  lumatuner_debug_message_t *queue_tail = nullptr;  // oldest
  uint32_t queue_depth = 0;
  // Guarded by sink_lock. While the writer writes, it holds the open sink
  // outside the lock (file and sock then read "none"), so that a sink that
  // stalls never keeps a host waiting for the lock; sink_epoch moves on
  // whenever the host closes or changes the sink, which tells the writer
  // to close, not put back, what it holds.
  uint64_t connect_gate = 0;  // no open or connect before this clock_ms()
  uint64_t sink_epoch = 0;
  std::unique_ptr<char[]> file_name;  // null selects the log server
  lumatuner::os::File file = lumatuner::os::kInvalidFile;
  lumatuner::os::Socket sock = lumatuner::os::kInvalidSocket;
};

namespace lumatuner::debug {

// Room for formatted text in a message; a newline may follow it.
constexpr size_t kTextRoom = 2046;
// More waiting lines than this and the writer drops the oldest.
constexpr uint32_t kMaxQueued = 256;
// Least time between two attempts to open a sink, of either kind.
constexpr uint64_t kConnectGateMs = 60000;
constexpr uint64_t kWriterIdleMs = 1000;
// Longest wait of one connect, send or file write, so that a log server or
// a pipe that stops reading holds the writer (and destroy) that long at
// most.
constexpr int32_t kSinkWaitMs = 500;
constexpr uint16_t kLogServerPort = 8002;
constexpr const char *kLogServerService = "8002";

// The writer thread's body; arg is the lumatuner_debug_t.
void writer_main(void *arg);

// Writes one line to the current sink, opening it first when the connect
// gate allows. False leaves the line queued for a later try. Takes
// sink_lock for short holds only; the open and the write run outside it.
bool write_message(lumatuner_debug_t *dbg, const lumatuner_debug_message_t *m);

// Closes the file and the socket and moves sink_epoch on. The caller holds
// sink_lock.
void close_sinks(lumatuner_debug_t *dbg);

// A copy of text in one new allocation, or null when memory runs out.
std::unique_ptr<char[]> copy_text(const char *text);

}  // namespace lumatuner::debug

#endif
