#include "tuner/streaminfo.h"

namespace lumabox {

std::string streaminfo_text(const Reception &r, uint64_t read_index) {
  if (!r.usable || !r.channel) return "";
  const RfChannel &c = *r.channel;
  size_t total = c.programs.size();
  size_t shown = total;
  if (c.streaminfo_ms > 0 && r.since_lock_ms < c.streaminfo_ms)
    shown = static_cast<size_t>(total * r.since_lock_ms / c.streaminfo_ms);
  // Odd reads lose the last line, so no two reads in a row agree.
  if (c.streaminfo_flaps && shown > 0 && read_index % 2 == 1) shown--;
  std::string text;
  for (size_t i = 0; i < shown; i++) {
    text += c.programs[i].streaminfo_line();
    text += '\n';
  }
  if (c.streaminfo_unterminated && !text.empty()) text.pop_back();
  return text;
}

}  // namespace lumabox
