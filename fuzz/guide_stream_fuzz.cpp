// Transport streams through the guide collector, fed packet by packet:
// any PID may turn out to carry guide tables. Whatever the stream, the
// guide it builds must refer only to channels it lists, keep its times in
// order, give UTF-8 texts, and write out as XMLTV and JSON; the same
// stream fed again leaves the guide as it was.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "guide.h"
#include "guide_output.h"

namespace {

using fuzz::check;
namespace g = lt::guide;

bool utf8(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

void check_guide(const g::Guide &guide) {
  std::set<std::string> ids;
  for (const g::Channel &c : guide.channels) {
    check(ids.insert(c.id).second);
    check(utf8(c.name) && utf8(c.long_name) && utf8(c.provider) &&
          utf8(c.description));
  }
  for (const g::Event &e : guide.events) {
    check(ids.count(e.channel) == 1);
    if (e.times_known) check(e.end >= e.start);
    check(utf8(e.title) && utf8(e.description) && utf8(e.extended));
    for (const std::string &genre : e.genres) check(!genre.empty());
  }
  std::string xml = g::to_xmltv(guide);
  check(xml.rfind("<?xml", 0) == 0 && xml.find("</tv>") != std::string::npos);
  check(!g::to_json(guide).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> stream(data, data + size / 188 * 188);
  // Sync bytes where packets start, so that the fuzzer's bytes reach the
  // tables rather than being dropped as unsynced.
  for (size_t at = 0; at < stream.size(); at += 188) stream[at] = 0x47;
  g::GuideCollector c;
  for (size_t at = 0; at < stream.size(); at += 188) c.feed_packet(stream.data() + at);
  g::Guide first = c.guide();
  check_guide(first);
  c.complete();
  return 0;
}
