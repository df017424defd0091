// What an RF environment may hold so that the box can send it: checked
// when one is loaded and when a tuner takes one, since a name with a
// newline would add a line to the program list, two programs of one
// number or PID would be one in the stream, and a multiplex of many
// programs would outgrow its PAT section and the reply a host reads the
// program list in.
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "lumabox/rf_env.h"

namespace lumabox {

namespace {

// One PAT section: its section_length (at most 1021) counts 5 bytes of
// header, 4 per program and the CRC's 4.
constexpr size_t kMaxPatPrograms = (1021 - 5 - 4) / 4;

// A host reads a reply into a packet buffer of PKT_STORAGE_SIZE (3074)
// less PKT_HEADROOM (1024) bytes, the library's header says. The frame
// around the program list takes its header (4), the value item's tag and
// two length bytes (3), the text's NUL and the CRC (4).
constexpr size_t kHostReplyBytes = 3074 - 1024;
constexpr size_t kMaxProgramListBytes = kHostReplyBytes - 4 - 3 - 1 - 4;

std::string hex_pid(uint16_t pid) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "0x%04x", pid);
  return buf;
}

// The first control character of text, or -1. A tab passes where
// allowed: it ends no line of the program list.
int control_character(const std::string &text, bool tab_allowed) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t' && tab_allowed) continue;
    if (c < 0x20 || c == 0x7F) return c;
  }
  return -1;
}

struct Bad {
  std::string why;
};

// A name may hold spaces and tabs; a virtual channel is one word.
void check_text(const std::string &text, const char *what, bool one_word,
                const std::string &where) {
  int c = control_character(text, !one_word);
  if (c >= 0) {
    char code[8];
    std::snprintf(code, sizeof(code), "0x%02x", c);
    throw Bad{where + ": the " + what + " holds the control character " + code};
  }
  if (one_word && text.find(' ') != std::string::npos)
    throw Bad{where + ": the " + what + " must be one word"};
}

void check_channel(const RfChannel &c) {
  const std::string at = "channel at " + std::to_string(c.frequency) + " Hz";
  if (c.programs.size() > kMaxPatPrograms)
    throw Bad{at + ": " + std::to_string(c.programs.size()) +
              " programs; one PAT section lists at most " +
              std::to_string(kMaxPatPrograms)};
  std::set<uint16_t> numbers;
  // Each PID with the program and the stream that have it.
  std::map<uint16_t, std::string> pids;
  size_t list_bytes = 0;
  for (const RfProgram &p : c.programs) {
    const std::string where = at + " program " + std::to_string(p.number);
    if (p.number == 0)
      throw Bad{at + ": program number 0 is the network's, not a program's"};
    if (!numbers.insert(p.number).second)
      throw Bad{where + ": the program number is given twice"};
    check_text(p.name, "name", false, where);
    check_text(p.vchannel, "virtual channel", true, where);
    const std::pair<const char *, int> streams[] = {
        {"PMT", p.pmt_pid_or_default()},
        {"video", p.video_pid_or_default()},
        {"audio", p.audio_pid_or_default()}};
    for (const auto &[stream, value] : streams) {
      auto pid = static_cast<uint16_t>(value);
      const std::string what = where + ": " + stream + " PID " + hex_pid(pid);
      if (value < 0x20 || value > 0x1FFE || pid == 0x1FFB)
        throw Bad{what +
                  " is not free for a program (0x0020 to 0x1ffe, "
                  "not 0x1ffb)"};
      auto [it, fresh] = pids.emplace(
          pid, "program " + std::to_string(p.number) + "'s " + stream);
      if (!fresh) throw Bad{what + " is also " + it->second + " PID"};
    }
    list_bytes += p.streaminfo_line().size() + 1;
  }
  if (list_bytes > kMaxProgramListBytes)
    throw Bad{at + ": the program list is " + std::to_string(list_bytes) +
              " bytes; a host reads at most " +
              std::to_string(kMaxProgramListBytes) + " in one reply"};
}

}  // namespace

bool RfEnvironment::check(std::string *why) const {
  try {
    for (const RfChannel &c : channels_) check_channel(c);
    return true;
  } catch (const Bad &b) {
    if (why) *why = b.why;
    return false;
  }
}

}  // namespace lumabox
