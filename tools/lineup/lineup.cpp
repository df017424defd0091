/*
 * Turns the box's lock and program texts into line-up records, counts what a line-up holds, and
 * folds a new scan into a kept line-up. The two parsers take one text each and fall back to
 * defaults rather than fail. The counts are worked out from the frequencies at each call, so there
 * is no stored total to keep in step. The merge matches frequencies by their exact value and
 * leaves both of its inputs unchanged.
 */
#include "lineup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

namespace lt {

namespace {

// The cast matters where char is signed: a byte above 0x7F would reach isspace as a negative
// value, which is undefined.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)); }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)); }

std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) a++;
  while (b > a && is_space(s[b - 1])) b--;
  return s.substr(a, b - a);
}

// "9", "9.1", "9-1": digits with at most one separator inside them.
bool is_virtual_channel(const std::string &s) {
  if (s.empty() || !is_digit(s[0])) return false;
  int seps = 0;
  for (char c : s) {
    if (c == '.' || c == '-') {
      seps++;
    } else if (!is_digit(c)) {
      return false;
    }
  }
  return seps <= 1 && s.back() != '.' && s.back() != '-';
}

// Reads the digits right after the first `key` in the text, so "ss=" in "8vsb (ss=91 snq=82)"
// gives 91; a missing key or a non-digit behind it gives 0. The digit test also stops strtoul from
// taking a sign or leading spaces.
uint32_t figure(const std::string &text, const char *key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  const char *digits = text.c_str() + at + std::strlen(key);
  if (!is_digit(*digits)) return 0;
  return static_cast<uint32_t>(std::strtoul(digits, nullptr, 10));
}

}  // namespace

bool heard(const LineupFrequency &f) {
  return f.ss >= kHeardStrength || f.locked || f.unusable;
}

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

Lineup merge_lineups(const Lineup &kept, const Lineup &scan) {
  Lineup out = scan;
  out.channel_map = kept.channel_map | scan.channel_map;
  // On a shared id the scan's entry wins; other kept boxes go behind, so the scan's first box
  // stays first.
  for (const LineupDevice &d : kept.devices) {
    bool known = false;
    for (const LineupDevice &have : out.devices) known |= have.id == d.id;
    if (!known) out.devices.push_back(d);
  }
  std::set<std::string> scanned_plans;
  for (const LineupFrequency &f : scan.frequencies)
    for (const LineupChannel &c : f.channels) scanned_plans.insert(c.map);
  for (const LineupFrequency &old : kept.frequencies) {
    auto at = std::find_if(
        out.frequencies.begin(), out.frequencies.end(),
        [&](const LineupFrequency &f) { return f.frequency == old.frequency; });
    if (at == out.frequencies.end()) {
      out.frequencies.push_back(old);
      continue;
    }
    // Starts true, so a kept frequency without channels counts as covered. When its channels
    // belong to two plans, one unscanned plan is enough to keep the old programs.
    bool old_plans_scanned = true;
    for (const LineupChannel &c : old.channels)
      old_plans_scanned &= scanned_plans.count(c.map) > 0;
    // Joined before `*at = old` below, which would overwrite the scan's channels.
    std::vector<LineupChannel> channels = old.channels;
    for (const LineupChannel &c : at->channels) {
      bool have = false;
      for (const LineupChannel &o : channels)
        have |= o.map == c.map && o.number == c.number;
      if (!have) channels.push_back(c);
    }
    if (at->programs.empty() && !old.programs.empty() && !old_plans_scanned)
      *at = old;
    at->channels = std::move(channels);
  }
  std::stable_sort(out.frequencies.begin(), out.frequencies.end(),
                   [](const LineupFrequency &a, const LineupFrequency &b) {
                     return a.frequency < b.frequency;
                   });
  return out;
}

LineupProgram parse_program_line(const std::string &line) {
  LineupProgram p;
  p.line = line;
  std::string rest = line;
  size_t colon = line.find(':');
  if (colon != std::string::npos && colon > 0) {
    std::string number = trim(line.substr(0, colon));
    // Five digits at most keep strtoul from overflowing. "70000: X" passes here but fails the
    // range test, so the number stays -1 and the whole line becomes the name.
    bool digits = !number.empty() && number.size() <= 5;
    for (char c : number) digits = digits && is_digit(c);
    if (digits) {
      unsigned long n = std::strtoul(number.c_str(), nullptr, 10);
      if (n <= 65535) {
        p.number = static_cast<int>(n);
        rest = line.substr(colon + 1);
      }
    }
  }
  rest = trim(rest);
  size_t space = 0;
  while (space < rest.size() && !is_space(rest[space])) space++;
  std::string first = rest.substr(0, space);
  if (p.number >= 0 && is_virtual_channel(first)) {
    p.virtual_channel = first;
    rest = trim(rest.substr(space));
  }
  p.name = rest;
  p.encrypted = line.find("(encrypted)") != std::string::npos;
  return p;
}

void parse_lock_text(const std::string &text, LineupFrequency *f) {
  std::string t = trim(text);
  size_t space = 0;
  while (space < t.size() && !is_space(t[space])) space++;
  // Blank text becomes "none", so the word is never empty and lock[0] below is a real character.
  f->lock = space ? t.substr(0, space) : "none";
  f->unusable = f->lock[0] == '(';
  f->locked = f->lock != "none" && !f->unusable;
  f->ss = figure(t, "ss=");
  f->snq = figure(t, "snq=");
  f->seq = figure(t, "seq=");
  f->scanned = true;
}

}  // namespace lt
