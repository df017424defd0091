// RF-environment files as host developers hand them to the emulator: any
// text through RfEnvironment::from_json. A refusal must leave the
// environment as it was and give a reason; an accepted text must give a
// sorted environment whose JSON form reads back to the same JSON form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "lumabox/rf_env.h"

namespace {

using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  static const std::string before = [] {
    lumabox::RfEnvironment rf;
    rf.add_channel(57000000).program(3, "3.1", "KBOX-HD");
    return rf.to_json();
  }();

  lumabox::RfEnvironment rf;
  check(rf.from_json(before, nullptr));
  std::string error;
  if (!rf.from_json(text, &error)) {
    check(!error.empty());
    check(rf.to_json() == before);
    return 0;
  }
  const auto &channels = rf.channels();
  for (size_t i = 1; i < channels.size(); i++)
    check(channels[i - 1].frequency < channels[i].frequency);
  for (const auto &c : channels) {
    check(c.frequency != 0 && c.ss <= 100 && c.snq <= 100);
    check(rf.find(c.frequency) != nullptr);
  }
  check(rf.noise_ss < 25);

  std::string json = rf.to_json();
  lumabox::RfEnvironment again;
  check(again.from_json(json, &error));
  check(again.to_json() == json);
  return 0;
}
