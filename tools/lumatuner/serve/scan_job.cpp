/*
 * Scans channel plans in the background with the free tuners and turns the outcome into a line-up.
 * start() reserves the tuners, lists the frequencies and launches run(), which gives each tuner a
 * worker thread in scan_with(). The workers draw frequencies from one shared counter and file each
 * result under its index, so the order of the list survives whichever tuner finishes first. run()
 * then joins them, builds the document, frees the tuners and stores the line-up only if every
 * frequency was done. start_mu_ puts start() and stop() in sequence, while mu_ guards the progress
 * figures and results.
 */
#include "scan_job.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace lumaserve {

namespace {

// Takes a single plan bit; a mask of several bits matches no case and gives "".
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
  std::string lock = "none";
  uint32_t ss = 0, snq = 0, seq = 0;
  std::vector<std::string> programs;
  const std::atomic<bool> *cancel = nullptr;
};

// Called back during a frequency's scan; the variable argument is the Events pointer given to
// channelscan_execute_single. Returning 0 asks the scan to stop, which is how a cancel takes
// effect in the middle of a frequency.
int on_event(va_list args, const char *type, const char *text) {
  Events *e = va_arg(args, Events *);
  if (std::strcmp(type, "LOCK") == 0) {
    // "8vsb (ss=80 snq=90 seq=100)"
    char word[32] = "";
    unsigned ss = 0, snq = 0, seq = 0;
    // A match of the word alone is enough, and the figures then stay 0. The width 31 leaves room
    // for the terminator in word.
    if (std::sscanf(text, "%31s (ss=%u snq=%u seq=%u)", word, &ss, &snq,
                    &seq) >= 1)
      e->lock = word;
    e->ss = ss;
    e->snq = snq;
    e->seq = seq;
  } else if (std::strcmp(type, "PROGRAM") == 0) {
    e->programs.push_back(text);
  }
  // Relaxed: a request to stop, nothing more.
  return e->cancel->load(std::memory_order_relaxed) ? 0 : 1;
}

// "3: 3.1 KBOX-HD" as the line-up format has it: program number, virtual
// channel and name where the line gives them.
nlohmann::json program_entry(const std::string &line) {
  // For "3: 3.1 KBOX-HD" the number is 3 and two characters are used; the rest, trimmed, splits at
  // its first space into virtual channel "3.1" and name "KBOX-HD". Parts that the line does not
  // give stay null or empty, and the line itself is kept whole.
  nlohmann::json j = {{"program", nullptr},
                      {"virtual_channel", nullptr},
                      {"name", ""},
                      {"encrypted", false},
                      {"line", line}};
  unsigned number = 0;
  int used = 0;
  std::string rest = line;
  // used stays 0 unless the colon was matched too. A number above 65535 would not fit a program
  // number, so such a line keeps a null program, and LineupStore leaves it out of its list.
  if (std::sscanf(line.c_str(), "%u:%n", &number, &used) == 1 && used > 0 &&
      number < 65536) {
    j["program"] = number;
    rest = line.substr(static_cast<size_t>(used));
  }
  // For text that is empty or all spaces find_first_not_of gives npos, and min turns that into
  // erasing everything.
  rest.erase(0, std::min(rest.size(), rest.find_first_not_of(' ')));
  size_t space = rest.find(' ');
  std::string first = rest.substr(0, space);
  // Only a first word made of digits and dots, starting with a digit, is a virtual channel;
  // otherwise it is left as the start of the name.
  if (!first.empty() && std::isdigit(static_cast<unsigned char>(first[0])) &&
      first.find_first_not_of("0123456789.") == std::string::npos) {
    j["virtual_channel"] = first;
    rest = space == std::string::npos ? "" : rest.substr(space + 1);
  }
  rest.erase(0, std::min(rest.size(), rest.find_first_not_of(' ')));
  j["name"] = rest;
  j["encrypted"] = rest.find("(encrypted)") != std::string::npos;
  return j;
}

// The plans' channels on the frequency of `first`: {"map", "number"}.
nlohmann::json channels_at(const lumatuner_channel_entry_t *first,
                           uint32_t mask) {
  nlohmann::json out = nlohmann::json::array();
  uint32_t hz = lumatuner_channel_entry_frequency(first);
  // Relies on entries of equal frequency being neighbours in the list, with first the earliest of
  // them.
  for (auto *e = first; e && lumatuner_channel_entry_frequency(e) == hz;
       e = lumatuner_channel_list_next(mask, e))
    out.push_back({{"map", map_name(lumatuner_channel_entry_channel_map(e))},
                   {"number", lumatuner_channel_entry_channel_number(e)}});
  return out;
}

// The steady clock is used for durations, so a change of the system time during a scan does not
// distort them.
double now_seconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ScanJob::~ScanJob() { stop(); }

// Returns 202 once the scan runs, 409 when one is already running and 503 when no tuner is free.
// start_mu_ is held throughout, so two callers cannot both find the job idle.
int ScanJob::start(uint32_t map_mask, std::string *reason) {
  std::lock_guard<std::mutex> start_lock(start_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) {
      *reason = "a scan is already running";
      return 409;
    }
  }
  // The thread of an earlier, finished scan is still joinable, and assigning a new thread over it
  // would terminate the process.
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
    // Plans can share a frequency, and each is tuned once: an entry is taken only if its frequency
    // differs from that of the last one taken. channels_at() later finds the names of the skipped
    // ones.
    for (auto *e = lumatuner_channel_list_first(map_mask); e;
         e = lumatuner_channel_list_next(map_mask, e))
      if (work_.empty() || lumatuner_channel_entry_frequency(work_.back()) !=
                               lumatuner_channel_entry_frequency(e))
        work_.push_back(e);
    running_ = true;
    total_ = work_.size();
    done_ = locks_ = next_ = programs_ = 0;
    tuners_ = slots.size();
    error_.clear();
    // One empty place per frequency; a place still null at the end was not scanned.
    results_.assign(work_.size(), nullptr);
  }
  // Cleared before the thread exists, so an earlier stop() cannot end the new scan.
  cancel_.store(false, std::memory_order_relaxed);
  double started = now_seconds();
  thread_ = std::thread(
      [this, slots, map_mask, started] { run(slots, map_mask, started); });
  return 202;
}

void ScanJob::scan_with(Slot *slot, uint32_t map_mask) {
  lumatuner_device_t *hd =
      lumatuner_device_create(slot->box.id, slot->box.ip, slot->tuner);
  if (!hd) return;
  lumatuner_device_set_debug(hd, gateway_->debug());
  for (;;) {
    const lumatuner_channel_entry_t *entry = nullptr;
    size_t index = 0;
    {
      // Taking the index under the lock gives each frequency to one worker only. A tuner that is
      // quick through empty frequencies simply takes more of them.
      std::lock_guard<std::mutex> lock(mu_);
      if (next_ >= work_.size() || cancel_.load(std::memory_order_relaxed))
        break;
      index = next_++;
      entry = work_[index];
    }
    // Frequency and channels are read before the scan call, which gets the address of entry and
    // may move it on.
    nlohmann::json result = {
        {"frequency", lumatuner_channel_entry_frequency(entry)},
        {"channels", channels_at(entry, map_mask)}};
    Events events;
    events.cancel = &cancel_;
    int r = channelscan_execute_single(hd, map_mask, &entry, on_event, &events);
    // A lock word that starts with a parenthesis marks a signal the tuner cannot use: "8vsb"
    // counts as locked, while "none" is neither locked nor unusable.
    bool unusable = events.lock[0] == '(';
    bool locked = events.lock != "none" && !unusable;
    result["lock"] = events.lock;
    result["locked"] = locked;
    result["unusable"] = unusable;
    result["ss"] = events.ss;
    result["snq"] = events.snq;
    result["seq"] = events.seq;
    result["programs"] = nlohmann::json::array();
    if (locked)
      for (const std::string &line : events.programs)
        result["programs"].push_back(program_entry(line));
    std::lock_guard<std::mutex> lock(mu_);
    // Only this worker gives up; the others go on with the remaining frequencies, but the error
    // keeps the line-up from being replaced.
    if (r < 0) {
      error_ = "a box stopped answering during the scan";
      break;
    }
    if (r == 0) break;  // stopped
    locks_ += locked;
    // Counted before the move on the next line empties result.
    programs_ += result["programs"].size();
    results_[index] = std::move(result);
    done_++;
  }
  // Leaves the tuner idle on every way out of the loop, before run() gives the slot back.
  lumatuner_device_set_tuner_channel(hd, "none");
  lumatuner_device_destroy(hd);
}

void ScanJob::run(std::vector<Slot *> slots, uint32_t map_mask,
                  double started) {
  std::vector<std::thread> workers;
  for (Slot *s : slots)
    workers.emplace_back([this, s, map_mask] { scan_with(s, map_mask); });
  for (auto &w : workers) w.join();

  nlohmann::json lineup;
  bool complete;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A cancel, a silent box or a device that could not be created can each leave frequencies
    // undone. Their null places would make LineupStore refuse the document.
    complete = error_.empty() && done_ == work_.size();
    nlohmann::json maps = nlohmann::json::array();
    // Walks the plan bits from the lowest up to the NZ one, so a plan with a higher bit would need
    // a new upper end here.
    for (uint32_t bit = 1; bit <= LUMATUNER_CHANNEL_MAP_NZ_BCAST; bit <<= 1)
      if (map_mask & bit) maps.push_back(map_name(bit));
    nlohmann::json tuners = nlohmann::json::array();
    for (Slot *s : slots) {
      char name[24];
      std::snprintf(name, sizeof name, "%08X-%u", s->box.id, s->tuner);
      tuners.push_back(name);
    }
    size_t signals = 0;
    // A frequency counts as a signal with a strength of at least 25 or with any lock word but
    // "none", so strength 30 without a lock is counted. Null places are skipped before their
    // fields are read.
    for (const auto &f : results_)
      signals += f.is_object() && (f["ss"].get<uint32_t>() >= 25 ||
                                   f["lock"].get<std::string>() != "none");
    char device[12], ip[20], finished[32];
    const Box &box = slots[0]->box;
    std::snprintf(device, sizeof device, "%08X", box.id);
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", box.ip >> 24,
                  (box.ip >> 16) & 255, (box.ip >> 8) & 255, box.ip & 255);
    std::time_t t = std::time(nullptr);
    std::tm utc;
    gmtime_r(&t, &utc);
    std::strftime(finished, sizeof finished, "%Y-%m-%dT%H:%M:%SZ", &utc);
    double seconds = now_seconds() - started;
    lineup = {{"format", "lumatuner-lineup"},
              {"version", 1},
              {"device", {{"id", device}, {"ip", ip}, {"model", box.model}}},
              {"channel_maps", maps},
              {"frequencies", results_},
              {"summary",
               {{"frequencies", results_.size()},
                {"signals", signals},
                {"locked", locks_},
                {"programs", programs_}}},
              {"scan",
               {{"tuners", tuners},
                {"seconds",
                 static_cast<double>(static_cast<long>(seconds * 100)) / 100},
                {"finished", finished}}}};
  }
  // All workers have been joined, so no device of this scan is still using these tuners. They are
  // free for streams before the file is written.
  for (Slot *s : slots) gateway_->release(s);
  std::string why;
  // An incomplete scan skips the replacement and leaves the present line-up as it was.
  bool saved = !complete || gateway_->lineup()->replace(lineup, &why);
  // The final error and the end of running_ are set under one lock, so a client that sees the scan
  // ended also sees how it ended.
  std::lock_guard<std::mutex> lock(mu_);
  if (!saved) error_ = why;
  if (!complete && error_.empty()) error_ = "scan stopped";
  running_ = false;
}

nlohmann::json ScanJob::progress() {
  std::lock_guard<std::mutex> lock(mu_);
  return {{"running", running_}, {"done", done_},         {"total", total_},
          {"locks", locks_},     {"programs", programs_}, {"tuners", tuners_},
          {"error", error_}};
}

// Returns when the scan thread has ended, which can take until a worker's next event or its next
// frequency. Joining with start_mu_ held cannot deadlock, because run() and its workers do not
// take it.
void ScanJob::stop() {
  std::lock_guard<std::mutex> start_lock(start_mu_);
  cancel_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

}  // namespace lumaserve
