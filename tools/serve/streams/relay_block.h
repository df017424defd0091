// The buffers a stream's reader cuts programs into and every client of a
// program reads from: blocks of fixed size, each written once by the
// reader (one program's packets, pass after pass, until it is full) and
// shared by reference-counted slices. The last slice of a block to go
// hands it back to the pool, which keeps a few for the next passes and
// returns the rest to the system, so relaying allocates nothing in the
// steady state and the gateway shrinks back once its clients have gone.
//
// Thread safety: the pool may be used from any thread (a mutex guards its
// list). A block's bytes are written by the one thread that holds its
// writer's reference, only past what any slice covers; a slice may be
// copied, moved and dropped on any thread. The count is atomic: adding a
// reference is relaxed (whoever copies a slice holds one already), and
// dropping one is acq_rel, so that every reader's use of the bytes
// happens before the block is written again.
#ifndef LUMATUNER_SERVE_RELAY_BLOCK_H
#define LUMATUNER_SERVE_RELAY_BLOCK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace lumaserve {

// Bytes of one block: a few passes of a program at broadcast rates.
constexpr uint32_t kBlockBytes = 256 * 1024;

class BlockPool;

struct Block {
  uint8_t *bytes = nullptr;  // kBlockBytes, mapped for the block alone
  uint32_t used = 0;         // the writer's: bytes written so far
  std::atomic<uint32_t> refs{0};
};

// Part of a block: a reference that keeps it from being reused.
class Slice {
 public:
  Slice() = default;
  // A new reference to `size` bytes of `block` from `offset`.
  Slice(Block *block, uint32_t offset, uint32_t size);
  Slice(const Slice &other);
  Slice(Slice &&other) noexcept;
  Slice &operator=(const Slice &other);
  Slice &operator=(Slice &&other) noexcept;
  ~Slice() { reset(); }

  const uint8_t *data() const { return block_->bytes + offset_; }
  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Takes `next` in when it follows this slice directly in the same
  // block; false (both unchanged) otherwise.
  bool extend(const Slice &next);
  // Leaves out the first n bytes (n < size()).
  void drop_front(uint32_t n);
  // Keeps the first n bytes alone (n <= size()).
  void keep_front(uint32_t n) { size_ = n; }
  void reset();

 private:
  Block *block_ = nullptr;
  uint32_t offset_ = 0;
  uint32_t size_ = 0;
};

class BlockPool {
 public:
  // The process's pool: blocks outlive every stream and connection that
  // used them, so it is never destroyed.
  static BlockPool &shared();

  // A block with nothing written and one reference, the writer's (drop it
  // with release()); null when the system has no memory for one.
  Block *get();
  // Drops a reference; the last one gives the block back.
  static void release(Block *block);

  // Blocks in use (written or read) and blocks kept free, for tests and
  // benchmarks.
  size_t in_use();
  size_t kept();

 private:
  BlockPool() = default;
  void put(Block *block);

  // Free blocks kept for the next passes (a few programs' worth, 2 MB);
  // those past it are unmapped.
  static constexpr size_t kKeepFree = 8;
  std::mutex mu_;  // guards the members below
  std::vector<Block *> free_;
  size_t in_use_ = 0;
};

}  // namespace lumaserve

#endif
