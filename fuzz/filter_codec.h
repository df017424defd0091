// The filter text as the fuzz targets read it, independently of the
// library and the emulator: items "0xHHHH" or "0xHHHH-0xHHHH" (four
// hexadecimal digits of either case, at most 0x1fff, first <= last),
// separated by single spaces, none before or after; the empty text passes
// nothing.
#ifndef LUMATUNER_FUZZ_FILTER_CODEC_H
#define LUMATUNER_FUZZ_FILTER_CODEC_H

#include <bitset>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace filter_codec {

using Pids = std::bitset<8192>;
using Ranges = std::vector<std::pair<unsigned, unsigned>>;

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool read_pid(const std::string &s, size_t *at, unsigned *pid) {
  if (s.size() - *at < 6 || s[*at] != '0' || s[*at + 1] != 'x') return false;
  unsigned v = 0;
  for (size_t i = *at + 2; i < *at + 6; i++) {
    int d = hex_digit(s[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  if (v > 0x1FFF) return false;
  *pid = v;
  *at += 6;
  return true;
}

// The items of text in order; false when it is not a filter text.
inline bool parse(const std::string &s, Ranges *out) {
  out->clear();
  size_t at = 0;
  if (s.empty()) return true;
  for (;;) {
    unsigned first = 0, last = 0;
    if (!read_pid(s, &at, &first)) return false;
    last = first;
    if (at < s.size() && s[at] == '-') {
      at++;
      if (!read_pid(s, &at, &last) || last < first) return false;
    }
    out->push_back({first, last});
    if (at == s.size()) return true;
    if (s[at] != ' ') return false;
    at++;
  }
}

inline Pids pids(const Ranges &r) {
  Pids p;
  for (const auto &[first, last] : r)
    for (unsigned pid = first; pid <= last; pid++) p.set(pid);
  return p;
}

}  // namespace filter_codec

#endif
