// Plot-sample replies from a box: any text up to a full reply value,
// decoded into an array of exactly the capacity offered (the first byte
// picks it, from 0 up to the handle's full room), so that a store past it
// is caught. Each sample must be what a plain reading of the words gives:
// words end at a space, the last unended one is not a sample, a word is
// read as scanf's %lx reads it and split into two signed 12-bit halves.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "fuzz_support.h"

namespace {

using fuzz::check;

// %lx of a word: white space, a sign, an optional 0x, hexadecimal digits;
// false when no digit. A value past 64 bits saturates; a minus negates.
bool read_hex(const char *s, uint32_t *out) {
  while (std::isspace(static_cast<unsigned char>(*s))) s++;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') s++;
  if (!std::isxdigit(static_cast<unsigned char>(*s))) return false;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(s[2])))
    s += 2;
  uint64_t v = 0;
  bool range = false;
  for (; std::isxdigit(static_cast<unsigned char>(*s)); s++) {
    int d = std::isdigit(static_cast<unsigned char>(*s))
                ? *s - '0'
                : std::tolower(static_cast<unsigned char>(*s)) - 'a' + 10;
    if (v >> 60) range = true;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  if (range) {
    *out = UINT32_MAX;
    return true;
  }
  if (negative) v = 0 - v;
  *out = static_cast<uint32_t>(v);
  return true;
}

int16_t half(uint32_t bits) {
  bits &= 0x0FFF;
  return static_cast<int16_t>(bits & 0x0800 ? bits | 0xF000 : bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t cap = data[0] == 0xFF ? kMaxPlotSamples : data[0] % 64;
  data++;
  size--;
  if (size > 2046) size = 2046;
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const std::vector<char> original = text;

  auto *samples = new lumatuner_plot_sample_t[cap ? cap : 1];
  size_t n = lumatuner::decode_plot_samples(text.data(), samples, cap);
  check(n <= cap);

  // The model walks the untouched text.
  const char *word = original.data();
  size_t k = 0;
  while (k < cap) {
    const char *space = std::strchr(word, ' ');
    if (!space) break;
    std::string w(word, space);
    uint32_t raw = 0;
    if (!read_hex(w.c_str(), &raw)) break;
    check(k < n && samples[k].upper == half(raw >> 12) &&
          samples[k].lower == half(raw));
    k++;
    word = space + 1;
  }
  check(k == n);
  delete[] samples;
  return 0;
}
