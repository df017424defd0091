/*
 * Spreads the frequencies of a channel mask over several tuners, one thread and device handle
 * each, and gathers the results in one line-up. The workers share an atomic index to pick their
 * next frequency and a mutex for results and counters, while the calling thread waits, polls for a
 * stop and runs the callbacks with the mutex released. A stop flag, raised by the caller's request
 * or by a failed worker, is read between frequencies and in the event callback.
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

namespace lt {

namespace {

// Lets run_scan return early without leaking the handles it has made so far.
struct DeviceDeleter {
  void operator()(lumatuner_device_t *hd) const {
    lumatuner_device_destroy(hd);
  }
};
using Device = std::unique_ptr<lumatuner_device_t, DeviceDeleter>;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// What one tuner's scan of one frequency reported.
struct Collector {
  // Points at the worker's own copy, so events are written without the mutex.
  LineupFrequency *slot;
  const std::atomic<bool> *stop;
};

// The collector arrives as the first argument of the va_list; event types other than these two are
// ignored. Returning 0 asks for the scan to end, 1 for it to go on.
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

std::vector<LineupFrequency> plan_frequencies(uint32_t channel_map) {
  std::vector<LineupFrequency> out;
  for (const lumatuner_channel_entry_t *e =
           lumatuner_channel_list_first(channel_map);
       e; e = lumatuner_channel_list_next(channel_map, e)) {
    uint32_t hz = lumatuner_channel_entry_frequency(e);
    // Only neighbours are merged, so this counts on the library listing equal frequencies side by
    // side; run_scan groups its entries by the same rule.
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

std::vector<uint32_t> box_tuners(lumatuner_device_t *device) {
  std::vector<uint32_t> out;
  for (uint32_t n = 0; n < 16; n++) {
    char name[32];
    std::snprintf(name, sizeof(name), "/tuner%u/status", n);
    char *value = nullptr;
    // The first tuner without an answer ends the count, so a box with tuners 0 and 1 gives {0, 1}
    // after three requests.
    if (lumatuner_device_get_var(device, name, &value, nullptr) != 1) break;
    out.push_back(n);
  }
  return out;
}

void release_tuners(lumatuner_device_t *device,
                    const std::vector<uint32_t> &tuners) {
  for (uint32_t t : tuners) set_channel_none(device, t);
}

ScanResult run_scan(const ScanRequest &request, Lineup *out, std::string *why) {
  Lineup &lineup = *out;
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
  // The first entry of each frequency, where channelscan_execute_single
  // starts.
  std::vector<const lumatuner_channel_entry_t *> entries;
  // Must stay in step with plan_frequencies: entries[i] and lineup.frequencies[i] have to be the
  // same frequency, as the workers use one index for both.
  for (const lumatuner_channel_entry_t *e =
           lumatuner_channel_list_first(request.channel_map);
       e; e = lumatuner_channel_list_next(request.channel_map, e)) {
    if (entries.empty() || lumatuner_channel_entry_frequency(entries.back()) !=
                               lumatuner_channel_entry_frequency(e))
      entries.push_back(e);
  }

  // handles[k] belongs to request.tuners[k]; the worker relies on equal indices.
  std::vector<Device> handles;
  for (const ScanTuner &t : request.tuners) {
    Device hd(lumatuner_device_create(t.device_id, t.device_ip, t.tuner));
    if (!hd) {
      *why = "no device handle for tuner " + std::to_string(t.tuner);
      return kScanUnreachable;
    }
    lumatuner_device_set_debug(hd.get(), request.debug);
    // Several tuners of one box share one entry in devices, but each gets its own in tuners.
    bool known = false;
    for (const LineupDevice &d : lineup.devices)
      known = known || d.id == t.device_id;
    if (!known) {
      const char *model = lumatuner_device_get_model_str(hd.get());
      lineup.devices.push_back({t.device_id, t.device_ip, model ? model : ""});
    }
    lineup.tuners.push_back({t.device_id, t.tuner});
    handles.push_back(std::move(hd));
  }

  const size_t total = entries.size();
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards the counters below and lineup.frequencies
  std::condition_variable cv;
  unsigned done = 0, locks = 0, programs = 0, running = 0;
  std::vector<size_t> landed;  // indices not yet handed to request.found
  ScanResult failure = kScanDone;
  std::string failure_why;
  const bool several_boxes = lineup.devices.size() > 1;

  auto worker = [&](size_t k) {
    lumatuner_device_t *hd = handles[k].get();
    const ScanTuner &tuner = request.tuners[k];
    for (;;) {
      // Relaxed: the index is the only thing shared; the mutex orders the
      // results.
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= total || stop.load(std::memory_order_relaxed)) break;
      LineupFrequency result;
      {
        std::lock_guard<std::mutex> lock(mu);
        // A copy, since the slot already carries its channels and the tuning that follows must run
        // without the mutex.
        result = lineup.frequencies[i];
      }
      Collector collector{&result, &stop};
      const lumatuner_channel_entry_t *e = entries[i];
      int r = channelscan_execute_single(hd, request.channel_map, &e, on_event,
                                         &collector);
      result.device_id = tuner.device_id;
      std::lock_guard<std::mutex> lock(mu);
      // Checked and raised under the mutex, so the first failure is kept and a scan cut short by
      // the stop flag is not taken for one.
      if (r <= 0 && !stop.load(std::memory_order_relaxed)) {
        failure = r == 0 ? kScanRefused : kScanUnreachable;
        std::string who = several_boxes ? hex_id(tuner.device_id) + " tuner "
                                        : std::string("tuner ");
        failure_why = who + std::to_string(tuner.tuner) +
                      (r == 0 ? ": the box refused the scan at "
                              : ": no answer from the box at ") +
                      std::to_string(result.frequency) + " Hz";
        stop.store(true, std::memory_order_relaxed);
      }
      // The partial result is dropped and the slot stays as plan_frequencies made it.
      if (r <= 0) break;
      lineup.frequencies[i] = std::move(result);
      landed.push_back(i);
      done++;
      locks += lineup.frequencies[i].locked ? 1 : 0;
      programs += static_cast<unsigned>(lineup.frequencies[i].programs.size());
      cv.notify_all();
    }
    set_channel_none(hd, tuner.tuner);
    std::lock_guard<std::mutex> lock(mu);
    running--;
    cv.notify_all();
  };

  double t0 = now_seconds();
  std::vector<std::thread> threads;
  // Set before a thread starts, since the loop below takes 0 for all workers being finished.
  running = static_cast<unsigned>(handles.size());
  for (size_t k = 0; k < handles.size(); k++) threads.emplace_back(worker, k);
  bool stopped = false;
  std::vector<LineupFrequency> to_hand;
  {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      // Read before the wait: once no worker runs, this is the last pass, and it still hands over
      // what landed since the one before.
      bool last = running == 0;
      // The timeout bounds how late should_stop is asked when no result lands; waking early is
      // harmless, as the pass rereads the state.
      if (!last) cv.wait_for(lock, std::chrono::milliseconds(100));
      if (!stopped && request.should_stop && request.should_stop()) {
        stopped = true;
        stop.store(true, std::memory_order_relaxed);
      }
      // Copied under the mutex and handed over without it, so a slow callback does not hold up the
      // workers.
      to_hand.clear();
      if (request.found)
        for (size_t i : landed) to_hand.push_back(lineup.frequencies[i]);
      landed.clear();
      ScanProgress p{done, static_cast<unsigned>(total), locks, programs,
                     now_seconds() - t0};
      lock.unlock();
      for (const LineupFrequency &f : to_hand) request.found(f);
      if (request.progress && !last) request.progress(p);
      lock.lock();
      if (last && landed.empty()) break;
    }
  }
  for (std::thread &t : threads) t.join();
  lineup.seconds = now_seconds() - t0;
  lineup.finished = utc_now();
  if (request.progress)
    request.progress(ScanProgress{done, static_cast<unsigned>(total), locks,
                                  programs, lineup.seconds});
  // A stop by the caller outranks a failure that came in during the same scan.
  if (stopped) {
    *why = "stopped";
    return kScanStopped;
  }
  if (failure != kScanDone) {
    *why = failure_why;
    return failure;
  }
  return kScanDone;
}

}  // namespace lt
