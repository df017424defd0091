// Taking a started stream from the library's receiver. Each pass sleeps
// in lumatuner_device_stream_wait until a pass's worth of the stream is
// buffered or a short time-out passes, then hands every block buffered,
// up to a bound, to the caller: one wake-up per pass however many
// datagrams came, and never a sleep to poll. Before each pass the caller
// is asked whether to go on. The pump ends when the caller says so, when
// the time given is up, when nothing came for the silence given, or when
// the receiver can give no more, and says which.
//
// Thread safety: it runs on the caller's thread, the only one to take
// from the handle's receiver meanwhile. Another thread may stop the
// stream (lumatuner_device_stream_stop), which ends the pump as failed.
#ifndef LUMATUNER_TUNED_STREAM_PUMP_H
#define LUMATUNER_TUNED_STREAM_PUMP_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "lumatuner.h"

namespace lt {

enum class PumpEnd {
  stopped,  // the caller said so, before a pass or from a block
  time_up,  // run_for has passed
  silent,   // nothing came for `silence`
  failed,   // the receiver failed or the stream was stopped
};

struct PumpSettings {
  // A pass begins once this much is buffered (27 ms at 19.39 Mbit/s), or
  // after pass_wait with whatever came: a slow stream still reaches its
  // reader within that, and the caller sees its own stop as soon.
  uint32_t pass_bytes = 64 * 1024;
  std::chrono::milliseconds pass_wait{50};
  // A pass takes at most this much, so that a caller that fell behind is
  // still asked whether to go on at least this often.
  uint32_t pass_most = 1024 * 1024;
  // Zero for no limit.
  std::chrono::duration<double> run_for{0};
  std::chrono::duration<double> silence{0};
};

struct PumpProgress {
  std::chrono::steady_clock::duration elapsed{};     // since the pump began
  std::chrono::steady_clock::duration since_data{};  // since the last block
  uint64_t bytes = 0;                                // handed on so far
};

// Both answer false to end the pump (PumpEnd::stopped). A block stays
// valid until the call returns.
using BeforePass = std::function<bool(const PumpProgress &progress)>;
using OnBlock = std::function<bool(const uint8_t *data, size_t size)>;

PumpEnd pump_stream(lumatuner_device_t *hd, const PumpSettings &settings,
                    const BeforePass &before_pass, const OnBlock &on_block);

}  // namespace lt

#endif
