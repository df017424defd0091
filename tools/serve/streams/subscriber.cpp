/*
 * Queues slices in a ring under one mutex: push() adds at the end and signals, take() waits and
 * removes from the front. Queued bytes are counted in queued_ and in the shared budget, and the
 * two must move together, or the budget would drift from what is really queued. Closing is final
 * and discards the queue, so a closed subscriber hands out nothing more.
 */
#include "streams/subscriber.h"

#include <algorithm>

namespace lumaserve {

bool QueueBudget::take(size_t bytes) {
  size_t used = used_.load(std::memory_order_relaxed);
  // A failed exchange reloads used, so the cap is tested again against the count other threads
  // left.
  do {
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
  for (; count_ > 0; count_--) {
    at_locked(0).slice.reset();
    head_ = (head_ + 1) % ring_.size();
  }
  head_ = 0;
  // Zeroing queued_ afterwards keeps close() followed by the destructor from giving the same bytes
  // back twice.
  if (budget_) budget_->give_back(queued_);
  queued_ = 0;
}

void Subscriber::push(const Slice &slice) {
  bool wake = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    auto now = std::chrono::steady_clock::now();
    bool stalled = count_ > 0 && now - at_locked(0).queued_at > max_wait_;
    // The budget is asked last, so a slice refused by the earlier tests takes nothing from it;
    // queued_ grows only after it agrees, so drop_locked() gives back exactly what was taken.
    if (stalled || queued_ + slice.size() > max_queued_ ||
        (budget_ && !budget_->take(slice.size()))) {
      closed_ = true;
      drop_locked();
    } else {
      queued_ += slice.size();
      // The test for an empty queue comes first: at_locked() divides by the ring's size, which
      // starts at 0. A joined slice leaves queued_at alone, so the entry keeps the age of its
      // oldest byte.
      if (count_ == 0 || !at_locked(count_ - 1).slice.extend(slice)) {
        if (count_ == ring_.size()) {
          // Grows the ring, the queue's order kept from its start.
          std::vector<Entry> wider(std::max<size_t>(16, 2 * ring_.size()));
          for (size_t i = 0; i < count_; i++)
            wider[i] = std::move(at_locked(i));
          ring_.swap(wider);
          head_ = 0;
        }
        Entry &e = at_locked(count_);
        e.slice = slice;
        e.queued_at = now;
        count_++;
      }
      wake = queued_ >= wake_bytes_;
    }
  }
  if (wake) cv_.notify_one();
}

void Subscriber::wake_at(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  wake_bytes_ = bytes;
}

size_t Subscriber::take(std::vector<Slice> *out, size_t max_bytes,
                        std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, wait, [this] {
    return closed_ || (count_ > 0 && queued_ >= wake_bytes_);
  });
  if (closed_) return 0;
  size_t moved = 0;
  // After a timeout this still takes what is there, even below wake_bytes_. With max_bytes 1000
  // and slices of 600 and 700 queued, it moves 600, then cuts 400 and leaves 300 at the front.
  while (count_ > 0 && moved < max_bytes) {
    Entry &e = at_locked(0);
    size_t room = max_bytes - moved;
    if (e.slice.size() <= room) {
      moved += e.slice.size();
      out->push_back(std::move(e.slice));
      head_ = (head_ + 1) % ring_.size();
      count_--;
    } else {
      // The rest stays queued, as old as it was.
      uint32_t n = static_cast<uint32_t>(room);
      out->push_back(e.slice);
      out->back().keep_front(n);
      e.slice.drop_front(n);
      moved += n;
    }
  }
  queued_ -= moved;
  if (budget_) budget_->give_back(moved);
  return moved;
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
