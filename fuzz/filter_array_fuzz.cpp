// The filter array to text encoding, round trip: the input's bits after
// its first byte set the PIDs (bit i of the array, low bit first), the
// first byte picks the buffer size (0xFF: the handle's 1024 bytes), and
// the buffer is allocated with exactly that many bytes. The text must
// parse back (with this target's own parser) to the same PIDs as maximal
// ascending runs in lower-case hex, the emulated box must accept it, and
// encoding must fail exactly when an item with its space and a terminator
// would not fit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "filter_codec.h"
#include "fuzz_support.h"
#include "tuner/tuner_values.h"

namespace {

using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t buffer = data[0] == 0xFF ? 1024 : 1 + data[0] * 8u;
  static unsigned char array[8192];
  filter_codec::Pids want;
  for (unsigned pid = 0; pid < 8192; pid++) {
    size_t byte = 1 + pid / 8;
    bool set = byte < size && (data[byte] >> (pid % 8)) & 1;
    // Any nonzero byte passes a PID, not only 1.
    array[pid] = set ? static_cast<unsigned char>(1 + pid % 255) : 0;
    want[pid] = set;
  }

  static char full[65536];
  check(lumatuner::encode_filter(array, full, sizeof(full)));
  std::string text(full);
  filter_codec::Ranges ranges;
  check(filter_codec::parse(text, &ranges));
  check(filter_codec::pids(ranges) == want);
  for (size_t i = 0; i < ranges.size(); i++) {
    if (i > 0) check(ranges[i].first > ranges[i - 1].second + 1);
  }
  for (char c : text) check(!(c >= 'A' && c <= 'F'));
  check(lumabox::valid_filter(text));

  std::vector<char> out(buffer);
  bool ok = lumatuner::encode_filter(array, out.data(), out.size());
  size_t needed = text.empty() ? 1 : text.size() + 2;
  check(ok == (needed <= buffer));
  if (ok) check(std::strcmp(out.data(), full) == 0);
  return 0;
}
