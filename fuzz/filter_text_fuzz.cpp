// Filter texts as a host may send them: the emulated box's check and this
// target's own parser must agree on every text; a text both accept, turned
// into an array and encoded by the library, must give the same PIDs in the
// library's canonical form, which both accept again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/device.h"
#include "filter_codec.h"
#include "fuzz_support.h"
#include "tuner/tuner_values.h"

namespace {

using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  filter_codec::Ranges ranges;
  bool mine = filter_codec::parse(text, &ranges);
  check(lumabox::valid_filter(text) == mine);
  if (!mine) return 0;

  filter_codec::Pids pids = filter_codec::pids(ranges);
  static unsigned char array[8192];
  for (unsigned pid = 0; pid < 8192; pid++) array[pid] = pids[pid] ? 1 : 0;
  static char encoded[65536];
  check(lumatuner::encode_filter(array, encoded, sizeof(encoded)));
  filter_codec::Ranges again;
  check(filter_codec::parse(encoded, &again));
  check(filter_codec::pids(again) == pids);
  check(lumabox::valid_filter(encoded));
  return 0;
}
