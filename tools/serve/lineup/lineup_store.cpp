/*
 * Holds one line-up in memory with the two forms derived from it, the offered programs and the
 * JSON document, and saves it when there is a path. Loading, replacing and merging end in
 * set_locked, so the three change together under the mutex, and readers get copies taken under it.
 * File work happens outside the mutex, so a slow disk does not hold up readers.
 */
#include "lineup/lineup_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lineup_json.h"
#include "texts.h"

namespace lumaserve {

LineupStore::LineupStore(std::string path) : path_(std::move(path)) {
  set_locked(lt::Lineup());
}

void LineupStore::set_locked(lt::Lineup lineup) {
  // Both derived forms are made before the move, which leaves `lineup` without its contents.
  offers_ = lt::offered_programs(lineup);
  document_ = lt::lineup_json(lineup);
  lineup_ = std::move(lineup);
}

bool LineupStore::load(std::string *error) {
  if (path_.empty()) return true;
  struct stat st;
  if (stat(path_.c_str(), &st) != 0 && errno == ENOENT) return true;
  // Read into a local, so a failed read leaves the kept line-up as it was.
  lt::Lineup lineup;
  if (!lt::read_lineup_file(path_, &lineup, error)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  set_locked(std::move(lineup));
  return true;
}

bool LineupStore::replace(const lt::Lineup &lineup, std::string *error) {
  std::string text = lt::lineup_json(lineup);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Memory changes before the file: on a failed write the caller gets false, yet the new line-up
    // is already the one served.
    set_locked(lineup);
  }
  if (path_.empty()) return true;
  // Written beside the file, then renamed over it: a reader never sees
  // half a line-up.
  std::string tmp = path_ + ".tmp";
  FILE *out = std::fopen(tmp.c_str(), "w");
  if (!out) {
    *error = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // fclose stands first so that the file is closed even after a short write; it also flushes, so a
  // full disk may show only here.
  written = std::fclose(out) == 0 && written;
  if (!written) {
    *error = "cannot write " + tmp + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    *error = "cannot replace " + path_ + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool LineupStore::merge(const lt::Lineup &scan, std::string *error) {
  lt::Lineup merged;
  {
    // The lock ends with this block because replace takes the same mutex, which is not recursive.
    std::lock_guard<std::mutex> lock(mu_);
    merged = lt::merge_lineups(lineup_, scan);
  }
  return replace(merged, error);
}

lt::Lineup LineupStore::lineup() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lineup_;
}

std::string LineupStore::document() const {
  std::lock_guard<std::mutex> lock(mu_);
  return document_;
}

std::vector<Program> LineupStore::programs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return offers_.programs;
}

size_t LineupStore::program_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return offers_.programs.size();
}

nlohmann::json LineupStore::programs_json(const std::string &base) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Program> ordered = offers_.programs;
  lt::channel_order(&ordered);
  nlohmann::json list = nlohmann::json::array();
  for (const Program &p : ordered)
    list.push_back(
        {{"key", p.key},
         {"path", "/stream/" + p.key},
         {"url", base + "/stream/" + p.key},
         {"virtual_channel",
          p.vchannel.empty() ? nlohmann::json() : nlohmann::json(p.vchannel)},
         {"name", p.name},
         {"frequency", p.frequency},
         {"program", p.number},
         {"device", p.device_id ? nlohmann::json(lt::hex_id(p.device_id))
                                : nlohmann::json()}});
  return {
      {"programs", list},
      {"hidden",
       {{"encrypted", offers_.encrypted}, {"unnumbered", offers_.unnumbered}}}};
}

bool LineupStore::find(const std::string &key, Program *out) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Program &p : offers_.programs)
    if (p.key == key) {
      *out = p;
      return true;
    }
  // A second pass, so that an exact key wins over a frequency form. A program keyed "9.1" is still
  // found by "189000000-1" when those are its frequency and number.
  for (const Program &p : offers_.programs)
    if (lt::frequency_key(p.frequency, p.number) == key) {
      *out = p;
      return true;
    }
  return false;
}

}  // namespace lumaserve
