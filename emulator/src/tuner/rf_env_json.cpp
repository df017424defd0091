// The RF environment as JSON, for lumatuner-box --rf FILE:
//
//   {
//     "noise_ss": 8,
//     "channels": [
//       { "frequency": 491000000, "modulation": "8vsb", "ss": 91, "snq": 82,
//         "bps": 0, "lock_ms": 600, "seq_ms": 1500, "streaminfo_ms": 2000,
//         "locks": true, "unusable": false, "streaminfo_flaps": false,
//         "streaminfo_unterminated": false,
//         "programs": [ { "number": 3, "vchannel": "3.1", "name": "KBOX-HD",
//                         "pmt_pid": 0, "video_pid": 0, "audio_pid": 0,
//                         "schedule": [ { "start": "18:00", "minutes": 30,
//                                         "title": "News at Six",
//                                         "description": "", "genre": "news",
//                                         "rating": "TV-G" } ] } ] }
//     ]
//   }
//
// Only "frequency" is required; missing keys take RfChannel's defaults.
// Unknown keys are refused, so that a misspelt one is not silently lost.
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumabox/rf_env.h"

namespace lumabox {

namespace {

using nlohmann::json;

// Thrown by the readers below at any depth and caught in from_json(), so none of them has to pass
// an error back. The text in why already names the place in the document.
struct Bad {
  std::string why;
};

// Each reader calls this before it looks up a key, so the lookups that follow can count on having
// an object.
void check_keys(const json &obj, const std::set<std::string> &known,
                const std::string &where) {
  if (!obj.is_object()) throw Bad{where + ": not an object"};
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!known.count(it.key()))
      throw Bad{where + ": unknown key \"" + it.key() + "\""};
}

// A missing key gives fallback, which is not held against max. A key that is present must fit:
// null, a negative number or a fraction is refused, not replaced by the fallback.
uint32_t number(const json &obj, const char *key, uint32_t fallback,
                uint32_t max, const std::string &where) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  // Compared at 64 bits before the narrowing below: 4294967297 cut to 32 bits would pass as 1.
  if (!it->is_number_unsigned() || it->get<uint64_t>() > max)
    throw Bad{where + ": \"" + key + "\" must be a whole number up to " +
              std::to_string(max)};
  return static_cast<uint32_t>(it->get<uint64_t>());
}

// Only JSON true and false are taken; 0, 1 and "true" in quotes are errors.
bool flag(const json &obj, const char *key, bool fallback,
          const std::string &where) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_boolean())
    throw Bad{where + ": \"" + key + "\" must be true or false"};
  return it->get<bool>();
}

std::string text(const json &obj, const char *key, const std::string &fallback,
                 const std::string &where) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_string()) throw Bad{where + ": \"" + key + "\" must be a string"};
  return it->get<std::string>();
}

// Zero, also the result for a missing key, leaves the PID to be derived from the program. The
// derived values, and clashes between programs, are tested later by check(), once the whole
// document is read.
uint16_t pid(const json &obj, const char *key, const std::string &where) {
  uint32_t v = number(obj, key, 0, 0x1FFE, where);
  if (v != 0 && v < 0x0010)
    throw Bad{where + ": \"" + key + "\" must be 0 (derived) or 0x10..0x1ffe"};
  return static_cast<uint16_t>(v);
}

// A show of a daily schedule: "start" is "HH:MM" in UTC, "minutes" its
// length (1 to 1440); "title" is required.
RfShow read_show(const json &obj, const std::string &where) {
  check_keys(obj,
             {"start", "minutes", "title", "description", "genre", "rating"},
             where);
  RfShow show;
  std::string start = text(obj, "start", "", where);
  unsigned h = 0, m = 0;
  char end = 0;
  // The %c is there to catch trailing text: "18:00" converts two items, "18:00x" three and "18"
  // one, so just the first passes. A missing "start" arrives as an empty string, converts nothing
  // and is refused here, which makes the key required.
  if (std::sscanf(start.c_str(), "%2u:%2u%c", &h, &m, &end) != 2 || h > 23 ||
      m > 59)
    throw Bad{where + ": \"start\" must be \"HH:MM\" (UTC)"};
  // Seconds since midnight UTC: "18:30" becomes 66600.
  show.start = h * 3600 + m * 60;
  uint32_t minutes = number(obj, "minutes", 30, 1440, where);
  // number() has an upper bound only, so zero needs a test of its own.
  if (minutes == 0) throw Bad{where + ": \"minutes\" must not be 0"};
  show.duration = minutes * 60;
  show.title = text(obj, "title", "", where);
  if (show.title.empty()) throw Bad{where + ": \"title\" is required"};
  show.description = text(obj, "description", "", where);
  show.genre = text(obj, "genre", "", where);
  show.rating = text(obj, "rating", "", where);
  return show;
}

RfProgram read_program(const json &obj, const std::string &where) {
  check_keys(obj,
             {"number", "vchannel", "name", "pmt_pid", "video_pid",
              "audio_pid", "schedule"},
             where);
  RfProgram p;
  // Tested before number() is called, whose fallback of 0 would report a missing key as a zero.
  if (!obj.contains("number")) throw Bad{where + ": \"number\" is required"};
  p.number = static_cast<uint16_t>(number(obj, "number", 0, 0xFFFF, where));
  if (p.number == 0) throw Bad{where + ": \"number\" must not be 0"};
  p.vchannel = text(obj, "vchannel", "", where);
  p.name = text(obj, "name", "", where);
  p.pmt_pid = pid(obj, "pmt_pid", where);
  p.video_pid = pid(obj, "video_pid", where);
  p.audio_pid = pid(obj, "audio_pid", where);
  auto schedule = obj.find("schedule");
  if (schedule != obj.end()) {
    if (!schedule->is_array())
      throw Bad{where + ": \"schedule\" must be a list"};
    // The place grows with the depth, as in "channel 0 program 2 show 5"; all of these positions
    // count from 0.
    for (size_t i = 0; i < schedule->size(); i++)
      p.schedule.push_back(
          read_show((*schedule)[i], where + " show " + std::to_string(i)));
  }
  return p;
}

RfChannel read_channel(const json &obj, const std::string &where) {
  check_keys(obj,
             {"frequency", "modulation", "ss", "snq", "bps", "lock_ms",
              "seq_ms", "streaminfo_ms", "locks", "unusable",
              "streaminfo_flaps", "streaminfo_unterminated", "programs"},
             where);
  if (!obj.contains("frequency"))
    throw Bad{where + ": \"frequency\" is required"};
  // Supplies the fallbacks for the fields whose default is not written out below, so a change to
  // RfChannel's initial values carries over to files that omit those keys.
  RfChannel defaults;
  uint32_t freq = number(obj, "frequency", 0, UINT32_MAX, where);
  if (freq == 0) throw Bad{where + ": \"frequency\" must not be 0"};
  std::string mod = text(obj, "modulation", defaults.modulation, where);
  // Any single word passes, even one that bit_rate() does not know; such a channel gets the 8vsb
  // rate unless "bps" is set.
  if (mod.empty() || mod.find_first_of(" \t\n()") != std::string::npos)
    throw Bad{where + ": \"modulation\" must be one word"};
  RfChannel c;
  c.frequency = freq;
  c.modulation = mod;
  c.ss = number(obj, "ss", defaults.ss, 100, where);
  c.snq = number(obj, "snq", defaults.snq, 100, where);
  c.bps = number(obj, "bps", 0, UINT32_MAX, where);
  c.lock_ms = number(obj, "lock_ms", 0, 60000, where);
  c.seq_ms = number(obj, "seq_ms", 0, 60000, where);
  c.streaminfo_ms = number(obj, "streaminfo_ms", 0, 60000, where);
  c.locks = flag(obj, "locks", defaults.locks, where);
  c.unusable = flag(obj, "unusable", defaults.unusable, where);
  c.streaminfo_flaps = flag(obj, "streaminfo_flaps", false, where);
  c.streaminfo_unterminated =
      flag(obj, "streaminfo_unterminated", false, where);
  auto programs = obj.find("programs");
  // A carrier without programs is valid.
  if (programs == obj.end()) return c;
  if (!programs->is_array()) throw Bad{where + ": \"programs\" must be a list"};
  for (size_t i = 0; i < programs->size(); i++)
    c.programs.push_back(
        read_program((*programs)[i], where + " program " + std::to_string(i)));
  return c;
}

// The channels of a file in frequency order, sorted once: adding each
// where it belongs, and looking for one given twice, would take time in
// the square of their number. The one given twice names the later of the
// first such pair in the file.
std::vector<RfChannel> sorted_channels(const json &list) {
  // Each channel travels with its position in the file, which the sort would otherwise lose and
  // the error message needs.
  std::vector<std::pair<RfChannel, size_t>> read;
  read.reserve(list.size());
  for (size_t i = 0; i < list.size(); i++)
    read.emplace_back(read_channel(list[i], "channel " + std::to_string(i)), i);
  // Stability matters: channels of equal frequency stay in file order, so of two equal neighbours
  // the second is the later one in the file.
  std::stable_sort(read.begin(), read.end(), [](const auto &a, const auto &b) {
    return a.first.frequency < b.first.frequency;
  });
  size_t twice = read.size();
  // Until a pair is found, twice equals read.size(). With frequencies 500, 400, 500, 400 in the
  // file, the sorted positions are 1, 3, 0, 2: the 400 pair marks channel 3 first, then the 500
  // pair replaces it with channel 2, whose repeat comes earlier in the file.
  for (size_t i = 1; i < read.size(); i++)
    if (read[i].first.frequency == read[i - 1].first.frequency &&
        (twice == read.size() || read[i].second < read[twice].second))
      twice = i;
  if (twice < read.size())
    throw Bad{"channel " + std::to_string(read[twice].second) +
              ": frequency " + std::to_string(read[twice].first.frequency) +
              " given twice"};
  std::vector<RfChannel> channels;
  channels.reserve(read.size());
  for (auto &r : read) channels.push_back(std::move(r.first));
  return channels;
}

}  // namespace

// Everything is built in a local environment and moved into this one only after check() has
// passed, so a failure leaves the current contents as they were. The error pointer may be null.
bool RfEnvironment::from_json(const std::string &input, std::string *error) {
  try {
    json doc = json::parse(input);
    check_keys(doc, {"noise_ss", "channels"}, "top level");
    RfEnvironment rf;
    rf.noise_ss = number(doc, "noise_ss", rf.noise_ss, 24, "top level");
    auto channels = doc.find("channels");
    if (channels != doc.end()) {
      if (!channels->is_array()) throw Bad{"\"channels\" must be a list"};
      // Bypasses add_channel(), so the list must arrive sorted and free of duplicates, or find()
      // would search it wrongly.
      rf.channels_ = sorted_channels(*channels);
    }
    std::string why;
    // Rules that span several programs, such as shared PIDs or the length of the program list, are
    // left to check(). Its messages name a channel by frequency, not by position.
    if (!rf.check(&why)) throw Bad{why};
    *this = std::move(rf);
    return true;
  } catch (const Bad &b) {
    // Bad does not derive from std::exception, so it needs this handler; the next one takes the
    // JSON library's own errors, such as a syntax error thrown by parse().
    if (error) *error = b.why;
  } catch (const std::exception &e) {
    if (error) *error = e.what();
  }
  return false;
}

bool RfEnvironment::load_file(const std::string &path, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  // An empty file also ends here, since an empty text is not valid JSON.
  if (!from_json(all.str(), error)) {
    // from_json() has set the text on every path that returns false, so the path can be put in
    // front of it.
    if (error) *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Writes the keys that from_json() accepts, so the result can be loaded again. Names and titles
// must be valid UTF-8, or dump() throws.
std::string RfEnvironment::to_json() const {
  // Keys in the order a reader expects them.
  using ojson = nlohmann::ordered_json;
  ojson doc;
  doc["noise_ss"] = noise_ss;
  doc["channels"] = ojson::array();
  for (const RfChannel &c : channels_) {
    ojson ch = {{"frequency", c.frequency},
                {"modulation", c.modulation},
                {"ss", c.ss},
                {"snq", c.snq},
                {"bps", c.bps},
                {"lock_ms", c.lock_ms},
                {"seq_ms", c.seq_ms},
                {"streaminfo_ms", c.streaminfo_ms},
                {"locks", c.locks},
                {"unusable", c.unusable},
                {"streaminfo_flaps", c.streaminfo_flaps},
                {"streaminfo_unterminated", c.streaminfo_unterminated},
                {"programs", ojson::array()}};
    for (const RfProgram &p : c.programs) {
      ojson prog = {
          {"number", p.number}, {"vchannel", p.vchannel}, {"name", p.name}};
      // PIDs of zero are left out, not written as their derived values, so they are still derived
      // after a reload.
      if (p.pmt_pid) prog["pmt_pid"] = p.pmt_pid;
      if (p.video_pid) prog["video_pid"] = p.video_pid;
      if (p.audio_pid) prog["audio_pid"] = p.audio_pid;
      for (const RfShow &show : p.schedule) {
        char start[8];
        // The remainders keep the hour below 24 and the minute below 60, so the text is always
        // five characters and fits the buffer. A start of 66600 gives "18:30"; odd seconds are
        // dropped.
        std::snprintf(start, sizeof start, "%02u:%02u",
                      show.start / 3600 % 24, show.start / 60 % 60);
        // The first push_back turns the absent entry into a list. A program without shows
        // therefore has no "schedule" key, which read_program() takes as an empty schedule.
        prog["schedule"].push_back({{"start", start},
                                    {"minutes", show.duration / 60},
                                    {"title", show.title},
                                    {"description", show.description},
                                    {"genre", show.genre},
                                    {"rating", show.rating}});
      }
      ch["programs"].push_back(prog);
    }
    doc["channels"].push_back(ch);
  }
  return doc.dump(2) + "\n";
}

}  // namespace lumabox
