#include "streams/relay_block.h"

#include <sys/mman.h>

#include <new>

namespace lumaserve {

Slice::Slice(Block *block, uint32_t offset, uint32_t size)
    : block_(block), offset_(offset), size_(size) {
  // Relaxed: the caller holds a reference already (see the header).
  block_->refs.fetch_add(1, std::memory_order_relaxed);
}

Slice::Slice(const Slice &other)
    : block_(other.block_), offset_(other.offset_), size_(other.size_) {
  // Relaxed: `other` holds a reference.
  if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

Slice::Slice(Slice &&other) noexcept
    : block_(other.block_), offset_(other.offset_), size_(other.size_) {
  other.block_ = nullptr;
  other.size_ = 0;
}

Slice &Slice::operator=(const Slice &other) {
  if (this != &other) *this = Slice(other);
  return *this;
}

Slice &Slice::operator=(Slice &&other) noexcept {
  if (this != &other) {
    reset();
    block_ = other.block_;
    offset_ = other.offset_;
    size_ = other.size_;
    other.block_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

bool Slice::extend(const Slice &next) {
  if (!block_ || next.block_ != block_ || offset_ + size_ != next.offset_)
    return false;
  size_ += next.size_;
  return true;
}

void Slice::drop_front(uint32_t n) {
  offset_ += n;
  size_ -= n;
}

void Slice::reset() {
  if (block_) BlockPool::release(block_);
  block_ = nullptr;
  size_ = 0;
}

BlockPool &BlockPool::shared() {
  static BlockPool *pool = [] {
    auto *p = new BlockPool;
    p->free_.reserve(kKeepFree);
    return p;
  }();
  return *pool;
}

Block *BlockPool::get() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      Block *b = free_.back();
      free_.pop_back();
      in_use_++;
      b->used = 0;
      // Relaxed: nobody else holds the block.
      b->refs.store(1, std::memory_order_relaxed);
      return b;
    }
  }
  // Mapped rather than taken from the heap, so that a block given back
  // past what the pool keeps returns to the system at once.
  void *m = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto *b = new (std::nothrow) Block;
  if (!b) {
    munmap(m, kBlockBytes);
    return nullptr;
  }
  b->bytes = static_cast<uint8_t *>(m);
  // Relaxed: not shared yet.
  b->refs.store(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mu_);
  in_use_++;
  return b;
}

void BlockPool::release(Block *block) {
  // Acq_rel: every holder's reads of the bytes happen before the block is
  // handed to its next writer.
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    shared().put(block);
}

void BlockPool::put(Block *block) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_use_--;
    if (free_.size() < kKeepFree) {
      free_.push_back(block);
      return;
    }
  }
  munmap(block->bytes, kBlockBytes);
  delete block;
}

size_t BlockPool::in_use() {
  std::lock_guard<std::mutex> lock(mu_);
  return in_use_;
}

size_t BlockPool::kept() {
  std::lock_guard<std::mutex> lock(mu_);
  return free_.size();
}

}  // namespace lumaserve
