#include "scan_job.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace lumaserve {

namespace {

const char *map_name(uint32_t bit) {
  switch (bit) {
    case LUMATUNER_CHANNEL_MAP_US_BCAST:
      return "us-bcast";
    case LUMATUNER_CHANNEL_MAP_US_CABLE:
      return "us-cable";
    case LUMATUNER_CHANNEL_MAP_US_HRC:
      return "us-hrc";
    case LUMATUNER_CHANNEL_MAP_US_IRC:
      return "us-irc";
    case LUMATUNER_CHANNEL_MAP_UK_BCAST:
      return "uk-bcast";
    case LUMATUNER_CHANNEL_MAP_NZ_BCAST:
      return "nz-bcast";
  }
  return "";
}

// What one frequency's scan reported through the callback.
struct Events {
  std::vector<std::string> channels;
  std::string lock = "none";
  uint32_t ss = 0, snq = 0, seq = 0;
  std::vector<std::string> programs;
  const std::atomic<bool> *cancel = nullptr;
};

int on_event(va_list args, const char *type, const char *text) {
  Events *e = va_arg(args, Events *);
  std::string t = text;
  if (std::strcmp(type, "SCANNING") == 0) {
    // "177000000 (us-bcast:7, us-cable:7)"
    size_t open = t.find('('), close = t.rfind(')');
    if (open != std::string::npos && close > open) {
      std::string list = t.substr(open + 1, close - open - 1);
      for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(", ", at);
        if (comma == std::string::npos) comma = list.size();
        if (comma > at) e->channels.push_back(list.substr(at, comma - at));
        at = comma + 2;
      }
    }
  } else if (std::strcmp(type, "LOCK") == 0) {
    // "8vsb (ss=80 snq=90 seq=100)"
    char word[32] = "";
    unsigned ss = 0, snq = 0, seq = 0;
    if (std::sscanf(text, "%31s (ss=%u snq=%u seq=%u)", word, &ss, &snq,
                    &seq) >= 1)
      e->lock = word;
    e->ss = ss;
    e->snq = snq;
    e->seq = seq;
  } else if (std::strcmp(type, "PROGRAM") == 0) {
    e->programs.push_back(t);
  }
  // Relaxed: a request to stop, nothing more.
  return e->cancel->load(std::memory_order_relaxed) ? 0 : 1;
}

// "3: 7.1 KXYZ" into program, virtual and name; null fields where the
// line gives none.
nlohmann::json program_entry(uint32_t frequency, const Events &e,
                             const std::string &line) {
  nlohmann::json j = {{"frequency", frequency},
                      {"channels", e.channels},
                      {"lock", e.lock},
                      {"ss", e.ss},
                      {"snq", e.snq},
                      {"seq", e.seq},
                      {"program", nullptr},
                      {"virtual", nullptr},
                      {"name", ""},
                      {"raw", line}};
  unsigned number = 0;
  int used = 0;
  if (std::sscanf(line.c_str(), "%u:%n", &number, &used) == 1 && used > 0 &&
      number > 0 && number < 65536) {
    j["program"] = number;
    std::string rest = line.substr(static_cast<size_t>(used));
    rest.erase(0, rest.find_first_not_of(' '));
    size_t space = rest.find(' ');
    std::string first = rest.substr(0, space);
    bool is_virtual = !first.empty() && first.find_first_not_of(
                                            "0123456789.") == std::string::npos;
    if (is_virtual) {
      j["virtual"] = first;
      rest = space == std::string::npos ? "" : rest.substr(space + 1);
    }
    rest.erase(0, rest.find_first_not_of(' '));
    j["name"] = rest;
  }
  return j;
}

}  // namespace

ScanJob::~ScanJob() { stop(); }

int ScanJob::start(uint32_t map_mask, std::string *reason) {
  std::lock_guard<std::mutex> start_lock(start_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) {
      *reason = "a scan is already running";
      return 409;
    }
  }
  if (thread_.joinable()) thread_.join();
  std::vector<Slot *> slots = gateway_->reserve_free("scan");
  if (slots.empty()) {
    *reason = "no free tuner to scan with";
    return 503;
  }
  if (map_mask == 0) {
    std::lock_guard<std::mutex> lock(slots[0]->mu);
    map_mask = lumatuner_device_model_channel_map_antenna(slots[0]->monitor);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    work_.clear();
    for (auto *e = lumatuner_channel_list_first(map_mask); e;
         e = lumatuner_channel_list_next(map_mask, e))
      if (work_.empty() || lumatuner_channel_entry_frequency(work_.back()) !=
                               lumatuner_channel_entry_frequency(e))
        work_.push_back(e);
    running_ = true;
    total_ = work_.size();
    done_ = locks_ = next_ = 0;
    tuners_ = slots.size();
    error_.clear();
    found_.clear();
  }
  cancel_.store(false, std::memory_order_relaxed);
  thread_ = std::thread([this, slots, map_mask] { run(slots, map_mask); });
  return 202;
}

void ScanJob::scan_with(Slot *slot, uint32_t map_mask) {
  lumatuner_device_t *hd =
      lumatuner_device_create(slot->box.id, slot->box.ip, slot->tuner);
  if (!hd) return;
  lumatuner_device_set_debug(hd, gateway_->debug());
  for (;;) {
    const lumatuner_channel_entry_t *entry = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (next_ >= work_.size() || cancel_.load(std::memory_order_relaxed))
        break;
      entry = work_[next_++];
    }
    uint32_t frequency = lumatuner_channel_entry_frequency(entry);
    Events events;
    events.cancel = &cancel_;
    int r = channelscan_execute_single(hd, map_mask, &entry, on_event, &events);
    std::lock_guard<std::mutex> lock(mu_);
    if (r < 0) {
      error_ = "a box stopped answering during the scan";
    } else if (events.lock != "none" && events.lock[0] != '(') {
      locks_++;
      for (const std::string &line : events.programs)
        found_.push_back({frequency, program_entry(frequency, events, line)});
    }
    done_++;
    if (r < 0) break;
  }
  lumatuner_device_set_tuner_channel(hd, "none");
  lumatuner_device_destroy(hd);
}

void ScanJob::run(std::vector<Slot *> slots, uint32_t map_mask) {
  std::vector<std::thread> workers;
  for (Slot *s : slots)
    workers.emplace_back([this, s, map_mask] { scan_with(s, map_mask); });
  for (auto &w : workers) w.join();
  for (Slot *s : slots) gateway_->release(s);

  nlohmann::json lineup;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Ascending frequency, then the box's own order within a frequency.
    std::stable_sort(found_.begin(), found_.end(),
                     [](const Found &a, const Found &b) {
                       return a.frequency < b.frequency;
                     });
    nlohmann::json programs = nlohmann::json::array();
    for (const Found &f : found_) programs.push_back(f.entry);
    nlohmann::json maps = nlohmann::json::array();
    for (uint32_t bit = 1; bit <= LUMATUNER_CHANNEL_MAP_NZ_BCAST; bit <<= 1)
      if (map_mask & bit) maps.push_back(map_name(bit));
    char device[16];
    std::snprintf(device, sizeof device, "%08X", slots[0]->box.id);
    lineup = {{"format", "lumatuner-lineup"},
              {"version", 1},
              {"device", device},
              {"maps", maps},
              {"programs", programs}};
  }
  std::string why;
  bool cancelled = cancel_.load(std::memory_order_relaxed);
  bool saved = cancelled || gateway_->lineup()->replace(lineup, &why);
  std::lock_guard<std::mutex> lock(mu_);
  if (!saved && error_.empty()) error_ = why;
  if (cancelled && error_.empty()) error_ = "scan stopped";
  running_ = false;
}

nlohmann::json ScanJob::progress() {
  std::lock_guard<std::mutex> lock(mu_);
  return {{"running", running_},
          {"done", done_},
          {"total", total_},
          {"locks", locks_},
          {"programs", found_.size()},
          {"tuners", tuners_},
          {"error", error_}};
}

void ScanJob::stop() {
  std::lock_guard<std::mutex> start_lock(start_mu_);
  cancel_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

}  // namespace lumaserve
