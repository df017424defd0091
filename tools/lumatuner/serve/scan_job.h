// A channel scan started from the page: every free tuner of every box
// takes the next frequency of the plans until all are done; the programs
// found become the gateway's line-up (and its file).
//
// Thread safety: every public member may be called from any thread; one
// scan runs at a time.
#ifndef LUMATUNER_SERVE_SCAN_JOB_H
#define LUMATUNER_SERVE_SCAN_JOB_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway.h"

namespace lumaserve {

class ScanJob {
 public:
  explicit ScanJob(Gateway *gateway) : gateway_(gateway) {}
  ~ScanJob();

  // Starts a scan of the plans in `map_mask` (0: each box's antenna plan)
  // with every free tuner. 202 when started, 409 while one runs, 503 when
  // no tuner is free, with a reason.
  int start(uint32_t map_mask, std::string *reason);
  // {"running", "done", "total", "locks", "programs", "tuners", "error"}.
  nlohmann::json progress();
  // Asks a running scan to stop and waits for it.
  void stop();

 private:
  void run(std::vector<Slot *> slots, uint32_t map_mask, double started);
  void scan_with(Slot *slot, uint32_t map_mask);

  Gateway *const gateway_;
  std::mutex start_mu_;  // serialises start and stop
  std::thread thread_;
  std::mutex mu_;  // guards the members below
  bool running_ = false;
  size_t total_ = 0, done_ = 0, locks_ = 0, tuners_ = 0;
  std::string error_;
  size_t programs_ = 0;
  std::vector<const lumatuner_channel_entry_t *> work_;  // one per frequency
  std::vector<nlohmann::json> results_;  // the line-up entry of each
  size_t next_ = 0;
  // Relaxed: only asks the workers to stop; the join orders the rest.
  std::atomic<bool> cancel_{false};
};

}  // namespace lumaserve

#endif
