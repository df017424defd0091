// What a box says during a scan, through the line-up's parsers and writers
// and back through its reader: the first line is a lock text, the others
// program lines, all of them any bytes (Latin-1 names, control characters,
// broken UTF-8). The written document must be JSON the reader takes, with
// every text as utf8_text made it; the UTF-8 repair must give valid UTF-8
// and leave it as it is.
#include <cstddef>
#include <cstdint>
#include <string>

#include "box_text.h"
#include "fuzz_support.h"
#include "lineup_formats.h"
#include "lineup_json.h"
#include "offers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  lt::Lineup lineup;
  lineup.devices.push_back({0x1ED09097, 0x7F000001, ""});
  lineup.frequencies.resize(1);
  lt::LineupFrequency &f = lineup.frequencies[0];
  f.frequency = 491000000;
  size_t at = 0;
  bool first = true;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (first) {
      lt::parse_lock_text(line, &f);
      lineup.devices[0].model = line;
      first = false;
    } else {
      f.programs.push_back(lt::parse_program_line(line));
    }
    at = end + 1;
  }
  std::string repaired = lt::utf8_text(text);
  fuzz::check(lt::is_utf8(repaired));
  fuzz::check(lt::utf8_text(repaired) == repaired);

  std::string written = lt::lineup_json(lineup);
  lt::Lineup back;
  std::string why;
  fuzz::check(lt::read_lineup(written, &back, &why));
  fuzz::check(back.frequencies.size() == 1);
  const lt::LineupFrequency &g = back.frequencies[0];
  fuzz::check(g.programs.size() == f.programs.size());
  for (size_t i = 0; i < f.programs.size(); i++) {
    fuzz::check(g.programs[i].name == lt::utf8_text(f.programs[i].name));
    fuzz::check(g.programs[i].line == lt::utf8_text(f.programs[i].line));
    fuzz::check(g.programs[i].number == f.programs[i].number);
  }
  fuzz::check(back.devices[0].model == lt::utf8_text(lineup.devices[0].model));
  for (const lt::Offer &o : lt::offered_programs(lineup).programs)
    fuzz::check(lt::is_utf8(o.name) && !o.key.empty());
  fuzz::check(lt::is_utf8(lt::lineup_csv(lineup)));
  fuzz::check(lt::is_utf8(lt::lineup_text(lineup)));
  return 0;
}
