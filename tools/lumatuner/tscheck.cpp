/*
 * Reads a file in blocks of up to 512 packets and tallies each packet in one report. The walk goes
 * in fixed steps of 188 bytes and does not search for a sync byte, so a slip of one byte shows up
 * as a run of bad_sync. Packets that start a PAT section also go through read_pat.
 */
#include "tscheck.h"

#include <cstdio>
#include <map>
#include <vector>

namespace lt {

namespace {

void read_pat(const uint8_t *p, TsReport *r) {
  // Payload unit start: pointer field, then the section.
  int at = 4;
  if (p[3] & 0x20) at += 1 + p[4];
  if (at >= 188) return;
  at += 1 + p[at];  // pointer field
  if (at + 8 > 188 || p[at] != 0x00) return;
  int section_length = ((p[at + 1] & 0x0F) << 8) | p[at + 2];
  // With one program section_length is 13, so end is at + 12: one entry of 4 bytes from at + 8.
  int end = at + 3 + section_length - 4;  // before the CRC
  if (end > 188) end = 188;
  for (int i = at + 8; i + 4 <= end; i += 4) {
    uint16_t number = static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
    if (number != 0) r->programs.insert(number);
  }
}

}  // namespace

bool check_ts_file(const std::string &path, TsReport *report) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  TsReport r;
  std::map<uint16_t, int> last_cc;
  std::vector<uint8_t> buf(188 * 512);
  size_t carry = 0;
  for (;;) {
    size_t n = std::fread(buf.data() + carry, 1, buf.size() - carry, f);
    if (n == 0) break;
    r.bytes += n;
    size_t have = carry + n;
    size_t off = 0;
    for (; off + 188 <= have; off += 188) {
      const uint8_t *p = buf.data() + off;
      r.packets++;
      if (p[0] != 0x47) {
        r.bad_sync++;
        continue;
      }
      if (p[1] & 0x80) r.error_bits++;
      uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
      r.pids.insert(pid);
      if (pid == 0x1FFF) continue;
      bool payload = p[3] & 0x10;
      int cc = p[3] & 0x0F;
      if (payload) {
        auto it = last_cc.find(pid);
        // The counter runs modulo 16, so 0 follows 15. An equal value counts as a repeated packet,
        // not a gap.
        if (it != last_cc.end() && cc != ((it->second + 1) & 0x0F) &&
            cc != it->second)
          r.cc_gaps++;
        last_cc[pid] = cc;
      }
      if (pid == 0 && (p[1] & 0x40)) read_pat(p, &r);
    }
    carry = have - off;
    // The cut-off packet moves to the front, and the next read continues behind it.
    for (size_t i = 0; i < carry; i++) buf[i] = buf[off + i];
  }
  std::fclose(f);
  r.whole = r.bytes % 188 == 0 && r.bad_sync == 0;
  *report = r;
  return true;
}

}  // namespace lt
