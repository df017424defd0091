// Line-up files as `lumatuner serve --lineup` reads them: any bytes. The
// reader must never crash or throw; what it accepts must write back to a
// document that it reads again, and that writes the same a second time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "lineup_formats.h"
#include "lineup_json.h"
#include "offers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  lt::Lineup lineup;
  std::string why;
  if (!lt::read_lineup(text, &lineup, &why)) {
    fuzz::check(!why.empty());
    return 0;
  }
  std::string written = lt::lineup_json(lineup);
  lt::Lineup again;
  fuzz::check(lt::read_lineup(written, &again, &why));
  fuzz::check(lt::lineup_json(again) == written);
  lt::offered_programs(lineup);
  lt::lineup_csv(lineup);
  lt::lineup_text(lineup);
  return 0;
}
