/*
 * Converts broadcast strings to UTF-8. For DVB, append_dvb_text reads the selector byte and hands
 * the rest to one converter per encoding; these drop C0 controls and share control_code for the
 * line break and emphasis codes. For ATSC, atsc_strings walks the nested string and segment
 * lengths and segment_text decodes each uncompressed segment. Code points that need encoding go
 * through append_utf8, which replaces invalid ones, and output is appended so that one text can be
 * built from several pieces.
 */
#include "text.h"

#include "text_tables.h"
#include "ts_bytes.h"

namespace lt::guide {

// Each branch puts the high bits in the lead byte and six bits in each byte after it: U+00E9
// becomes C3 A9.
void append_utf8(uint32_t cp, std::string *out) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The control codes of DVB text, as bytes 0x80..0x9F of the single-byte
// tables and as U+E080..U+E09F in UCS-2 and UTF-8: CR/LF becomes a line
// break, the rest (emphasis on and off, reserved) nothing.
bool control_code(uint32_t code, std::string *out) {
  // True means the code was consumed, even when it wrote nothing, so callers must not convert it
  // again.
  if (code < 0x80 || code > 0x9F) return false;
  if (code == 0x8A) out->push_back('\n');
  return true;
}

// The index is the column of kIso6937Composed: A is 0, a is 26, and -1 means no precomposed form
// can exist.
int letter_index(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return 26 + (c - 'a');
  return -1;
}

void from_6937(const uint8_t *p, size_t n, std::string *out) {
  for (size_t i = 0; i < n; i++) {
    uint8_t c = p[i];
    if (c < 0x20) continue;  // C0 controls carry nothing here
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      continue;
    }
    if (control_code(c, out)) continue;
    if (c >= 0xC1 && c <= 0xCF) {
      // A non-spacing accent before its letter: the precomposed letter
      // where Unicode has one, else the letter and the combining mark.
      uint16_t mark = kIso6937Upper[c - 0xA0];
      // An accent that is a hole in the table is skipped alone, and the letter after it is then
      // read as plain text.
      if (!mark) continue;
      if (i + 1 >= n) break;
      uint8_t base = p[++i];
      int k = letter_index(base);
      // Bytes C2 65 look up row 1, column 30, since e is 26 + 4.
      uint16_t composed = k >= 0 ? kIso6937Composed[c - 0xC1][k] : 0;
      if (composed) {
        append_utf8(composed, out);
      } else if (base >= 0x20 && base < 0x7F) {
        // The order turns round here: 6937 sends the accent first, but a Unicode combining mark
        // follows its letter.
        out->push_back(static_cast<char>(base));
        append_utf8(mark, out);
      }
      continue;
    }
    if (c >= 0xA0) {
      if (uint16_t cp = kIso6937Upper[c - 0xA0]) append_utf8(cp, out);
    }
  }
}

// Bytes 0x80 to 0x9F must go to control_code before the table lookup, or c - 0xA0 would be
// negative. Part 1 needs no table, its bytes being the code points. Holes write nothing.
void from_8859(int part, const uint8_t *p, size_t n, std::string *out) {
  for (size_t i = 0; i < n; i++) {
    uint8_t c = p[i];
    if (c < 0x20) continue;
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (control_code(c, out)) {
    } else if (part == 1) {
      append_utf8(c, out);
    } else if (uint16_t cp = kIso8859Upper[part][c - 0xA0]) {
      append_utf8(cp, out);
    }
  }
}

void from_ucs2(const uint8_t *p, size_t n, std::string *out) {
  // A single byte left at the end is ignored.
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint32_t cp = ts::get16(p + i);
    if (cp < 0x20) continue;
    // U+E08A becomes 0x8A here, and so a line break.
    if (cp >= 0xE080 && cp <= 0xE09F && control_code(cp - 0xE000, out))
      continue;
    append_utf8(cp, out);
  }
}

// UTF-8 as sent, checked: a byte that starts no valid sequence (an
// overlong form, a surrogate, beyond U+10FFFF) becomes U+FFFD.
void from_utf8(const uint8_t *p, size_t n, std::string *out) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 0;
    uint32_t cp = len == 1   ? c
                  : len == 2 ? c & 0x1F
                  : len == 3 ? c & 0x0F
                             : c & 0x07;
    // A sequence that would pass the end is refused before the loop reads its later bytes.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // The least code point each length may carry, which exposes overlong forms: C0 AF decodes to
    // 0x2F, below 0x80.
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok &&
        (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      append_utf8(0xFFFD, out);
      // Only one byte is skipped, so decoding picks up at the next valid lead byte. A cut-off E2
      // 82 gives two U+FFFD.
      i++;
      continue;
    }
    i += len;
    if (cp < 0x20) continue;
    if (cp >= 0xE080 && cp <= 0xE09F && control_code(cp - 0xE000, out))
      continue;
    append_utf8(cp, out);
  }
}

}  // namespace

bool append_dvb_text(const uint8_t *data, size_t size, std::string *out) {
  if (size == 0) return true;
  uint8_t first = data[0];
  if (first >= 0x20) {
    from_6937(data, size, out);
    return true;
  }
  if (first >= 0x01 && first <= 0x0B) {
    // 0x01 selects part 5 and 0x0B part 15; 0x08 would be part 12, which does not exist.
    int part = first + 4;
    if (part == 12) return false;
    from_8859(part, data + 1, size - 1, out);
    return true;
  }
  if (first == 0x10) {
    if (size < 3 || data[1] != 0x00) return false;
    int part = data[2];
    if (part < 1 || part > 15 || part == 12) return false;
    from_8859(part, data + 3, size - 3, out);
    return true;
  }
  if (first == 0x11) {
    from_ucs2(data + 1, size - 1, out);
    return true;
  }
  if (first == 0x15) {
    from_utf8(data + 1, size - 1, out);
    return true;
  }
  return false;
}

bool dvb_text(const uint8_t *data, size_t size, std::string *out) {
  out->clear();
  return append_dvb_text(data, size, out);
}

namespace {

// One segment's bytes by its mode: 0x00..0x33 pick a page of 256 code
// points (the byte is the low half); 0x3F is UTF-16. Others are not
// decoded.
bool segment_text(uint8_t mode, const uint8_t *p, size_t n, std::string *out) {
  if (mode == 0x3F) {
    for (size_t i = 0; i + 1 < n; i += 2) {
      uint32_t cp = ts::get16(p + i);
      // A high and a low surrogate join into one code point: D83D DE00 gives U+1F600. One without
      // its partner goes on to append_utf8 and becomes U+FFFD.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < n) {
        uint32_t low = ts::get16(p + i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
      }
      if (cp >= 0x20 || cp == '\n') append_utf8(cp, out);
    }
    return true;
  }
  bool page = mode <= 0x06 || (mode >= 0x09 && mode <= 0x10) ||
              (mode >= 0x20 && mode <= 0x27) || (mode >= 0x30 && mode <= 0x33);
  if (!page) return false;
  for (size_t i = 0; i < n; i++) {
    // Mode 0x04 with byte 0x10 gives U+0410.
    uint32_t cp = static_cast<uint32_t>(mode) << 8 | p[i];
    if (cp >= 0x20 || cp == '\n') append_utf8(cp, out);
  }
  return true;
}

}  // namespace

// The first byte counts the strings. Each has three language bytes and a segment count, and each
// segment has compression, mode and length bytes before its data. Every length is checked against
// what is left before at moves, so size - at cannot wrap.
bool atsc_strings(const uint8_t *data, size_t size,
                  std::vector<AtscString> *out, size_t *used) {
  size_t count = 0;
  size_t at = 0;
  if (size < 1) {
    out->clear();
    return false;
  }
  size_t strings = data[at++];
  for (size_t s = 0; s < strings; s++) {
    if (size - at < 4) return false;
    if (out->size() <= count) out->emplace_back();
    AtscString &str = (*out)[count++];
    str.language.assign(reinterpret_cast<const char *>(data + at), 3);
    // Bytes outside printable ASCII become '?', which keeps the language valid UTF-8 whatever was
    // sent.
    for (char &c : str.language)
      if (static_cast<unsigned char>(c) < 0x20 ||
          static_cast<unsigned char>(c) > 0x7E)
        c = '?';
    str.text.clear();
    str.compressed = false;
    str.undecodable = false;
    size_t segments = data[at + 3];
    at += 4;
    for (size_t g = 0; g < segments; g++) {
      if (size - at < 3) return false;
      uint8_t compression = data[at];
      uint8_t mode = data[at + 1];
      size_t bytes = data[at + 2];
      at += 3;
      if (size - at < bytes) return false;
      // A segment that cannot be decoded is only flagged. Its length is still skipped, and the
      // string's other segments keep their text.
      if (compression == 1 || compression == 2) {
        str.compressed = true;
      } else if (compression != 0 ||
                 !segment_text(mode, data + at, bytes, &str.text)) {
        str.undecodable = true;
      }
      at += bytes;
    }
  }
  // Drops strings left from an earlier, longer structure.
  out->resize(count);
  if (used) *used = at;
  return true;
}

// English with text wins, then any string with text, then the first even if empty, so its flags
// can still be seen. The pointer is into the vector and lasts only until that changes.
const AtscString *pick_string(const std::vector<AtscString> &strings) {
  for (const AtscString &s : strings)
    if (s.language == "eng" && !s.text.empty()) return &s;
  for (const AtscString &s : strings)
    if (!s.text.empty()) return &s;
  return strings.empty() ? nullptr : &strings.front();
}

}  // namespace lt::guide
