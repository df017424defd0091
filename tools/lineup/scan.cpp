/*
 * Scans the frequencies of the requested channel plans with several tuners at once and fills a
 * line-up. run_scan lists the frequencies, opens the handles and passes both to ScanWork, whose
 * tuner threads claim indices from a shared counter. Index i means the same frequency in entries_
 * and in lineup_.frequencies, and index k the same tuner in handles_ and in the request. Results
 * land under one mutex; the calling thread collects them, runs the request's callbacks and joins
 * the threads before the outcome is read.
 */
#include "scan.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "plans.h"
#include "texts.h"
#include "utc_time.h"

namespace lt {

namespace {

struct DeviceDeleter {
  void operator()(lumatuner_device_t *hd) const {
    lumatuner_device_destroy(hd);
  }
};
using Device = std::unique_ptr<lumatuner_device_t, DeviceDeleter>;

// Taken from the steady clock, so a change of the system time during a scan does not distort its
// length.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string utc_now() { return lt::iso8601_utc(std::time(nullptr)); }

// What one tuner's scan of one frequency reported.
struct Collector {
  LineupFrequency *slot;
  const std::atomic<bool> *stop;
};

// Runs inside channelscan_execute_single on the tuner's thread. The first variable argument must
// be the Collector that scan() passes; its slot is that thread's own copy, so no lock is needed
// here. Returning 0 asks the scan to end.
int on_event(va_list args, const char *type, const char *text) {
  Collector *c = va_arg(args, Collector *);
  if (std::strcmp(type, "LOCK") == 0) {
    parse_lock_text(text, c->slot);
  } else if (std::strcmp(type, "PROGRAM") == 0) {
    c->slot->programs.push_back(parse_program_line(text));
  }
  // Relaxed: a request to stop, nothing more; the join orders the rest.
  return c->stop->load(std::memory_order_relaxed) ? 0 : 1;
}

void set_channel_none(lumatuner_device_t *hd, uint32_t tuner) {
  char name[32];
  std::snprintf(name, sizeof(name), "/tuner%u/channel", tuner);
  lumatuner_device_set_var(hd, name, "none", nullptr, nullptr);
}

}  // namespace

// Entries are joined only when they follow one another, so this relies on the channel list keeping
// equal frequencies together. Two plans sharing a frequency give one LineupFrequency with two
// channels.
std::vector<LineupFrequency> plan_frequencies(uint32_t channel_map) {
  std::vector<LineupFrequency> out;
  for (const lumatuner_channel_entry_t *e =
           lumatuner_channel_list_first(channel_map);
       e; e = lumatuner_channel_list_next(channel_map, e)) {
    uint32_t hz = lumatuner_channel_entry_frequency(e);
    if (out.empty() || out.back().frequency != hz) {
      out.emplace_back();
      out.back().frequency = hz;
    }
    out.back().channels.push_back(
        {plan_name(lumatuner_channel_entry_channel_map(e)),
         lumatuner_channel_entry_channel_number(e)});
  }
  return out;
}

// Probes tuner numbers upward from 0 and ends at the first status read that does not return 1,
// with 16 as the ceiling. If tuners 0 and 1 answer and 2 does not, the result is {0, 1}; it is
// empty when tuner 0 gives no answer.
std::vector<uint32_t> box_tuners(lumatuner_device_t *device) {
  std::vector<uint32_t> out;
  for (uint32_t n = 0; n < 16; n++) {
    char name[32];
    std::snprintf(name, sizeof(name), "/tuner%u/status", n);
    char *value = nullptr;
    if (lumatuner_device_get_var(device, name, &value, nullptr) != 1) break;
    out.push_back(n);
  }
  return out;
}

void release_tuners(lumatuner_device_t *device,
                    const std::vector<uint32_t> &tuners) {
  for (uint32_t t : tuners) set_channel_none(device, t);
}

namespace {

using Entries = std::vector<const lumatuner_channel_entry_t *>;

// The first entry of each frequency, where channelscan_execute_single
// starts.
Entries first_entries(uint32_t channel_map) {
  // The grouping test must stay the same as in plan_frequencies: scan() uses one index for both
  // lists.
  Entries entries;
  for (const lumatuner_channel_entry_t *e =
           lumatuner_channel_list_first(channel_map);
       e; e = lumatuner_channel_list_next(channel_map, e)) {
    if (entries.empty() || lumatuner_channel_entry_frequency(entries.back()) !=
                               lumatuner_channel_entry_frequency(e))
      entries.push_back(e);
  }
  return entries;
}

// A handle for each tuner of the request, and the boxes and tuners into
// the line-up.
ScanResult open_tuners(const ScanRequest &request, Lineup *lineup,
                       std::vector<Device> *handles, std::string *why) {
  for (const ScanTuner &t : request.tuners) {
    Device hd(lumatuner_device_create(t.device_id, t.device_ip, t.tuner));
    if (!hd) {
      *why = "no device handle for tuner " + std::to_string(t.tuner);
      return kScanUnreachable;
    }
    lumatuner_device_set_debug(hd.get(), request.debug);
    bool known = false;
    // Two tuners of one box add one device but two tuner records.
    for (const LineupDevice &d : lineup->devices)
      known = known || d.id == t.device_id;
    if (!known) {
      const char *model = lumatuner_device_get_model_str(hd.get());
      lineup->devices.push_back({t.device_id, t.device_ip, model ? model : ""});
    }
    lineup->tuners.push_back({t.device_id, t.tuner});
    // Pushed in request order, which keeps handle k paired with request.tuners[k]. After a failure
    // the handles opened so far are destroyed with the caller's vector.
    handles->push_back(std::move(hd));
  }
  return kScanDone;
}

// One scan under way: a thread per tuner takes the next frequency not yet
// taken, while the caller's thread hands on what lands and the progress.
class ScanWork {
 public:
  // Needs the line-up's devices already filled in by open_tuners, since several_boxes_ is worked
  // out from them. The request and the line-up are held by reference and must outlive this object.
  ScanWork(const ScanRequest &request, Lineup *lineup,
           std::vector<Device> handles, Entries entries)
      : request_(request),
        lineup_(*lineup),
        handles_(std::move(handles)),
        entries_(std::move(entries)),
        several_boxes_(lineup->devices.size() > 1) {}
  ScanWork(const ScanWork &) = delete;
  ScanWork &operator=(const ScanWork &) = delete;

  ScanResult run(std::string *why);

 private:
  void tuner_loop(size_t k);
  // Scans frequency i with tuner k; false when the tuner is to stop.
  bool scan(size_t k, size_t i);
  // Under mu_: the first failure stops the other tuners too.
  void fail(const ScanTuner &tuner, int result, uint32_t frequency);
  // Hands on each result that lands and the progress, until every tuner
  // has ended; true when should_stop stopped the scan.
  bool report_until_done();
  unsigned total() const { return static_cast<unsigned>(entries_.size()); }

  const ScanRequest &request_;
  Lineup &lineup_;
  const std::vector<Device> handles_;
  const Entries entries_;
  const bool several_boxes_;
  double t0_ = 0;

  // Next index to claim. It runs past the end of entries_ as the tuners finish, so it is no count
  // of work done.
  std::atomic<size_t> next_{0};
  // Set by a failure or by should_stop; read between frequencies and in on_event during one.
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards what follows and lineup_.frequencies
  std::condition_variable cv_;
  unsigned done_ = 0, locks_ = 0, programs_ = 0, running_ = 0;
  std::vector<size_t> landed_;  // indices not yet handed to request_.found
  ScanResult failure_ = kScanDone;
  std::string failure_why_;
};

ScanResult ScanWork::run(std::string *why) {
  t0_ = now_seconds();
  std::vector<std::thread> threads;
  // Set before the first thread starts, because each thread subtracts itself on ending and the
  // report loop takes 0 as the end.
  running_ = static_cast<unsigned>(handles_.size());
  for (size_t k = 0; k < handles_.size(); k++)
    threads.emplace_back([this, k] { tuner_loop(k); });
  bool stopped = report_until_done();
  for (std::thread &t : threads) t.join();
  lineup_.seconds = now_seconds() - t0_;
  lineup_.finished = utc_now();
  // The closing progress call, made after the join, so the counts are final and need no lock.
  if (request_.progress)
    request_.progress(
        ScanProgress{done_, total(), locks_, programs_, lineup_.seconds});
  // A requested stop takes precedence over a tuner's failure.
  if (stopped) {
    *why = "stopped";
    return kScanStopped;
  }
  if (failure_ != kScanDone) {
    *why = failure_why_;
    return failure_;
  }
  return kScanDone;
}

void ScanWork::tuner_loop(size_t k) {
  for (;;) {
    // Relaxed: the index is the only thing shared; the mutex orders the
    // results.
    size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    // An index claimed after a stop is dropped, and its frequency stays unscanned in the line-up.
    if (i >= entries_.size() || stop_.load(std::memory_order_relaxed)) break;
    if (!scan(k, i)) break;
  }
  set_channel_none(handles_[k].get(), request_.tuners[k].tuner);
  std::lock_guard<std::mutex> lock(mu_);
  running_--;
  cv_.notify_all();
}

bool ScanWork::scan(size_t k, size_t i) {
  const ScanTuner &tuner = request_.tuners[k];
  LineupFrequency result;
  {
    // The copy brings the frequency and its channels along. The lock is then released for the slow
    // scan, so tuners do not wait for each other.
    std::lock_guard<std::mutex> lock(mu_);
    result = lineup_.frequencies[i];
  }
  Collector collector{&result, &stop_};
  // A local pointer, since the call takes its address and entries_ must not change.
  const lumatuner_channel_entry_t *e = entries_[i];
  int r = channelscan_execute_single(handles_[k].get(), request_.channel_map,
                                     &e, on_event, &collector);
  result.device_id = tuner.device_id;
  std::lock_guard<std::mutex> lock(mu_);
  // Once a stop is set, a result of 0 or less counts as its consequence and not as a failure. As
  // fail() sets stop_ under the same mutex, only the first failure is recorded.
  if (r <= 0 && !stop_.load(std::memory_order_relaxed))
    fail(tuner, r, result.frequency);
  if (r <= 0) return false;
  lineup_.frequencies[i] = std::move(result);
  landed_.push_back(i);
  done_++;
  // Read from the line-up because result has just been moved from.
  locks_ += lineup_.frequencies[i].locked ? 1 : 0;
  programs_ += static_cast<unsigned>(lineup_.frequencies[i].programs.size());
  cv_.notify_all();
  return true;
}

// A result of 0 means refused, a negative one no answer. The box's id goes into the message only
// when several boxes take part.
void ScanWork::fail(const ScanTuner &tuner, int result, uint32_t frequency) {
  failure_ = result == 0 ? kScanRefused : kScanUnreachable;
  std::string who = several_boxes_ ? hex_id(tuner.device_id) + " tuner "
                                   : std::string("tuner ");
  failure_why_ = who + std::to_string(tuner.tuner) +
                 (result == 0 ? ": the box refused the scan at "
                              : ": no answer from the box at ") +
                 std::to_string(frequency) + " Hz";
  stop_.store(true, std::memory_order_relaxed);
}

bool ScanWork::report_until_done() {
  bool stopped = false;
  std::vector<LineupFrequency> to_hand;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Sampled before the sweep below: with no tuner running nothing more can land, so one last
    // pass without waiting empties landed_ and ends the loop.
    bool last = running_ == 0;
    // Wakes when a result lands or a tuner ends, and after 100 ms at the latest, so should_stop is
    // asked regularly even during a long frequency. An early wake-up only costs an extra pass.
    if (!last) cv_.wait_for(lock, std::chrono::milliseconds(100));
    if (!stopped && request_.should_stop && request_.should_stop()) {
      stopped = true;
      stop_.store(true, std::memory_order_relaxed);
    }
    to_hand.clear();
    // Copied so that found and progress run without the mutex, and a slow callback does not hold
    // up the tuners.
    if (request_.found)
      for (size_t i : landed_) to_hand.push_back(lineup_.frequencies[i]);
    landed_.clear();
    ScanProgress p{done_, total(), locks_, programs_, now_seconds() - t0_};
    lock.unlock();
    for (const LineupFrequency &f : to_hand) request_.found(f);
    // Left out on the last pass, as run() reports the final state itself.
    if (request_.progress && !last) request_.progress(p);
    lock.lock();
    if (last && landed_.empty()) return stopped;
  }
}

}  // namespace

ScanResult run_scan(const ScanRequest &request, Lineup *out, std::string *why) {
  Lineup &lineup = *out;
  // Whatever *out held is discarded first, even when the scan is then refused.
  lineup = Lineup();
  lineup.channel_map = request.channel_map;
  lineup.frequencies = plan_frequencies(request.channel_map);
  if (request.tuners.empty()) {
    *why = "no tuner to scan with";
    return kScanRefused;
  }
  if (lineup.frequencies.empty()) {
    *why = "the channel plans hold no frequency";
    return kScanRefused;
  }
  std::vector<Device> handles;
  ScanResult opened = open_tuners(request, out, &handles, why);
  if (opened != kScanDone) return opened;
  ScanWork work(request, out, std::move(handles),
                first_entries(request.channel_map));
  return work.run(why);
}

}  // namespace lt
