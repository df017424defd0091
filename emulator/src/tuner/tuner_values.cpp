/*
 * Checks and converts the text values a tuner accepts: channels, filters, targets and program
 * numbers. The parsers build on decimal(), and channels also on the plan table, which turns a map
 * name and a number into a frequency. Channel, target and program parsers write their results only
 * when the whole text is valid, so a caller's values survive a refusal.
 */
#include "tuner/tuner_values.h"

#include <cctype>
#include <cstring>

namespace lumabox {

namespace {

// The channel plans a box knows, as runs of equally spaced channels.
struct PlanRun {
  const char *map;
  uint32_t first, last;  // channel numbers, inclusive
  uint32_t base_hz;      // of the first channel
  uint32_t spacing_hz;
};

// Runs of one map do not overlap, so the order of rows does not matter. A channel off the even
// grid needs its own run: in us-irc, continuing from 23 would put channel 42 at 333012500, but it
// lies at 333025000.
const PlanRun kPlans[] = {
    {"us-bcast", 2, 4, 57000000, 6000000},
    {"us-bcast", 5, 6, 79000000, 6000000},
    {"us-bcast", 7, 13, 177000000, 6000000},
    {"us-bcast", 14, 69, 473000000, 6000000},
    {"us-cable", 1, 1, 75000000, 6000000},
    {"us-cable", 2, 4, 57000000, 6000000},
    {"us-cable", 5, 6, 79000000, 6000000},
    {"us-cable", 7, 13, 177000000, 6000000},
    {"us-cable", 14, 22, 123000000, 6000000},
    {"us-cable", 23, 94, 219000000, 6000000},
    {"us-cable", 95, 99, 93000000, 6000000},
    {"us-cable", 100, 136, 651000000, 6000000},
    {"us-hrc", 1, 1, 73753600, 6000300},
    {"us-hrc", 2, 4, 55752700, 6000300},
    {"us-hrc", 5, 6, 79753900, 6000300},
    {"us-hrc", 7, 13, 175758700, 6000300},
    {"us-hrc", 14, 22, 121756000, 6000300},
    {"us-hrc", 23, 94, 217760800, 6000300},
    {"us-hrc", 95, 99, 91754500, 6000300},
    {"us-hrc", 100, 136, 649782400, 6000300},
    {"us-irc", 1, 1, 75012500, 6000000},
    {"us-irc", 2, 4, 57012500, 6000000},
    {"us-irc", 5, 6, 81012500, 6000000},
    {"us-irc", 7, 13, 177012500, 6000000},
    {"us-irc", 14, 22, 123012500, 6000000},
    {"us-irc", 23, 41, 219012500, 6000000},
    {"us-irc", 42, 42, 333025000, 6000000},
    {"us-irc", 43, 94, 339012500, 6000000},
    {"us-irc", 95, 97, 93012500, 6000000},
    {"us-irc", 98, 99, 111025000, 6000000},
    {"us-irc", 100, 136, 651012500, 6000000},
    {"uk-bcast", 21, 68, 474000000, 8000000},
    {"nz-bcast", 25, 62, 506000000, 8000000},
};

// Has to name every map used in kPlans, since parse_channel() tests a name here before it looks
// for a frequency.
const char *const kMapNames[] = {"us-bcast", "us-cable", "us-hrc",
                                 "us-irc",   "uk-bcast", "nz-bcast"};

bool all_digits(const std::string &s, size_t from) {
  // An empty rest is not a number, which refuses texts such as "auto:" and "us-cable:".
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); i++)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Decimal digits from s[from] to the end, at most max; false otherwise.
bool decimal(const std::string &s, size_t from, uint64_t max, uint64_t *out) {
  // Ten digits are enough for any 32-bit value and cannot overflow the 64-bit sum, so the limit
  // can be tested afterwards. Leading zeros count as digits.
  if (!all_digits(s, from) || s.size() - from > 10) return false;
  uint64_t v = 0;
  for (size_t i = from; i < s.size(); i++) v = v * 10 + (s[i] - '0');
  if (v > max) return false;
  *out = v;
  return true;
}

// "0xHHHH": exactly four hexadecimal digits.
bool filter_pid(const std::string &s, size_t at, uint32_t *pid) {
  // at may equal the size but not pass it, or compare() throws; valid_filter() keeps to that.
  if (s.compare(at, 2, "0x") != 0 || at + 6 > s.size()) return false;
  uint32_t v = 0;
  for (size_t i = at + 2; i < at + 6; i++) {
    char c = s[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = v * 16 +
        static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : std::tolower(c) - 'a' + 10);
  }
  *pid = v;
  // A PID has 13 bits, so 0x1FFF is the highest.
  return v <= 0x1FFF;
}

}  // namespace

bool is_channel_map_name(const std::string &name) {
  for (const char *m : kMapNames)
    if (name == m) return true;
  return false;
}

// Counts up from the start of the run: us-bcast 20 is 473000000 + 6 * 6000000 = 509000000. 0 means
// the map has no such channel.
uint32_t channel_map_frequency(const std::string &map, uint32_t n) {
  for (const PlanRun &r : kPlans)
    if (map == r.map && n >= r.first && n <= r.last)
      return r.base_hz + (n - r.first) * r.spacing_hz;
  return 0;
}

bool parse_channel(const std::string &text, const std::string &current_map,
                   uint32_t *hz, std::string *error) {
  if (text == "none") {
    *hz = 0;
    return true;
  }
  uint64_t v = 0;
  // Tested before the general colon form, where "auto" would be refused as an unknown map.
  if (text.compare(0, 5, "auto:") == 0) {
    if (!decimal(text, 5, UINT32_MAX, &v)) {
      *error = "ERROR: invalid channel";
      return false;
    }
    if (v < kTunerMinHz || v > kTunerMaxHz) {
      *error = "ERROR: frequency out of range";
      return false;
    }
    *hz = static_cast<uint32_t>(v);
    return true;
  }
  // "us-cable:23" names its own map and gives 219000000; a bare "23" is looked up in the current
  // map.
  size_t colon = text.find(':');
  std::string map =
      colon == std::string::npos ? current_map : text.substr(0, colon);
  size_t digits = colon == std::string::npos ? 0 : colon + 1;
  if (!is_channel_map_name(map) || !decimal(text, digits, 255, &v)) {
    *error = "ERROR: invalid channel";
    return false;
  }
  uint32_t f = channel_map_frequency(map, static_cast<uint32_t>(v));
  if (f == 0) {
    *error = "ERROR: invalid channel";
    return false;
  }
  *hz = f;
  return true;
}

// Walks item by item, at standing on the start of one. "0x0000-0x0FFF 0x1FFB" moves it to 6, past
// the range to 13, over the space to 14 and to the end at 20. A range may not run backwards.
bool valid_filter(const std::string &text) {
  size_t at = 0;
  while (at < text.size()) {
    uint32_t first = 0, last = 0;
    if (!filter_pid(text, at, &first)) return false;
    at += 6;
    last = first;
    if (at < text.size() && text[at] == '-') {
      if (!filter_pid(text, at + 1, &last) || last < first) return false;
      at += 7;
    }
    if (at == text.size()) return true;
    // One space, and another item after it.
    if (text[at] != ' ' || at + 1 == text.size()) return false;
    at++;
  }
  // Reached only by an empty text, which is valid.
  return true;
}

bool parse_target(const std::string &text, uint32_t *ip, uint16_t *port) {
  if (text == "none") {
    *ip = 0;
    *port = 0;
    return true;
  }
  uint32_t parts[5];
  size_t at = 0;
  for (int i = 0; i < 5; i++) {
    // Three dots, then the colon; the last part has no separator and takes the rest of the text,
    // so anything after the port makes it fail.
    char sep = i < 3 ? '.' : i == 3 ? ':' : '\0';
    size_t end = sep ? text.find(sep, at) : text.size();
    // Refuses a missing separator, an empty part and more than five characters, the length of
    // 65535.
    if (end == std::string::npos || end == at || end - at > 5) return false;
    uint64_t v = 0;
    if (!decimal(text.substr(at, end - at), 0, i < 4 ? 255 : 65535, &v))
      return false;
    parts[i] = static_cast<uint32_t>(v);
    at = end + 1;
  }
  // Port 0 is what "none" gives, so it cannot be part of a real target. In ip the first number
  // takes the highest byte.
  if (parts[4] == 0) return false;
  *ip = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
  *port = static_cast<uint16_t>(parts[4]);
  return true;
}

// Checks the form and the 16-bit range only; whether the program exists is for the caller to find
// out.
bool parse_program_number(const std::string &text, uint16_t *number) {
  uint64_t v = 0;
  if (!decimal(text, 0, 65535, &v)) return false;
  *number = static_cast<uint16_t>(v);
  return true;
}

}  // namespace lumabox
