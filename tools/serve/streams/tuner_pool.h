// Every tuner the gateway may use, box by box, what each is held for (a
// stream, with its programs' keys, or a scan) and what the box last said
// of it. A monitor thread per box asks each of its tuners about once a
// second and keeps the answers, so that the API never waits on a box; a
// box whose tuners stop answering is offline until they answer again,
// and its tuners are then neither offered nor counted.
//
// A tuner is taken only when it is free here and idle by the box's own
// signs: its target is "none" and, while it was free here, no host has
// set its channel or had it come to lock within its foreign_quiet. When
// a box is added, tuners whose target names this host at a port nothing
// here listens on are the leftovers of a gateway that did not end
// cleanly, and are freed.
//
// Thread safety: every member may be called from any thread. One mutex
// guards the table, the uses and the kept state; the boxes are asked
// outside it, each tuner's monitor handle under that tuner's own mutex.
// Slots live as long as the pool, so a Slot pointer handed out stays
// valid.
#ifndef LUMATUNER_SERVE_TUNER_POOL_H
#define LUMATUNER_SERVE_TUNER_POOL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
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

enum class Use { free, stream, scan, sweep };

// A tuner, what it was held for (a sweep reads a multiplex for the guide
// while nobody else wants the tuner) and what its box last said of it.
struct SlotUse {
  Slot *slot = nullptr;
  Use use = Use::free;
  std::string key;  // the stream's program keys, or the sweep's multiplex
  bool online = true;
  std::optional<std::string> target;
  std::optional<lumatuner_tuner_status_t> status;
};

class TunerPool {
 public:
  // Of `limits`, the pool reads foreign_quiet and plot_interest.
  explicit TunerPool(lumatuner_debug_t *debug,
                     const StreamLimits &limits = StreamLimits())
      : debug_(debug),
        foreign_quiet_(limits.foreign_quiet),
        plot_interest_(limits.plot_interest) {}
  ~TunerPool();
  TunerPool(const TunerPool &) = delete;
  TunerPool &operator=(const TunerPool &) = delete;

  bool knows(uint32_t box_id) const;
  // Asks the box for its model and its tuners, frees its tuners left by
  // an earlier run of the gateway and adds them with a monitor; nothing
  // when it is known already or answers for no tuner.
  void add_box(uint32_t id, uint32_t ip);
  // Boxes that answer.
  size_t box_count() const;
  bool online(uint32_t box_id) const;

  Slot *find(uint32_t box_id, uint32_t tuner) const;
  // Every tuner, box after box in the order found, with its use and kept
  // state.
  std::vector<SlotUse> uses() const;
  // The tuner's constellation as its monitor last read it (none the first
  // time it is asked for); from now on it is read in each round for
  // plot_interest.
  void plot(Slot *slot, std::vector<lumatuner_plot_sample_t> *samples);

  // Free tuners of boxes that answer, those of `box_first` first.
  std::vector<Slot *> candidates(uint32_t box_first) const;
  // Holds the tuner for a stream of `key` when it is free here and idle
  // by the box's own signs; false otherwise.
  bool take_for_stream(Slot *slot, const std::string &key);
  // Holds the tuner for a guide sweep, as take_for_stream does.
  bool take_for_sweep(Slot *slot, const std::string &key);
  // A tuner held for a sweep is held for a stream of `key` instead;
  // false when it is not held for a sweep.
  bool sweep_to_stream(Slot *slot, const std::string &key);
  // Every free and idle tuner, for a scan.
  std::vector<Slot *> reserve_scan();
  // What the stream on a held tuner serves now.
  void set_key(Slot *slot, const std::string &key);
  // The tuner is free again.
  void release(Slot *slot);

 private:
  struct Entry {
    std::unique_ptr<Slot> slot;
    Use use = Use::free;
    std::string key;
    std::optional<std::string> target;
    std::optional<std::string> channel;
    std::optional<lumatuner_tuner_status_t> status;
    // When, while free here, it came to lock, and when its channel was
    // last set (the epoch: by us, while we held it).
    std::chrono::steady_clock::time_point foreign_at{};
    std::chrono::steady_clock::time_point tuned_at{};
    // The last constellation read, and until when it is wanted.
    std::optional<std::vector<lumatuner_plot_sample_t>> plot;
    std::chrono::steady_clock::time_point plot_wanted_until{};
  };
  struct BoxState {
    uint32_t id = 0;
    bool online = true;
  };

  Entry *entry_locked(const Slot *slot);
  bool take(Slot *slot, Use use, const std::string &key);
  // True when the box says the tuner's target is "none" and no other host
  // used it lately.
  bool idle(Slot *slot);
  // Asks each tuner of the box until stop_.
  void monitor(uint32_t box_id, std::vector<Slot *> slots);
  void free_leftover(Slot *slot);

  lumatuner_debug_t *const debug_;
  const std::chrono::seconds foreign_quiet_, plot_interest_;
  mutable std::mutex mu_;  // guards the members below
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::vector<Entry> entries_;
  std::vector<BoxState> boxes_;
  std::vector<std::thread> monitors_;
};

}  // namespace lumaserve

#endif
