// Status lines and plot-sample replies are untrusted text from a box: any
// bytes up to a full reply. Both parsers must stay inside the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A reply value is at most 2046 bytes and always terminated in place.
  if (size > 2046) size = 2046;
  std::vector<char> text(data, data + size);
  text.push_back('\0');

  lumatuner_tuner_status_t status;
  lumatuner::parse_tuner_status(text.data(), &status);
  if (status.ch_text[31] != '\0' || status.lock_text[31] != '\0')
    __builtin_trap();
  if (status.locked && status.lock_unusable) __builtin_trap();

  static lumatuner_plot_sample_t samples[kMaxPlotSamples];
  size_t n =
      lumatuner::decode_plot_samples(text.data(), samples, kMaxPlotSamples);
  if (n > kMaxPlotSamples) __builtin_trap();
  return 0;
}
