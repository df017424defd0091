#include "stream_pump.h"

namespace lt {

namespace {

// The most that one block handed on holds.
constexpr uint32_t kBlockMost = DATAGRAM_SIZE * 64;

bool limit_passed(std::chrono::steady_clock::duration span,
                  std::chrono::duration<double> limit) {
  return limit.count() > 0 && span >= limit;
}

}  // namespace

PumpEnd pump_stream(lumatuner_device_t *hd, const PumpSettings &settings,
                    const BeforePass &before_pass, const OnBlock &on_block) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  Clock::time_point last_data = began;
  PumpProgress progress;
  for (;;) {
    Clock::time_point now = Clock::now();
    progress.elapsed = now - began;
    progress.since_data = now - last_data;
    if (limit_passed(progress.elapsed, settings.run_for))
      return PumpEnd::time_up;
    if (before_pass && !before_pass(progress)) return PumpEnd::stopped;
    int waited = lumatuner_device_stream_wait(
        hd, settings.pass_bytes,
        static_cast<uint32_t>(settings.pass_wait.count()));
    uint64_t taken = 0;
    uint32_t size = 0;
    while (taken < settings.pass_most) {
      uint8_t *data = lumatuner_device_stream_recv(hd, kBlockMost, &size);
      if (!data) break;
      taken += size;
      progress.bytes += size;
      if (!on_block(data, size)) return PumpEnd::stopped;
    }
    now = Clock::now();
    if (taken > 0) {
      last_data = now;
      continue;
    }
    // Nothing more will come.
    if (waited < LUMATUNER_WAIT_TIMEOUT) return PumpEnd::failed;
    if (limit_passed(now - last_data, settings.silence)) return PumpEnd::silent;
  }
}

}  // namespace lt
