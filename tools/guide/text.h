// Broadcast text to UTF-8: DVB strings with their character-table
// selector (EN 300 468 Annex A) and ATSC multiple-string structures
// (A/65 6.10). Both write into strings the caller keeps, so that decoding
// the same text again allocates nothing.
#ifndef LUMATUNER_GUIDE_TEXT_H
#define LUMATUNER_GUIDE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lt::guide {

// Appends code point cp as UTF-8 (U+FFFD for one beyond Unicode or a
// surrogate).
void append_utf8(uint32_t cp, std::string *out);

// A DVB string: the default table (ISO/IEC 6937, its accents joined with
// the letter after them) unless the first byte selects another: 0x01..0x0B
// ISO 8859-5..15, 0x10 0x00 0x0N ISO 8859-N, 0x11 UCS-2, 0x15 UTF-8.
// Emphasis codes are dropped and 0x8A (CR/LF) becomes "\n". Replaces *out;
// false, with *out empty, for a selector this does not know or cannot
// convert (reserved, 0x12..0x14 East Asian, 0x1F, ISO 8859-12 or -0).
bool dvb_text(const uint8_t *data, size_t size, std::string *out);

// A DVB string appended to *out, for texts that continue over several
// descriptors; false as dvb_text, leaving *out as it was.
bool append_dvb_text(const uint8_t *data, size_t size, std::string *out);

struct AtscString {
  std::string language;  // ISO 639-2, three letters ("eng")
  std::string text;      // UTF-8
  // A segment was Huffman-coded (A/65 Annex C), which this does not
  // decode: its text is left out.
  bool compressed = false;
  // A segment in a mode or compression this does not know: left out.
  bool undecodable = false;
};

// A multiple-string structure of size bytes. Replaces *out, reusing its
// strings; false when its lengths run past size (*out then unspecified).
// *used, when given, is set to the bytes it took.
bool atsc_strings(const uint8_t *data, size_t size,
                  std::vector<AtscString> *out, size_t *used = nullptr);

// The string of the first language in preference order that *strings
// has, else the first; null when there is none.
const AtscString *pick_string(const std::vector<AtscString> &strings);

}  // namespace lt::guide

#endif
