// The guide the gateway reads from the multiplexes it receives: each
// stream (a viewer's, or a sweep's) feeds a collector of its own through a
// tap on its reader thread, and one writer thread puts each collector's
// guide into the GuideStore: once when its tables are first complete, then
// every put_interval of its timing while it runs, and once more when it ends.
// The writer also drops expired events every expire_interval.
//
// The tap only locks the collector's mutex and feeds it; the collector
// reads the guide PIDs alone and passes over every other packet after a
// PID lookup. The writer holds that mutex only for complete() and for
// taking a copy of the guide; the store's writes are made after.
//
// Thread safety: every public member may be called from any thread; the
// readers' table is under mu_, each reader's collector under its own
// mutex.
#ifndef LUMATUNER_SERVE_GUIDE_COLLECTION_H
#define LUMATUNER_SERVE_GUIDE_COLLECTION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "guide.h"
#include "store/guide_store.h"

namespace lumaserve {

// One multiplex being read: a stream's collector and what was put of it.
class MuxReader {
 public:
  explicit MuxReader(uint32_t frequency, bool sweep);
  MuxReader(const MuxReader &) = delete;
  MuxReader &operator=(const MuxReader &) = delete;

  // On the stream's reader thread: whole packets of the multiplex.
  void feed(const uint8_t *data, size_t size);
  uint32_t frequency() const { return frequency_; }
  bool sweep() const { return sweep_; }
  // Whether its tables are all in, as the writer last saw.
  bool complete() const {
    // Relaxed: a figure for the status, read on its own.
    return complete_.load(std::memory_order_relaxed);
  }

 private:
  friend class GuideCollection;

  const uint32_t frequency_;
  const bool sweep_;
  std::mutex mu_;  // guards the collector
  lt::guide::GuideCollector collector_;
  std::atomic<bool> complete_{false};
  // The writer's alone.
  bool put_complete_ = false;  // a complete guide was put
  std::chrono::steady_clock::time_point last_put_{};
  bool ended_ = false;  // under GuideCollection::mu_
};

// What the status says of one multiplex being read now.
struct ReadingNow {
  uint32_t frequency = 0;
  bool sweep = false;
  bool complete = false;
};

class GuideCollection {
 public:
  // `guide` outlives the collection; an unusable one makes every reader
  // null.
  explicit GuideCollection(GuideStore *guide,
                           const GuideTiming &timing = GuideTiming());
  ~GuideCollection();
  GuideCollection(const GuideCollection &) = delete;
  GuideCollection &operator=(const GuideCollection &) = delete;

  // A reader of the multiplex for a stream to feed; null when the guide is
  // not kept or the collection has stopped.
  std::shared_ptr<MuxReader> start_reading(uint32_t frequency, bool sweep);
  // The stream has ended: what its reader holds is put once more and the
  // reader dropped.
  void done(const std::shared_ptr<MuxReader> &reader);
  // A tap for ProgramStream that feeds the reader; empty for null.
  static std::function<void(const uint8_t *, size_t)> tap(
      const std::shared_ptr<MuxReader> &reader);

  std::vector<ReadingNow> reading();
  // The last write's failure ("" after one that went through).
  std::string problem();

  // Puts what every reader holds and ends the writer; later readers are
  // null.
  void stop();

 private:
  void run();
  // Puts the reader's guide as it stands; on the writer thread.
  void put(MuxReader *reader, bool complete);

  GuideStore *const guide_;
  const GuideTiming timing_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<MuxReader>> readers_;
  bool stopping_ = false;
  bool wake_ = false;  // a reader ended
  std::string problem_;
  std::thread writer_;
};

}  // namespace lumaserve

#endif
