// The guide's active collection: while a tuner is free and idle, one
// thread reads the line-up's multiplexes in turn for the guide, each that
// was not read (by a sweep or a viewer's stream) within the interval,
// staying on it until its tables are whole, its limit passes or its
// signal goes. Only one tuner sweeps at a time.
//
// A scan pauses the sweeps for as long as it runs. A viewer never waits
// for a sweep: yield() hands the sweeping tuner to a
// stream at once (the pool holds it for the stream from then on), and the
// sweep thread leaves the tuner alone after its call in flight, if any.
//
// Thread safety: every public member may be called from any thread. mu_
// guards the sweep's state; each call that changes the tuner is made
// under it, so that none comes after the tuner was yielded.
#ifndef LUMATUNER_SERVE_GUIDE_SWEEP_H
#define LUMATUNER_SERVE_GUIDE_SWEEP_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "guide/collection.h"
#include "lineup/lineup_store.h"
#include "lumatuner.h"
#include "store/guide_store.h"
#include "streams/tuner_pool.h"
#include "tuned_stream.h"

namespace lumaserve {

// "90", "90s", "30m", "4h", "1d": a positive number of seconds.
bool parse_duration(const std::string &text, std::chrono::seconds *out);

class GuideSweep {
 public:
  GuideSweep(TunerPool *pool, LineupStore *lineup, GuideCollection *collection,
             GuideStore *guide, lumatuner_debug_t *debug, SweepOptions options);
  ~GuideSweep();
  GuideSweep(const GuideSweep &) = delete;
  GuideSweep &operator=(const GuideSweep &) = delete;

  void start();
  // Ends the sweep under way (its tuner released) and the thread.
  void stop();

  // The tuner of the sweep under way, held for a stream of `key` from now
  // on; null when nothing is being swept.
  Slot *yield(const std::string &key);
  // Ends the sweep under way, once its tuner is released, and starts none
  // until as many resume() calls: a scan wants every tuner.
  void pause();
  void resume();

  const SweepOptions &options() const { return options_; }
  // The multiplex being swept; 0 for none.
  uint32_t sweeping();

 private:
  void run();
  // The next multiplex due, after `after` in frequency order, and the box
  // whose tuners to try first; 0 when none is due.
  uint32_t next_due(uint32_t after, int64_t now, uint32_t *box_first);
  // Reads one multiplex on a held tuner until done or yielded, then puts
  // the tuner back unless it was yielded.
  void sweep(Slot *slot, uint32_t frequency);
  // Tunes to the multiplex and starts its stream and a reader of its
  // guide; null when the tuner does not lock, the box says no or the
  // tuner is no longer the sweep's.
  std::shared_ptr<MuxReader> start_reading(lt::TunedStream *tuned,
                                           uint32_t frequency);
  // Feeds the stream to the reader until its tables are whole, the limit
  // passes, the signal goes or the tuner is no longer the sweep's.
  void read(lt::TunedStream *tuned, MuxReader *reader);
  // True while the tuner is still the sweep's; under mu_.
  bool ours_locked() const {
    return slot_ && !yielded_ && !stop_ && paused_ == 0;
  }

  TunerPool *const pool_;
  LineupStore *const lineup_;
  GuideCollection *const collection_;
  GuideStore *const guide_;
  lumatuner_debug_t *const debug_;
  const SweepOptions options_;
  std::thread thread_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  bool stop_ = false;
  Slot *slot_ = nullptr;  // the sweep's tuner
  uint32_t frequency_ = 0;
  bool yielded_ = false;
  int paused_ = 0;
  bool taking_ = false;                   // a tuner is being taken for a sweep
  std::map<uint32_t, int64_t> tried_at_;  // Unix s, by frequency
};

}  // namespace lumaserve

#endif
