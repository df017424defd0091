/*
 * Runs one channel scan at a time in a background thread. start reserves the tuners, resets the
 * progress and launches run, which reports through callbacks, gives the tuners back and stores the
 * result. start_mu_ guards the thread object and mu_ what progress() reads; run takes only mu_ of
 * the two, so start and stop can join it while holding start_mu_.
 */
#include "lineup/scan_job.h"

#include "box_text.h"
#include "lineup.h"

namespace lumaserve {

ScanJob::~ScanJob() { stop(); }

ScanStart ScanJob::start(uint32_t map_mask, bool replace, std::string *reason) {
  std::lock_guard<std::mutex> start_lock(start_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) {
      *reason = "a scan is already running";
      return ScanStart::already_running;
    }
  }
  // A finished scan's thread stays joinable until joined, and assigning over a joinable
  // std::thread ends the process.
  if (thread_.joinable()) thread_.join();
  std::vector<Slot *> slots = gateway_->reserve_for_scan();
  if (slots.empty()) {
    *reason = "no free tuner to scan with";
    return ScanStart::no_free_tuner;
  }
  if (map_mask == 0) {
    std::lock_guard<std::mutex> lock(slots[0]->mu);
    map_mask = lumatuner_device_model_channel_map_antenna(slots[0]->monitor);
  }
  if (map_mask == 0) {
    for (Slot *s : slots) gateway_->release(s);
    *reason = "the box's model \"" + slots[0]->box.model +
              "\" names no antenna channel plan; choose the plans to scan";
    return ScanStart::no_plan;
  }
  lt::ScanRequest request;
  for (Slot *s : slots)
    request.tuners.push_back({s->box.id, s->box.ip, s->tuner});
  request.channel_map = map_mask;
  request.debug = gateway_->debug();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the thread exists, so that run's final `running_ = false` cannot come first and
    // be overwritten.
    running_ = true;
    progress_ = lt::ScanProgress();
    progress_.total =
        static_cast<unsigned>(lt::plan_frequencies(map_mask).size());
    tuners_ = slots.size();
    error_.clear();
    found_ = nlohmann::json::array();
  }
  // Cleared while start_mu_ is held and before the thread starts: a stop() that comes later sets
  // it again and is not lost.
  cancel_.store(false, std::memory_order_relaxed);
  thread_ = std::thread(
      [this, slots, request, replace] { run(slots, request, replace); });
  return ScanStart::started;
}

void ScanJob::run(std::vector<Slot *> slots, lt::ScanRequest request,
                  bool replace) {
  request.progress = [this](const lt::ScanProgress &p) {
    std::lock_guard<std::mutex> lock(mu_);
    progress_ = p;
  };
  request.found = [this](const lt::LineupFrequency &f) {
    // Frequencies without programs are left out of the list.
    if (f.programs.empty()) return;
    nlohmann::json programs = nlohmann::json::array();
    for (const lt::LineupProgram &p : f.programs)
      programs.push_back({{"virtual_channel", lt::utf8_text(p.virtual_channel)},
                          {"name", lt::utf8_text(p.name)},
                          {"encrypted", p.encrypted}});
    std::lock_guard<std::mutex> lock(mu_);
    found_.push_back({{"frequency", f.frequency}, {"programs", programs}});
  };
  // Relaxed: a request to stop, nothing more.
  request.should_stop = [this] {
    return cancel_.load(std::memory_order_relaxed);
  };
  lt::Lineup lineup;
  std::string why;
  lt::ScanResult r = lt::run_scan(request, &lineup, &why);
  // Given back however the scan ended, and before the line-up is saved, so viewers need not wait
  // for the disk.
  for (Slot *s : slots) gateway_->release(s);
  std::string error;
  if (r == lt::kScanStopped) {
    error = "scan stopped";
  } else if (r != lt::kScanDone) {
    error = why;
  } else if (lineup.program_count() == 0 && !replace &&
             gateway_->lineup()->program_count() > 0) {
    error =
        "the scan found no program; the line-up was kept (scan again with "
        "\"replace\": true to empty it)";
  } else if (!(replace ? gateway_->lineup()->replace(lineup, &why)
                       : gateway_->lineup()->merge(lineup, &why))) {
    error = why;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Both change under one lock, after the line-up is stored: whoever sees "running" false also
  // sees this scan's error and its result.
  error_ = error;
  running_ = false;
}

nlohmann::json ScanJob::progress() {
  std::lock_guard<std::mutex> lock(mu_);
  return {{"running", running_},
          {"done", progress_.done},
          {"total", progress_.total},
          {"locks", progress_.locks},
          {"programs", progress_.programs},
          {"tuners", tuners_},
          {"error", error_},
          {"found", found_}};
}

// The flag must be set before the join, or the join would wait for the whole scan. Without a
// thread it does nothing more, and a later start() clears the flag.
void ScanJob::stop() {
  std::lock_guard<std::mutex> start_lock(start_mu_);
  cancel_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

}  // namespace lumaserve
