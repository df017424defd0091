// One HTTP client of a stream: a queue of slices (whole transport packets)
// that the stream's reader fills and the client's connection thread
// drains, as many at a time as its next write holds. A slice that follows
// the last one queued in the same block joins it, so a client that keeps
// up queues about one entry per reader pass. The queue is bounded in
// bytes per client and, through a budget shared by every client, in all;
// a client that falls behind past either (a player paused too long, or
// one that forgot to read) is closed rather than given a stream with
// holes.
//
// Thread safety: every member may be called from any thread; the budget's
// count is an atomic of its own.
#ifndef LUMATUNER_SERVE_SUBSCRIBER_H
#define LUMATUNER_SERVE_SUBSCRIBER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "streams/relay_block.h"

namespace lumaserve {

// Bytes queued for all clients together, and the most they may be.
class QueueBudget {
 public:
  explicit QueueBudget(size_t cap) : cap_(cap) {}
  // False, taking nothing, when `bytes` more would pass the cap.
  bool take(size_t bytes);
  void give_back(size_t bytes);
  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t cap_;
  // Relaxed: a count with no data published through it.
  std::atomic<size_t> used_{0};
};

class Subscriber {
 public:
  // budget may be null: no limit in all.
  // A client whose oldest queued bytes wait longer than `max_wait` has
  // stopped reading, and is closed.
  explicit Subscriber(
      size_t max_queued, std::shared_ptr<QueueBudget> budget = nullptr,
      std::chrono::milliseconds max_wait = std::chrono::hours(24))
      : max_queued_(max_queued),
        budget_(std::move(budget)),
        max_wait_(max_wait) {}
  ~Subscriber();
  Subscriber(const Subscriber &) = delete;
  Subscriber &operator=(const Subscriber &) = delete;

  // Queues a slice; closes the subscriber when the queue would pass its
  // limit.
  void push(const Slice &slice);
  // Moves queued slices to the end of `out`, up to `max_bytes` in all
  // (cutting the last one), waiting up to `wait` for the first: the bytes
  // moved, 0 when there were none yet or when closed (then closed() is
  // true).
  size_t take(std::vector<Slice> *out, size_t max_bytes,
              std::chrono::milliseconds wait);
  // A taker that writes to a file wants few large takes rather than one
  // per reader pass: take() then waits, still at most `wait`, until this
  // many bytes are queued, and push() wakes it only then. 0 (the default)
  // wakes it at the first byte.
  void wake_at(size_t bytes);
  void close();
  bool closed() const;

 private:
  struct Entry {
    Slice slice;
    std::chrono::steady_clock::time_point queued_at;  // of its first byte
  };
  // Empties the queue and gives its bytes back; under mu_.
  void drop_locked();
  Entry &at_locked(size_t i) { return ring_[(head_ + i) % ring_.size()]; }

  const size_t max_queued_;
  const std::shared_ptr<QueueBudget> budget_;
  const std::chrono::milliseconds max_wait_;
  mutable std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  // The queue: count entries from head_, in a ring that only grows, so a
  // client in its stride allocates nothing.
  std::vector<Entry> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t queued_ = 0;  // bytes
  size_t wake_bytes_ = 0;
  bool closed_ = false;
};

}  // namespace lumaserve

#endif
