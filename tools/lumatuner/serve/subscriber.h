// One HTTP client of a stream: a queue of chunks (whole transport packets)
// that the stream's reader fills and the client's connection thread
// drains. A client that falls too far behind is closed rather than given a
// stream with holes.
//
// Thread safety: every member may be called from any thread.
#ifndef LUMATUNER_SERVE_SUBSCRIBER_H
#define LUMATUNER_SERVE_SUBSCRIBER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace lumaserve {

class Subscriber {
 public:
  explicit Subscriber(size_t max_queued) : max_queued_(max_queued) {}

  // Queues a chunk; closes the subscriber when the queue would pass its
  // limit.
  void push(const std::shared_ptr<const std::string> &chunk);
  // The next chunk, waiting up to `wait`; null when there is none yet or
  // when closed (then closed() is true).
  std::shared_ptr<const std::string> pop(std::chrono::milliseconds wait);
  void close();
  bool closed() const;

 private:
  const size_t max_queued_;
  mutable std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_ = 0;
  bool closed_ = false;
};

}  // namespace lumaserve

#endif
