/*
 * Writes a line-up as JSON and reads it back, checking types and ranges on the way in. Reading a
 * file runs in stages: the file's kind and size, the nesting depth, the parse, then a walk by
 * Reader, which copies members into a fresh Lineup that reaches the caller only when the walk
 * succeeds. A failed check leaves its message in the string Reader was given, and the first false
 * ends the walk. Writing works on ordered JSON objects, so members come out in the order they are
 * set.
 */
#include "lineup_json.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "box_text.h"
#include "plans.h"
#include "texts.h"

namespace lt {

namespace {

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

// Deeper than any line-up (five levels) by a margin; the check runs before
// the parser, whose value tree would otherwise grow as deep as the input.
constexpr int kMaxDepth = 32;

// Null stands for an empty text here; the reader allows null for "virtual_channel" and turns it
// back into an empty string.
ordered text_or_null(const std::string &s) {
  return s.empty() ? ordered(nullptr) : ordered(utf8_text(s));
}

// Builds the "ID-N" form that Reader::scan takes apart again.
std::string tuner_id(const LineupTuner &t) {
  return hex_id(t.device_id) + "-" + std::to_string(t.tuner);
}

ordered device_json(const LineupDevice &d) {
  return {{"id", hex_id(d.id)},
          {"ip", ip_text(d.ip)},
          {"model", utf8_text(d.model)}};
}

// Follows only strings and brackets, not validity. A stray closing bracket can push the depth
// below zero, but the parser stops at that same bracket, so deeper input behind it is never built.
// Exactly 32 open levels pass; the 33rd is refused.
bool nested_too_deep(const std::string &text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string and brackets
      // behind it stay uncounted.
      if (c == '\\')
        i++;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return false;
}

std::string shown(const json &v) {
  // The replace handler keeps dump from throwing on text that is not valid UTF-8.
  std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
  // 37 bytes plus three dots make 40, so a huge value cannot flood the message.
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

// Reads members with their place in the document, so that every message
// names the member it is about.
class Reader {
 public:
  explicit Reader(std::string *why) : why_(why) {}

  bool fail(const std::string &at, const std::string &problem) {
    *why_ = at + ": " + problem;
    return false;
  }

  // The member `key` of object v at `at`; null when absent (then a
  // required member fails).
  const json *member(const json &v, const std::string &at, const char *key,
                     bool required) {
    // An optional member that is present but null comes back as a pointer to the null value, not
    // as nullptr; the typed readers then refuse it unless they are called as nullable.
    auto it = v.find(key);
    if (it == v.end() || (it->is_null() && required)) {
      if (required) fail(join(at, key), "missing");
      return nullptr;
    }
    return &*it;
  }

  // As in the other typed readers, a null v stands for an absent member: it passes and leaves *out
  // at its default. member() also returns null after failing a required member, so a caller has to
  // tell the two cases apart itself.
  bool string(const json *v, const std::string &at, std::string *out,
              bool nullable = false) {
    if (!v) return true;
    if (nullable && v->is_null()) {
      out->clear();
      return true;
    }
    if (!v->is_string())
      return fail(at, std::string("expected a string") +
                          (nullable ? " or null" : "") + ", got " + shown(*v));
    *out = v->get<std::string>();
    return true;
  }

  bool boolean(const json *v, const std::string &at, bool *out) {
    if (!v) return true;
    if (!v->is_boolean())
      return fail(at, "expected true or false, got " + shown(*v));
    *out = v->get<bool>();
    return true;
  }

  // Both bounds are inclusive. A permitted null value leaves *out alone, so a caller that allows
  // null has to test for it, as program() does.
  bool integer(const json *v, const std::string &at, uint64_t low,
               uint64_t high, uint64_t *out, bool nullable = false) {
    if (!v) return true;
    if (nullable && v->is_null()) return true;
    std::string range = "an integer from " + std::to_string(low) + " to " +
                        std::to_string(high) + (nullable ? " or null" : "");
    if (!v->is_number_unsigned() && !v->is_number_integer())
      return fail(at, "expected " + range + ", got " + shown(*v));
    // is_number_integer holds for signed and unsigned values alike. The parser stores only
    // negative numbers as signed, so this catches -1 before get<uint64_t> would wrap it to a huge
    // value.
    if (v->is_number_integer() && !v->is_number_unsigned())
      return fail(at, "expected " + range + ", got " + shown(*v));
    uint64_t n = v->get<uint64_t>();
    if (n < low || n > high)
      return fail(at, "expected " + range + ", got " + shown(*v));
    *out = n;
    return true;
  }

  bool u32(const json *v, const std::string &at, uint32_t *out) {
    // Seeded with the current value, so an absent member writes the default back instead of 0.
    uint64_t n = *out;
    if (!integer(v, at, 0, 0xFFFFFFFFu, &n)) return false;
    *out = static_cast<uint32_t>(n);
    return true;
  }

  bool object(const json &v, const std::string &at) {
    return v.is_object() || fail(at, "expected an object, got " + shown(v));
  }

  bool array(const json *v, const std::string &at) {
    return !v || v->is_array() ||
           fail(at, "expected an array, got " + shown(*v));
  }

  // At the top level `at` is empty and no dot goes in front: "version", but "device.id".
  static std::string join(const std::string &at, const char *key) {
    return at.empty() ? key : at + "." + key;
  }
  static std::string index(const std::string &at, size_t i) {
    return at + "[" + std::to_string(i) + "]";
  }

  bool device(const json &v, const std::string &at, LineupDevice *d) {
    if (!object(v, at)) return false;
    std::string id, ip;
    const json *id_member = member(v, at, "id", true);
    if (!id_member || !string(id_member, join(at, "id"), &id)) return false;
    // The length is tested apart, so a shorter id is refused whatever parse_hex32 accepts.
    if (!parse_hex32(id, &d->id) || id.size() != 8)
      return fail(join(at, "id"),
                  "expected 8 hexadecimal digits, got " + shown(*id_member));
    const json *ip_member = member(v, at, "ip", false);
    if (!string(ip_member, join(at, "ip"), &ip)) return false;
    if (!ip.empty() && !parse_ip(ip, &d->ip))
      return fail(join(at, "ip"),
                  "expected an address a.b.c.d, got " + shown(*ip_member));
    return string(member(v, at, "model", false), join(at, "model"), &d->model);
  }

  bool program(const json &v, const std::string &at, LineupProgram *p) {
    if (!object(v, at)) return false;
    // Asked for as optional because null is a valid value here: it means the line had no number
    // and becomes -1. Only a wholly absent key fails as missing.
    const json *number = member(v, at, "program", false);
    if (!number) return fail(join(at, "program"), "missing");
    uint64_t n = 0;
    if (!integer(number, join(at, "program"), 0, 65535, &n, true)) return false;
    p->number = number->is_null() ? -1 : static_cast<int>(n);
    return string(member(v, at, "virtual_channel", false),
                  join(at, "virtual_channel"), &p->virtual_channel, true) &&
           string(member(v, at, "name", false), join(at, "name"), &p->name) &&
           boolean(member(v, at, "encrypted", false), join(at, "encrypted"),
                   &p->encrypted) &&
           string(member(v, at, "line", false), join(at, "line"), &p->line);
  }

  bool frequency(const json &v, const std::string &at, LineupFrequency *f) {
    if (!object(v, at)) return false;
    uint64_t hz = 0;
    if (!integer(member(v, at, "frequency", true), join(at, "frequency"), 1,
                 0xFFFFFFFFu, &hz))
      return false;
    if (!v.contains("frequency")) return false;
    f->frequency = static_cast<uint32_t>(hz);
    const json *channels = member(v, at, "channels", false);
    if (!array(channels, join(at, "channels"))) return false;
    if (channels) {
      for (size_t i = 0; i < channels->size(); i++) {
        const json &c = (*channels)[i];
        std::string here = index(join(at, "channels"), i);
        LineupChannel ch;
        uint32_t number = 0;
        if (!object(c, here) ||
            !string(member(c, here, "map", true), join(here, "map"), &ch.map) ||
            !c.contains("map") ||
            !u32(member(c, here, "number", true), join(here, "number"),
                 &number) ||
            !c.contains("number"))
          return false;
        ch.number = number;
        f->channels.push_back(ch);
      }
    }
    const json *lock = member(v, at, "lock", false);
    if (!string(lock, join(at, "lock"), &f->lock)) return false;
    // Worked out from the lock word first: "8vsb" gives locked, "(qam256)" gives unusable, "none"
    // or an empty word gives neither. Explicit "locked" and "unusable" members read below override
    // these values, so the order matters.
    f->unusable = !f->lock.empty() && f->lock[0] == '(';
    f->locked = !f->lock.empty() && f->lock != "none" && !f->unusable;
    // The presence of "lock" marks the frequency as scanned, whatever its word; even "none"
    // counts.
    f->scanned = lock != nullptr;
    if (!boolean(member(v, at, "locked", false), join(at, "locked"),
                 &f->locked) ||
        !boolean(member(v, at, "unusable", false), join(at, "unusable"),
                 &f->unusable) ||
        !u32(member(v, at, "ss", false), join(at, "ss"), &f->ss) ||
        !u32(member(v, at, "snq", false), join(at, "snq"), &f->snq) ||
        !u32(member(v, at, "seq", false), join(at, "seq"), &f->seq))
      return false;
    // Null is what lineup_json writes for device id 0, and it leaves device_id at that default.
    std::string device;
    const json *device_member = member(v, at, "device", false);
    if (!string(device_member, join(at, "device"), &device, true)) return false;
    if (!device.empty() &&
        (device.size() != 8 || !parse_hex32(device, &f->device_id)))
      return fail(join(at, "device"),
                  "expected 8 hexadecimal digits or null, got " +
                      shown(*device_member));
    // Unlike "channels", this list must be there, even when it is empty.
    const json *programs = member(v, at, "programs", true);
    if (!programs || !array(programs, join(at, "programs"))) return false;
    for (size_t i = 0; i < programs->size(); i++) {
      LineupProgram p;
      if (!program((*programs)[i], index(join(at, "programs"), i), &p))
        return false;
      f->programs.push_back(p);
    }
    return true;
  }

  // The flat list of programs that the gateway's first line-up files
  // held: each with its frequency, "virtual" for the virtual channel.
  bool legacy_programs(const json &list, Lineup *out) {
    // The map gathers programs that share a frequency and, being sorted by key, yields the
    // frequencies in ascending order. Within one frequency the programs keep their list order.
    std::map<uint32_t, std::vector<LineupProgram>> by_frequency;
    for (size_t i = 0; i < list.size(); i++) {
      const json &v = list[i];
      std::string at = index("programs", i);
      if (!object(v, at)) return false;
      uint64_t hz = 0;
      if (!integer(member(v, at, "frequency", true), join(at, "frequency"), 1,
                   0xFFFFFFFFu, &hz) ||
          !v.contains("frequency"))
        return false;
      LineupProgram p;
      // A copy, since the document is const. The old member is repeated under the new key so that
      // program() can read both forms; an existing "virtual_channel" wins.
      json copy = v;
      if (!copy.contains("virtual_channel") && copy.contains("virtual"))
        copy["virtual_channel"] = copy["virtual"];
      if (!program(copy, at, &p)) return false;
      by_frequency[static_cast<uint32_t>(hz)].push_back(p);
    }
    for (auto &[hz, programs] : by_frequency) {
      LineupFrequency f;
      f.frequency = hz;
      // No lock details are read from the flat list, so a frequency with programs is taken as
      // locked, under the word "unknown"; ss, snq and seq stay 0.
      f.scanned = f.locked = true;
      f.lock = "unknown";
      f.programs = std::move(programs);
      out->frequencies.push_back(std::move(f));
    }
    return true;
  }

  bool scan(const json &v, Lineup *out) {
    if (!object(v, "scan")) return false;
    const json *tuners = member(v, "scan", "tuners", false);
    const json *ids = member(v, "scan", "tuner_ids", false);
    if (!array(tuners, "scan.tuners") || !array(ids, "scan.tuner_ids"))
      return false;
    // The owner of each tuner until "tuner_ids" names one, which is why document() reads the
    // devices before the scan. Without any device it is 0.
    uint32_t first_box = out->devices.empty() ? 0 : out->devices[0].id;
    if (tuners) {
      for (size_t i = 0; i < tuners->size(); i++) {
        LineupTuner t{first_box, 0};
        if (!u32(&(*tuners)[i], index("scan.tuners", i), &t.tuner))
          return false;
        out->tuners.push_back(t);
      }
    }
    if (ids) {
      for (size_t i = 0; i < ids->size(); i++) {
        std::string text;
        std::string at = index("scan.tuner_ids", i);
        if (!string(&(*ids)[i], at, &text)) return false;
        uint32_t id = 0;
        size_t dash = text.find('-');
        // Takes eight hexadecimal digits, a dash at index 8 and one or two decimal digits:
        // "1234ABCD-0" has 10 characters and "1234ABCD-12" has 11. A text without a dash fails the
        // first test, as find then returns npos.
        if (dash != 8 || !parse_hex32(text.substr(0, 8), &id) ||
            text.size() < 10 || text.size() > 11 ||
            text.find_first_not_of("0123456789", 9) != std::string::npos)
          return fail(at, "expected \"ID-N\", got " + shown((*ids)[i]));
        // Ids are paired with tuners by position. Those beyond the end of the tuner list are
        // checked for form and then dropped.
        if (i < out->tuners.size()) out->tuners[i].device_id = id;
      }
    }
    const json *seconds = member(v, "scan", "seconds", false);
    if (seconds) {
      if (!seconds->is_number() || seconds->get<double>() < 0)
        return fail("scan.seconds",
                    "expected a number of seconds, got " + shown(*seconds));
      out->seconds = seconds->get<double>();
    }
    return string(member(v, "scan", "finished", false), "scan.finished",
                  &out->finished);
  }

  bool document(const json &j, Lineup *out) {
    if (!j.is_object()) return fail("line-up", "expected a JSON object");
    std::string format;
    const json *f = member(j, "", "format", true);
    if (!f || !string(f, "format", &format)) return false;
    if (format != "lumatuner-lineup")
      return fail("format", "expected \"lumatuner-lineup\", got " + shown(*f));
    const json *version = member(j, "", "version", true);
    if (!version) return false;
    // A negative or fractional version fails here; 0 and 2 get past and are refused below, each
    // with its own wording.
    if (!version->is_number_unsigned())
      return fail("version",
                  "expected a positive integer, got " + shown(*version));
    uint64_t v = version->get<uint64_t>();
    if (v != kLineupVersion)
      return fail("version", std::to_string(v) +
                                 (v > kLineupVersion ? " is newer than"
                                                     : " is not one of") +
                                 " the versions this reader knows (1)");
    const json *device = member(j, "", "device", false);
    if (device) {
      LineupDevice d;
      if (!this->device(*device, "device", &d)) return false;
      out->devices.push_back(d);
    }
    const json *devices = member(j, "", "devices", false);
    if (!array(devices, "devices")) return false;
    // An empty list also discards the single device: lineup_json writes a default "device" beside
    // an empty list when the line-up has no boxes.
    if (devices) {
      std::vector<LineupDevice> all;
      for (size_t i = 0; i < devices->size(); i++) {
        LineupDevice d;
        if (!this->device((*devices)[i], index("devices", i), &d)) return false;
        all.push_back(d);
      }
      // Written beside "device" since devices came in: the full list.
      out->devices = all;
    }
    const json *maps = member(j, "", "channel_maps", false);
    if (!array(maps, "channel_maps")) return false;
    if (maps) {
      for (size_t i = 0; i < maps->size(); i++) {
        std::string name;
        if (!string(&(*maps)[i], index("channel_maps", i), &name)) return false;
        // A zero bit means the name is unknown. Bits are joined with OR, so a repeated name
        // changes nothing.
        uint32_t bit = plan_bit(name);
        if (!bit)
          return fail(index("channel_maps", i),
                      "no channel plan is called " + shown((*maps)[i]));
        out->channel_map |= bit;
      }
    }
    const json *freqs = member(j, "", "frequencies", false);
    // Only the absence of "frequencies" selects the flat legacy list; when both are there, the
    // top-level "programs" is ignored.
    if (!freqs) {
      const json *flat = member(j, "", "programs", false);
      if (!flat) return fail("frequencies", "missing");
      if (!array(flat, "programs")) return false;
      if (!legacy_programs(*flat, out)) return false;
    } else {
      if (!array(freqs, "frequencies")) return false;
      for (size_t i = 0; i < freqs->size(); i++) {
        LineupFrequency fr;
        if (!frequency((*freqs)[i], index("frequencies", i), &fr)) return false;
        out->frequencies.push_back(std::move(fr));
      }
    }
    const json *scan = member(j, "", "scan", false);
    return !scan || this->scan(*scan, out);
  }

 private:
  std::string *why_;
};

}  // namespace

std::string lineup_json(const Lineup &lineup) {
  ordered j;
  j["format"] = "lumatuner-lineup";
  j["version"] = kLineupVersion;
  LineupDevice first =
      lineup.devices.empty() ? LineupDevice{} : lineup.devices.front();
  j["device"] = device_json(first);
  // Made as an array at once: a default value would be written as null if the list stayed empty,
  // and the reader refuses null for a list.
  ordered devices = ordered::array();
  for (const LineupDevice &d : lineup.devices)
    devices.push_back(device_json(d));
  j["devices"] = devices;
  j["channel_maps"] = plan_list(lineup.channel_map);
  ordered freqs = ordered::array();
  for (const LineupFrequency &f : lineup.frequencies) {
    ordered chans = ordered::array();
    for (const LineupChannel &c : f.channels)
      chans.push_back({{"map", c.map}, {"number", c.number}});
    ordered progs = ordered::array();
    for (const LineupProgram &p : f.programs) {
      ordered jp;
      jp["program"] = p.number >= 0 ? ordered(p.number) : ordered(nullptr);
      jp["virtual_channel"] = text_or_null(p.virtual_channel);
      jp["name"] = utf8_text(p.name);
      jp["encrypted"] = p.encrypted;
      jp["line"] = utf8_text(p.line);
      progs.push_back(jp);
    }
    freqs.push_back(
        {{"frequency", f.frequency},
         {"channels", chans},
         {"lock", utf8_text(f.lock)},
         {"locked", f.locked},
         {"unusable", f.unusable},
         {"ss", f.ss},
         {"snq", f.snq},
         {"seq", f.seq},
         {"device", f.device_id ? ordered(hex_id(f.device_id)) : ordered()},
         {"programs", progs}});
  }
  j["frequencies"] = freqs;
  // Derived totals, worked out afresh from the frequencies at each write; Reader does not look at
  // them.
  j["summary"] = {{"frequencies", lineup.frequencies.size()},
                  {"signals", lineup.signals()},
                  {"locked", lineup.locks()},
                  {"programs", lineup.program_count()}};
  ordered tuners = ordered::array(), ids = ordered::array();
  // Both lists grow in step, since Reader::scan pairs them by index.
  for (const LineupTuner &t : lineup.tuners) {
    tuners.push_back(t.tuner);
    ids.push_back(tuner_id(t));
  }
  // Seconds are cut to hundredths, not rounded: 12.349 is written as 12.34.
  j["scan"] = {
      {"tuners", tuners},
      {"tuner_ids", ids},
      {"seconds",
       static_cast<double>(static_cast<long>(lineup.seconds * 100)) / 100},
      {"finished", lineup.finished}};
  // dump in this form throws on invalid UTF-8, which is why box texts pass through utf8_text
  // before they get here.
  return j.dump(2) + "\n";
}

bool read_lineup(const std::string &text, Lineup *out, std::string *why) {
  if (nested_too_deep(text)) {
    *why = "nested deeper than a line-up is (" + std::to_string(kMaxDepth) +
           " levels)";
    return false;
  }
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw, so that
  // state has to be tested before the value is used.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    *why = "not JSON (or not UTF-8)";
    return false;
  }
  // Filled apart from *out, so a failure halfway leaves the caller's line-up untouched.
  Lineup lineup;
  if (!Reader(why).document(j, &lineup)) return false;
  *out = std::move(lineup);
  return true;
}

bool read_lineup_file(const std::string &path, Lineup *out, std::string *why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  // Tested before fopen, since opening a FIFO for reading could block until a writer came.
  if (!S_ISREG(st.st_mode)) {
    *why = path + ": not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kLineupMaxBytes) {
    *why = path + ": larger than a line-up can be (" +
           std::to_string(kLineupMaxBytes >> 20) + " MiB)";
    return false;
  }
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // The file may have grown since stat, so the limit is kept while reading too; the text goes
    // over it by at most one buffer.
    if (text.size() > kLineupMaxBytes) break;
  }
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  int err = errno;
  std::fclose(f);
  if (failed) {
    *why = path + ": " + std::strerror(err);
    return false;
  }
  if (text.size() > kLineupMaxBytes) {
    *why = path + ": larger than a line-up can be";
    return false;
  }
  if (!read_lineup(text, out, why)) {
    *why = path + ": " + *why;
    return false;
  }
  return true;
}

}  // namespace lt
