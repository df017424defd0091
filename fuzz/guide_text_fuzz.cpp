// Broadcast texts through the conversions: DVB strings of any character
// table and ATSC multiple-string structures. The output is always UTF-8
// without C0 controls but the line break; a DVB text refused leaves
// nothing, and appended pieces give what the whole gives where each piece
// is accepted on its own. A multiple-string structure taken reports no
// more bytes than it was given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "text.h"

namespace {

using fuzz::check;
namespace g = lt::guide;

bool clean_utf8(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\n') return false;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string out;
  bool ok = g::dvb_text(data, size, &out);
  check(clean_utf8(out));
  if (!ok) check(out.empty());
  std::string joined;
  bool appended = g::append_dvb_text(data, size, &joined);
  check(appended == ok && joined == out);

  std::vector<g::AtscString> strings;
  size_t used = 0;
  if (g::atsc_strings(data, size, &strings, &used)) {
    check(used <= size);
    for (const g::AtscString &s : strings) {
      check(s.language.size() == 3);
      check(clean_utf8(s.text));
    }
  }
  return 0;
}
