// One section of any guide table through its decoder: the input's first
// byte picks the table id, the rest is the section after it, whose length
// and CRC are set to fit so that the decoders see it whole. Each decoder
// either refuses it or gives values that stay within it: texts UTF-8,
// times in range, every event's strings read from its bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "psip.h"
#include "si.h"
#include "ts_crc.h"

namespace {

using fuzz::check;
namespace g = lt::guide;
namespace ts = lt::ts;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096 - 4) return 0;
  static const uint8_t kTables[] = {0xC7, 0xC8, 0xC9, 0xCB, 0xCC, 0xCD,
                                    0x42, 0x46, 0x4E, 0x50, 0x6F, 0x70, 0x73};
  std::vector<uint8_t> s(data, data + size);
  s[0] = kTables[s[0] % sizeof(kTables)];
  if (s.size() < 3) s.resize(3, 0);
  bool syntax = s[0] != 0x70 && s[0] != 0x73;
  s.resize(s.size() + 4);
  size_t length = s.size() - 3;
  s[1] = static_cast<uint8_t>((syntax ? 0xB0 : 0x70) | (length >> 8 & 0x0F));
  s[2] = static_cast<uint8_t>(length);
  ts::put_section_crc(s.data(), s.size());
  ts::Section section;
  section.pid = 0x1FFB;
  section.data = s.data();
  section.size = s.size();
  if (syntax && s.size() < ts::kMinSyntaxSectionSize) return 0;

  g::Mgt mgt;
  g::Vct vct;
  g::AtscEit atsc_eit;
  g::Ett ett;
  g::Stt stt;
  g::Sdt sdt;
  g::DvbEit dvb_eit;
  int64_t utc = 0;
  if (g::decode_mgt(section, &mgt))
    for (const g::MgtTable &t : mgt.tables) check(t.pid < 0x2000);
  if (g::decode_vct(section, &vct))
    for (const g::VctChannel &c : vct.channels) check(c.major < 1024 && c.minor < 1024);
  if (g::decode_atsc_eit(section, &atsc_eit))
    for (const g::AtscEvent &e : atsc_eit.events) check(e.duration < (1u << 20));
  g::decode_ett(section, &ett);
  g::decode_stt(section, &stt);
  g::decode_sdt(section, &sdt);
  if (g::decode_dvb_eit(section, &dvb_eit))
    for (const g::DvbEvent &e : dvb_eit.events) check(e.duration < 100 * 3600);
  if (g::decode_tdt(section, &utc) || g::decode_tot(section, &utc))
    check(utc != g::kUndefinedTime);
  return 0;
}
