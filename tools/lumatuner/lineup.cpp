/*
 * Scans the channel plans with one thread per tuner and writes the result as JSON, CSV or plain
 * text. run_scan hands out frequency indexes through a shared counter; on_event collects each
 * scan's events through parse_lock_text and parse_program_line into a copy private to the worker.
 * Copies, counts and the failure go back under one mutex, while the calling thread polls for a
 * stop and reports progress. The output functions only read the Lineup, and its totals are counted
 * afresh from the frequencies on each call.
 */
#include "lineup.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common.h"

namespace lt {

namespace {

using json = nlohmann::ordered_json;

std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return s.substr(a, b - a);
}

// Accepts digits with at most one separator between them, so "9." and "9.1.2" are refused.
bool is_virtual_channel(const std::string &s) {
  // "9", "9.1", "9-1"
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])))
    return false;
  int seps = 0;
  for (char c : s) {
    if (c == '.' || c == '-') {
      seps++;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return seps <= 1 && s.back() != '.' && s.back() != '-';
}

// Reads the decimal number right after the first occurrence of key; 0 when key is missing or no
// digits follow it.
uint32_t figure(const std::string &text, const char *key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(
      std::strtoul(text.c_str() + at + std::strlen(key), nullptr, 10));
}

// What one tuner's scan of one frequency reported.
struct Collector {
  // Points at the worker's own copy of the result, so events are stored without taking the mutex.
  LineupFrequency *slot;
  const std::atomic<bool> *stop;
};

int on_event(va_list args, const char *type, const char *text) {
  // The variable arguments hold what run_scan passed after the callback, a single Collector
  // pointer; the type read here must match it.
  Collector *c = va_arg(args, Collector *);
  if (std::strcmp(type, "LOCK") == 0) {
    parse_lock_text(text, c->slot);
  } else if (std::strcmp(type, "PROGRAM") == 0) {
    c->slot->programs.push_back(parse_program_line(text));
  }
  // Hands the shared stop flag back to the running scan: 0 once it is set, 1 before. Without it a
  // stop would be looked at only between frequencies.
  return c->stop->load() ? 0 : 1;
}

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string channel_names(const LineupFrequency &f, const char *sep) {
  std::string out;
  for (const LineupChannel &c : f.channels) {
    if (!out.empty()) out += sep;
    out += c.map + ":" + std::to_string(c.number);
  }
  return out;
}

// Quotes a field only if it holds a comma, quote or line break, and doubles the quotes inside: a
// "b" becomes "a ""b""".
std::string csv_field(const std::string &s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A lock or an unusable signal counts as heard even with ss below 25.
bool heard(const LineupFrequency &f) {
  return f.ss >= 25 || f.locked || f.unusable;
}

}  // namespace

unsigned Lineup::signals() const {
  unsigned n = 0;
  for (const LineupFrequency &f : frequencies) n += heard(f) ? 1 : 0;
  return n;
}

unsigned Lineup::locks() const {
  unsigned n = 0;
  for (const LineupFrequency &f : frequencies) n += f.locked ? 1 : 0;
  return n;
}

unsigned Lineup::program_count() const {
  unsigned n = 0;
  for (const LineupFrequency &f : frequencies)
    n += static_cast<unsigned>(f.programs.size());
  return n;
}

// "3: 9.1 NEWS (encrypted)" gives number 3, virtual channel "9.1" and name "NEWS (encrypted)": the
// marker sets the flag but stays in the name. Text without a valid number before the colon becomes
// the name as a whole, trimmed.
LineupProgram parse_program_line(const std::string &line) {
  LineupProgram p;
  p.line = line;
  std::string rest = line;
  size_t colon = line.find(':');
  if (colon != std::string::npos && colon > 0) {
    std::string number = trim(line.substr(0, colon));
    // At most five digits, so std::stoul below can neither throw nor overflow; a value such as
    // 70000 gets this far and is refused by the range test.
    bool digits = !number.empty() && number.size() <= 5;
    for (char c : number)
      digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
      unsigned long n = std::stoul(number);
      if (n <= 65535) {
        p.number = static_cast<int>(n);
        rest = line.substr(colon + 1);
      }
    }
  }
  rest = trim(rest);
  size_t space = rest.find_first_of(" \t");
  std::string first = rest.substr(0, space);
  // Without a program number a leading "9.1" is left in the name.
  if (p.number >= 0 && is_virtual_channel(first)) {
    p.virtual_channel = first;
    rest = space == std::string::npos ? "" : trim(rest.substr(space));
  }
  p.name = rest;
  p.encrypted = line.find("(encrypted)") != std::string::npos;
  return p;
}

// "qam256 ss=83 snq=90 seq=100" gives lock "qam256", locked true and the three figures. The word
// "none" means no lock, and a word starting with "(" marks the signal unusable, which also rules
// out locked.
void parse_lock_text(const std::string &text, LineupFrequency *f) {
  size_t space = text.find(' ');
  f->lock = text.substr(0, space);
  f->unusable = !f->lock.empty() && f->lock[0] == '(';
  f->locked = f->lock != "none" && !f->unusable && !f->lock.empty();
  f->ss = figure(text, "ss=");
  f->snq = figure(text, "snq=");
  f->seq = figure(text, "seq=");
  f->scanned = true;
}

std::vector<LineupFrequency> plan_frequencies(uint32_t channel_map) {
  std::vector<LineupFrequency> out;
  for (const lumatuner_channel_entry_t *e =
           lumatuner_channel_list_first(channel_map);
       e; e = lumatuner_channel_list_next(channel_map, e)) {
    uint32_t hz = lumatuner_channel_entry_frequency(e);
    // Compares with the previous entry only, so just neighbouring entries of equal frequency share
    // a slot. run_scan builds its entries by the same rule; change both together, or its indexes
    // no longer match.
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

// Counts up from tuner 0 and stops at the first status that cannot be read, so the result has no
// gaps, and it is empty when the box does not answer. At most 16 tuners are tried.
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
  for (uint32_t t : tuners) {
    char name[32];
    std::snprintf(name, sizeof(name), "/tuner%u/channel", t);
    // The result is ignored, so a tuner that refuses does not keep the others from being released.
    lumatuner_device_set_var(device, name, "none", nullptr, nullptr);
  }
}

// Returns 1 when the whole plan was scanned, 0 for an empty plan or a refusal by the box, -1 when
// a tuner handle cannot be made, the negative library result when a scan call fails, and -2 when
// should_stop ended it. With anything but 1 the reason is in *why, and *out keeps the frequencies
// finished so far.
int run_scan(const ScanRequest &request, Lineup *out, std::string *why) {
  Lineup &lineup = *out;
  lineup.channel_map = request.channel_map;
  lineup.device_id = lumatuner_device_get_device_id(request.device);
  lineup.device_ip = lumatuner_device_get_device_ip(request.device);
  const char *model = lumatuner_device_get_model_str(request.device);
  lineup.model = model ? model : "";
  lineup.tuners = request.tuners;
  lineup.frequencies = plan_frequencies(request.channel_map);
  if (lineup.frequencies.empty()) {
    *why = "the channel plans hold no frequency";
    return 0;
  }
  // The first entry of each frequency, where channelscan_execute_single
  // starts.
  std::vector<const lumatuner_channel_entry_t *> entries;
  for (const lumatuner_channel_entry_t *e =
           lumatuner_channel_list_first(request.channel_map);
       e; e = lumatuner_channel_list_next(request.channel_map, e)) {
    if (entries.empty() || lumatuner_channel_entry_frequency(entries.back()) !=
                               lumatuner_channel_entry_frequency(e))
      entries.push_back(e);
  }

  // All handles are opened before any thread starts, so a failure here can return with nothing to
  // join. Each worker then has a handle to itself.
  std::vector<Device> handles;
  for (uint32_t t : request.tuners) {
    Device hd = open_tuner(request.device, t);
    if (!hd) {
      *why = "no device handle for tuner " + std::to_string(t);
      return -1;
    }
    handles.push_back(std::move(hd));
  }

  const size_t total = entries.size();
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  unsigned done = 0, locks = 0, programs = 0, running = 0;
  int failure = 1;
  std::string failure_why;

  auto worker = [&](size_t k) {
    lumatuner_device_t *hd = handles[k].get();
    for (;;) {
      // fetch_add gives each index to one worker only, so reading that slot below needs no lock.
      // The vector must not change size while workers run.
      size_t i = next.fetch_add(1);
      if (i >= total || stop.load()) break;
      LineupFrequency result = lineup.frequencies[i];
      result.programs.clear();
      Collector collector{&result, &stop};
      // The library gets the address of this local pointer, so the shared entries stay as they
      // are.
      const lumatuner_channel_entry_t *e = entries[i];
      int r = channelscan_execute_single(hd, request.channel_map, &e, on_event,
                                         &collector);
      std::lock_guard<std::mutex> lock(mu);
      // Only the first failure is kept: it sets stop while holding mu, so workers that break off
      // because of it, or because of a requested stop, do not overwrite the reason.
      if (r <= 0 && !stop.load()) {
        failure = r;
        failure_why = "tuner " + std::to_string(request.tuners[k]) +
                      (r == 0 ? ": the box refused the scan at "
                              : ": no answer from the box at ") +
                      std::to_string(result.frequency) + " Hz";
        stop = true;
      }
      // Drops the incomplete result. Leaving the loop also releases this lock, which must happen
      // before mu is taken again below, since std::mutex is not recursive.
      if (r <= 0) break;
      lineup.frequencies[i] = result;
      done++;
      locks += result.locked ? 1 : 0;
      programs += static_cast<unsigned>(result.programs.size());
      cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu);
    running--;
    cv.notify_all();
  };

  double t0 = now_seconds();
  std::vector<std::thread> threads;
  // Set before the first thread starts, because a worker may finish and count itself out at once.
  running = static_cast<unsigned>(handles.size());
  for (size_t k = 0; k < handles.size(); k++) threads.emplace_back(worker, k);
  bool stopped = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    while (running > 0) {
      // The timeout matters: nothing notifies cv when a stop is requested, so should_stop is asked
      // at least about every 100 ms. It is called with mu held and should return quickly.
      cv.wait_for(lock, std::chrono::milliseconds(100));
      if (!stopped && request.should_stop && request.should_stop()) {
        stopped = true;
        stop = true;
      }
      if (request.progress) {
        // The counts are copied under the lock, which is then let go so that a slow progress
        // callback does not hold up the workers.
        ScanProgress p{done, static_cast<unsigned>(total), locks, programs,
                       now_seconds() - t0};
        lock.unlock();
        request.progress(p);
        lock.lock();
      }
    }
  }
  // After the joins no worker is left, so the counts and failure are read without the lock from
  // here on.
  for (std::thread &t : threads) t.join();
  lineup.seconds = now_seconds() - t0;
  lineup.finished = utc_now();
  if (request.progress)
    request.progress(ScanProgress{done, static_cast<unsigned>(total), locks,
                                  programs, lineup.seconds});
  // A requested stop takes precedence over a failure that a worker reported as well.
  if (stopped) {
    *why = "stopped";
    return -2;
  }
  if (failure <= 0) {
    *why = failure_why;
    return failure;
  }
  return 1;
}

// Writes every frequency, heard or not. The ordered json type keeps the keys in the order they are
// set here.
std::string lineup_json(const Lineup &lineup) {
  json j;
  j["format"] = "lumatuner-lineup";
  j["version"] = 1;
  j["device"] = {{"id", hex_id(lineup.device_id)},
                 {"ip", ip_text(lineup.device_ip)},
                 {"model", lineup.model}};
  j["channel_maps"] = plan_list(lineup.channel_map);
  json freqs = json::array();
  for (const LineupFrequency &f : lineup.frequencies) {
    json chans = json::array();
    for (const LineupChannel &c : f.channels)
      chans.push_back({{"map", c.map}, {"number", c.number}});
    json progs = json::array();
    for (const LineupProgram &p : f.programs) {
      json jp;
      // A missing program number or virtual channel is written as null, which keeps it apart from
      // program 0 and from an empty text.
      jp["program"] = p.number >= 0 ? json(p.number) : json(nullptr);
      jp["virtual_channel"] =
          p.virtual_channel.empty() ? json(nullptr) : json(p.virtual_channel);
      jp["name"] = p.name;
      jp["encrypted"] = p.encrypted;
      jp["line"] = p.line;
      progs.push_back(jp);
    }
    freqs.push_back({{"frequency", f.frequency},
                     {"channels", chans},
                     {"lock", f.lock},
                     {"locked", f.locked},
                     {"unusable", f.unusable},
                     {"ss", f.ss},
                     {"snq", f.snq},
                     {"seq", f.seq},
                     {"programs", progs}});
  }
  j["frequencies"] = freqs;
  j["summary"] = {{"frequencies", lineup.frequencies.size()},
                  {"signals", lineup.signals()},
                  {"locked", lineup.locks()},
                  {"programs", lineup.program_count()}};
  // The seconds are cut, not rounded, to hundredths: 12.349 becomes 1234 and then 12.34.
  j["scan"] = {
      {"tuners", lineup.tuners},
      {"seconds",
       static_cast<double>(static_cast<long>(lineup.seconds * 100)) / 100},
      {"finished", lineup.finished}};
  return j.dump(2) + "\n";
}

std::string lineup_csv(const Lineup &lineup) {
  std::string out =
      "frequency,channels,lock,ss,snq,seq,program,virtual_channel,name,"
      "encrypted,line\n";
  for (const LineupFrequency &f : lineup.frequencies) {
    // One row per program, so a frequency without programs gives no row, even when it locked.
    for (const LineupProgram &p : f.programs) {
      out += std::to_string(f.frequency) + "," +
             csv_field(channel_names(f, " ")) + "," + csv_field(f.lock) + "," +
             std::to_string(f.ss) + "," + std::to_string(f.snq) + "," +
             std::to_string(f.seq) + "," +
             (p.number >= 0 ? std::to_string(p.number) : "") + "," +
             csv_field(p.virtual_channel) + "," + csv_field(p.name) + "," +
             (p.encrypted ? "yes" : "no") + "," + csv_field(p.line) + "\n";
    }
  }
  return out;
}

std::string lineup_text(const Lineup &lineup) {
  std::string out;
  char buf[512];
  for (const LineupFrequency &f : lineup.frequencies) {
    // Frequencies with nothing heard are left out of the list but still count in the closing
    // line's total.
    if (!heard(f)) continue;
    std::snprintf(buf, sizeof(buf),
                  "%10u Hz  %-22s %-9s ss %3u  snq %3u  seq %3u\n", f.frequency,
                  channel_names(f, ", ").c_str(), f.lock.c_str(), f.ss, f.snq,
                  f.seq);
    out += buf;
    for (const LineupProgram &p : f.programs) {
      // A program without a number is shown as the box's own line, since there are no columns to
      // fill.
      if (p.number >= 0)
        std::snprintf(buf, sizeof(buf), "      program %5d  %-6s %s\n",
                      p.number, p.virtual_channel.c_str(), p.name.c_str());
      else
        std::snprintf(buf, sizeof(buf), "      %s\n", p.line.c_str());
      out += buf;
    }
  }
  std::string tuners;
  for (uint32_t t : lineup.tuners)
    tuners += (tuners.empty() ? "" : ",") + std::to_string(t);
  std::snprintf(buf, sizeof(buf),
                "%zu frequencies scanned, %u with a signal, %u locked, %u "
                "programs (tuner%s %s, %s)\n",
                lineup.frequencies.size(), lineup.signals(), lineup.locks(),
                lineup.program_count(), lineup.tuners.size() == 1 ? "" : "s",
                tuners.c_str(), clock_text(lineup.seconds).c_str());
  out += buf;
  return out;
}

}  // namespace lt
