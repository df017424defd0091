/*
 * Moves chunks from a stream's reader to one client's thread, with a byte limit per client and one
 * shared by all. Each chunk's bytes are taken from the budget on push and returned on pop or on
 * closing, which is final.
 */
#include "subscriber.h"

namespace lumaserve {

bool QueueBudget::take(size_t bytes) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `used`, so the cap is tested afresh: with cap 100 and 90 used, two
    // takes of 8 cannot both succeed.
    if (used + bytes > cap_) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes,
                                        std::memory_order_relaxed));
  return true;
}

void QueueBudget::give_back(size_t bytes) {
  used_.fetch_sub(bytes, std::memory_order_relaxed);
}

Subscriber::~Subscriber() {
  std::lock_guard<std::mutex> lock(mu_);
  drop_locked();
}

void Subscriber::drop_locked() {
  queue_.clear();
  queued_at_.clear();
  if (budget_) budget_->give_back(queued_);
  queued_ = 0;
}

void Subscriber::push(const std::shared_ptr<const std::string> &chunk) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    auto now = std::chrono::steady_clock::now();
    bool stalled = !queued_at_.empty() && now - queued_at_.front() > max_wait_;
    // The budget is asked last, so a chunk refused for another reason has taken nothing from it
    // that would need returning.
    if (stalled || queued_ + chunk->size() > max_queued_ ||
        (budget_ && !budget_->take(chunk->size()))) {
      closed_ = true;
      drop_locked();
    } else {
      queue_.push_back(chunk);
      queued_at_.push_back(now);
      queued_ += chunk->size();
    }
  }
  cv_.notify_one();
}

std::shared_ptr<const std::string> Subscriber::pop(
    std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, wait, [this] { return closed_ || !queue_.empty(); });
  // Closing empties the queue, so chunks still waiting are not delivered.
  if (closed_ || queue_.empty()) return nullptr;
  auto chunk = queue_.front();
  queue_.pop_front();
  queued_at_.pop_front();
  queued_ -= chunk->size();
  if (budget_) budget_->give_back(chunk->size());
  return chunk;
}

void Subscriber::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    drop_locked();
  }
  cv_.notify_all();
}

bool Subscriber::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace lumaserve
