// Every tuner the gateway may use, box by box, and what each is held for:
// a stream (with its program's key) or a scan. A tuner is reserved only
// when it is free here and the box says no host streams from it.
//
// Thread safety: every member may be called from any thread. One mutex
// guards the table and the uses; the box is asked outside it, each
// tuner's monitor under that tuner's own mutex. Slots live as long as the
// pool, so a Slot pointer handed out stays valid.
#ifndef LUMATUNER_SERVE_TUNER_POOL_H
#define LUMATUNER_SERVE_TUNER_POOL_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumatuner.h"

namespace lumaserve {

struct Box {
  uint32_t id = 0;
  uint32_t ip = 0;
  uint32_t tuners = 0;
  std::string model;
};

// One tuner of one box.
struct Slot {
  Box box;
  uint32_t tuner = 0;
  std::mutex mu;                          // serialises use of monitor
  lumatuner_device_t *monitor = nullptr;  // for status, target and plot
};

enum class Use { free, stream, scan };

// A tuner and what it was held for when asked.
struct SlotUse {
  Slot *slot = nullptr;
  Use use = Use::free;
  std::string key;  // the stream's program key when use is Use::stream
};

class TunerPool {
 public:
  explicit TunerPool(lumatuner_debug_t *debug) : debug_(debug) {}
  ~TunerPool();
  TunerPool(const TunerPool &) = delete;
  TunerPool &operator=(const TunerPool &) = delete;

  bool knows(uint32_t box_id) const;
  // Asks the box for its model and its tuners and adds them; nothing when
  // it is known already or answers for no tuner.
  void add_box(uint32_t id, uint32_t ip);
  size_t box_count() const;

  Slot *find(uint32_t box_id, uint32_t tuner) const;
  // Every tuner, box after box in the order found, with its use.
  std::vector<SlotUse> uses() const;

  // A free tuner for the stream of `key`; null when there is none.
  Slot *reserve_stream(const std::string &key);
  // Every free tuner, for a scan.
  std::vector<Slot *> reserve_scan();
  // The tuner is free again.
  void release(Slot *slot);

 private:
  struct Entry {
    std::unique_ptr<Slot> slot;
    Use use = Use::free;
    std::string key;
  };

  // Marks the entry of `slot` held when it is free; false when it is not.
  bool take(Slot *slot, Use use, const std::string &key);
  std::vector<Slot *> free_slots() const;
  // True when the box says the tuner's target is "none".
  static bool idle_on_box(Slot *slot);

  lumatuner_debug_t *const debug_;
  mutable std::mutex mu_;  // guards entries_ and every Entry's use
  std::vector<Entry> entries_;
};

}  // namespace lumaserve

#endif
