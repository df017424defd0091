/*
 * Makes any byte string valid UTF-8 by measuring the sequence at each position, copying valid ones
 * whole and widening each other byte from Latin-1.
 */
#include "box_text.h"

#include <cstdint>

namespace lt {

namespace {

// The length of the valid UTF-8 sequence at s[at], 0 when there is none.
size_t sequence_at(const std::string &s, size_t at) {
  const auto byte = [&](size_t i) {
    // Past the end this reads as 0, though the length test below already refuses a cut-off
    // sequence.
    return static_cast<uint8_t>(i < s.size() ? s[i] : 0);
  };
  uint8_t b0 = byte(at);
  if (b0 < 0x80) return 1;
  size_t n;
  uint32_t min, cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (at + n > s.size()) return 0;
  for (size_t i = 1; i < n; i++) {
    uint8_t b = byte(at + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  // min rejects overlong forms, such as C0 AF for 0x2F.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool is_utf8(const std::string &bytes) {
  for (size_t at = 0; at < bytes.size();) {
    size_t n = sequence_at(bytes, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string utf8_text(const std::string &bytes) {
  if (is_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (size_t at = 0; at < bytes.size();) {
    size_t n = sequence_at(bytes, at);
    if (n > 0) {
      out.append(bytes, at, n);
      at += n;
      continue;
    }
    // Only one byte is taken, so the next one may still start a valid sequence. It is at least
    // 0x80, so two output bytes always fit it: E9 becomes C3 A9.
    uint8_t b = static_cast<uint8_t>(bytes[at++]);
    out += static_cast<char>(0xC0 | b >> 6);
    out += static_cast<char>(0x80 | (b & 0x3F));
  }
  return out;
}

}  // namespace lt
