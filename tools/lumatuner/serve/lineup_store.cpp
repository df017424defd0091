/*
 * Holds the line-up twice: as the JSON document it came in and as the list of playable programs
 * drawn from it. load() and replace() both go through parse(), which fills a list of their own,
 * and only when that succeeds do they swap document and list in under one lock. The two therefore
 * stay in step, and a bad file or scan result leaves the old line-up in place. Readers get copies,
 * so nothing they hold changes under them.
 */
#include "lineup_store.h"

#include <cstdio>
#include <fstream>

namespace lumaserve {

// A virtual channel of "0" counts as none. Program 3 on 533000000 Hz without one gets the key
// "533000000-3".
std::string program_key(const Program &p) {
  if (!p.vchannel.empty() && p.vchannel != "0") return p.vchannel;
  return std::to_string(p.frequency) + "-" + std::to_string(p.number);
}

LineupStore::LineupStore(std::string path) : path_(std::move(path)) {
  // An empty but well-formed document, so json() gives a valid line-up even before a file is
  // loaded or a scan is done.
  json_ = {{"format", "lumatuner-lineup"},
           {"version", 1},
           {"device", {{"id", ""}, {"ip", ""}, {"model", ""}}},
           {"channel_maps", nlohmann::json::array()},
           {"frequencies", nlohmann::json::array()}};
}

namespace {

// One program entry: its number, virtual channel and name under the names
// `lumatuner scan` writes.
void add_program(uint32_t frequency, const nlohmann::json &e,
                 std::vector<Program> *out) {
  if (!e.is_object()) return;
  Program p;
  p.frequency = frequency;
  if (e.contains("program") && e["program"].is_number_unsigned())
    p.number = e["program"].get<uint16_t>();
  // Both spellings are accepted; if an entry has both as strings, "virtual" wins because it is
  // read last.
  for (const char *k : {"virtual_channel", "virtual"})
    if (e.contains(k) && e[k].is_string()) p.vchannel = e[k].get<std::string>();
  if (e.contains("name") && e["name"].is_string())
    p.name = e["name"].get<std::string>();
  // Entries skipped here or below for want of a number are missing from the program list only; the
  // JSON document keeps them.
  if (e.value("encrypted", false)) return;  // nothing a player could show
  p.entry = e;
  // A program line without a number cannot be asked of the box.
  if (p.number != 0) out->push_back(p);
}

bool frequency_of(const nlohmann::json &e, uint32_t *out) {
  if (!e.is_object() || !e.contains("frequency") ||
      !e["frequency"].is_number_unsigned())
    return false;
  *out = e["frequency"].get<uint32_t>();
  return true;
}

}  // namespace

bool LineupStore::parse(const nlohmann::json &j, std::vector<Program> *out,
                        std::string *error) {
  if (!j.is_object() || j.value("format", "") != "lumatuner-lineup") {
    *error = "not a lumatuner-lineup file";
    return false;
  }
  if (!j.contains("version") || !j["version"].is_number_integer() ||
      j["version"].get<int>() != 1) {
    *error = "unsupported line-up version";
    return false;
  }
  // From here on a failure can leave *out partly filled, which is why callers pass a local list.
  out->clear();
  uint32_t frequency = 0;
  // An array of frequencies takes precedence over a flat program list. It may be empty: that is a
  // valid line-up with no programs.
  if (j.contains("frequencies") && j["frequencies"].is_array()) {
    // Each frequency with the programs found on it.
    for (const auto &f : j["frequencies"]) {
      if (!frequency_of(f, &frequency)) {
        *error = "frequency entry without a frequency";
        return false;
      }
      if (f.contains("programs") && f["programs"].is_array())
        for (const auto &e : f["programs"]) add_program(frequency, e, out);
    }
    return true;
  }
  if (j.contains("programs") && j["programs"].is_array()) {
    // A flat list of programs, each with its frequency.
    for (const auto &e : j["programs"]) {
      if (!frequency_of(e, &frequency)) {
        *error = "program without a frequency";
        return false;
      }
      add_program(frequency, e, out);
    }
    return true;
  }
  *error = "line-up without frequencies";
  return false;
}

bool LineupStore::load(std::string *error) {
  if (path_.empty()) return true;
  std::ifstream in(path_);
  if (!in) return true;  // no file yet: a scan will write it
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) {
    *error = path_ + ": not JSON";
    return false;
  }
  std::vector<Program> programs;
  if (!parse(j, &programs, error)) {
    *error = path_ + ": " + *error;
    return false;
  }
  // The file is read and checked before the lock is taken, so readers wait only for the swap.
  std::lock_guard<std::mutex> lock(mu_);
  json_ = j;
  programs_ = std::move(programs);
  return true;
}

bool LineupStore::replace(const nlohmann::json &lineup, std::string *error) {
  std::vector<Program> programs;
  if (!parse(lineup, &programs, error)) return false;
  {
    // The new line-up is served from here on, even when saving it below fails and false is
    // returned.
    std::lock_guard<std::mutex> lock(mu_);
    json_ = lineup;
    programs_ = std::move(programs);
  }
  if (path_.empty()) return true;
  // Written beside the file, then renamed over it: a reader never sees
  // half a line-up.
  std::string tmp = path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << lineup.dump(2) << "\n";
    if (!out) {
      *error = "cannot write " + tmp;
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    *error = "cannot replace " + path_;
    return false;
  }
  return true;
}

nlohmann::json LineupStore::json() const {
  std::lock_guard<std::mutex> lock(mu_);
  return json_;
}

std::vector<Program> LineupStore::programs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return programs_;
}

// Takes the frequency-number form even for a program that has a virtual channel. If two programs
// share a virtual channel, that key gives the first one listed, and the other can still be reached
// by its frequency and number.
bool LineupStore::find(const std::string &key, Program *out) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Program &p : programs_)
    if (program_key(p) == key ||
        std::to_string(p.frequency) + "-" + std::to_string(p.number) == key) {
      *out = p;
      return true;
    }
  return false;
}

}  // namespace lumaserve
