// A channel scan started from the page or the API: the shared scan engine
// run over every free tuner of every box; the line-up it finds is merged
// into the gateway's, or replaces it when asked (and is written to its
// file).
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

#include "scan.h"
#include "streams/gateway.h"

namespace lumaserve {

// What asking for a scan gave.
enum class ScanStart {
  started,
  already_running,
  no_free_tuner,
  no_plan,  // none named, and the box's model names none
};

class ScanJob {
 public:
  explicit ScanJob(Gateway *gateway) : gateway_(gateway) {}
  ~ScanJob();

  // Starts a scan of the plans in `map_mask` (0: the first box's antenna
  // plans) with every free tuner; when it does not start, `reason` says
  // why. What the scan finds is merged into the line-up
  // (lt::merge_lineups); with `replace` it replaces it. A scan that finds
  // no program leaves a line-up that has programs as it is, unless
  // `replace`.
  ScanStart start(uint32_t map_mask, bool replace, std::string *reason);
  // {"running", "done", "total", "locks", "programs", "tuners", "error",
  // "found"}: found lists the frequencies with programs so far, each with
  // its programs' virtual channels and names, in the order they landed.
  nlohmann::json progress();
  // Asks a running scan to stop and waits for it.
  void stop();

 private:
  void run(std::vector<Slot *> slots, lt::ScanRequest request, bool replace);

  Gateway *const gateway_;
  std::mutex start_mu_;  // serialises start and stop
  std::thread thread_;
  std::mutex mu_;  // guards the members below
  bool running_ = false;
  lt::ScanProgress progress_;
  size_t tuners_ = 0;
  std::string error_;
  nlohmann::json found_ = nlohmann::json::array();
  // Relaxed: only asks the engine to stop; the join orders the rest.
  std::atomic<bool> cancel_{false};
};

}  // namespace lumaserve

#endif
