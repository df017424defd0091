// One tuner streaming one program to its subscribers: it tunes, waits for
// lock, starts the box's stream and runs a reader thread that cuts the
// program out and hands each chunk to every subscriber. When the reader
// stops (last subscriber gone, or stop()) it leaves the tuner with target
// and channel "none", then reports its end through the callback given at
// creation, on the reader thread.
//
// Thread safety: every public member may be called from any thread, but
// start() or fail() once, by the one that created the stream; slot() is
// set by start(). join() must not be called from the end callback.
#ifndef LUMATUNER_SERVE_PROGRAM_STREAM_H
#define LUMATUNER_SERVE_PROGRAM_STREAM_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lineup_store.h"
#include "lumatuner.h"
#include "subscriber.h"
#include "tuner_pool.h"

namespace lumaserve {

class ProgramStream {
 public:
  using EndCallback = std::function<void(ProgramStream *)>;

  ProgramStream(Program program, lumatuner_debug_t *debug, EndCallback ended);
  ~ProgramStream();
  ProgramStream(const ProgramStream &) = delete;
  ProgramStream &operator=(const ProgramStream &) = delete;

  // Tunes the slot's tuner, waits for lock, starts the stream and, with
  // `first` subscribed, its reader: 200, or the HTTP status for what went
  // wrong (then the tuner is left released: target and channel "none",
  // and the end callback is not called).
  int start(Slot *slot, const std::shared_ptr<Subscriber> &first,
            std::string *reason);
  // Ends a stream that found no tuner.
  void fail(int status, const std::string &reason);
  // Waits for start() or fail(); its status.
  int wait_started(std::string *reason);

  // False once the stream is ending.
  bool add(const std::shared_ptr<Subscriber> &s);
  // True when that was the last subscriber: the stream then ends.
  bool remove(const Subscriber *s);
  // Closes every subscriber; the reader ends at its next turn.
  void stop();
  void join();

  const std::string &key() const { return key_; }
  Slot *slot() const { return slot_; }
  size_t clients();
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  void run();
  // Stops the box's stream and clears its channel.
  void release_tuner();

  const Program program_;
  const std::string key_;
  lumatuner_debug_t *const debug_;
  const EndCallback ended_;
  Slot *slot_ = nullptr;              // set once by start()
  lumatuner_device_t *hd_ = nullptr;  // the reader's, once started
  std::thread thread_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  int start_status_ = 0;  // 0 while starting
  std::string start_reason_;
  bool stopping_ = false;
  // Relaxed: a figure for the status page, read without ordering.
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace lumaserve

#endif
