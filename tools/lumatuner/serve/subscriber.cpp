#include "subscriber.h"

namespace lumaserve {

void Subscriber::push(const std::shared_ptr<const std::string> &chunk) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    if (queued_ + chunk->size() > max_queued_) {
      closed_ = true;
      queue_.clear();
      queued_ = 0;
    } else {
      queue_.push_back(chunk);
      queued_ += chunk->size();
    }
  }
  cv_.notify_one();
}

std::shared_ptr<const std::string> Subscriber::pop(
    std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, wait, [this] { return closed_ || !queue_.empty(); });
  if (closed_ || queue_.empty()) return nullptr;
  auto chunk = queue_.front();
  queue_.pop_front();
  queued_ -= chunk->size();
  return chunk;
}

void Subscriber::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    queue_.clear();
    queued_ = 0;
  }
  cv_.notify_all();
}

bool Subscriber::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace lumaserve
