// What a tuner receives: the RF environment at its frequency seen a given
// time after tuning, and the read-only texts made from it (status, debug,
// plot samples).
#ifndef LUMABOX_TUNER_RECEPTION_H
#define LUMABOX_TUNER_RECEPTION_H

#include <cstdint>
#include <string>

#include "lumabox/rf_env.h"

namespace lumabox {

struct Reception {
  // The carrier at the frequency; null when untuned or nothing is there.
  const RfChannel *channel = nullptr;
  std::string lock = "none";  // "none", the modulation, or "(modulation)"
  bool usable = false;        // locked to a stream that can be received
  uint32_t ss = 0, snq = 0, seq = 0, bps = 0;
  uint64_t since_lock_ms = 0;  // while usable
};

// hz 0 is an untuned tuner.
Reception receive(const RfEnvironment &rf, uint32_t hz, uint64_t since_tune_ms);

// "ch=%s lock=%s ss=%u snq=%u seq=%u bps=%u pps=%u".
std::string status_text(const std::string &channel, const Reception &r,
                        uint32_t pps);

// The box's free-form report, first line "tun: ch=... lock=...".
std::string debug_text(const std::string &channel, const Reception &r,
                       uint32_t pps, uint64_t datagrams_sent);

// Constellation samples as hexadecimal words, each followed by a space:
// bits 23..12 the in-phase and bits 11..0 the quadrature value, 12-bit
// two's complement. Points of the modulation when locked, noise otherwise;
// seed varies the noise from read to read. Empty when untuned.
std::string plotsample_text(const Reception &r, uint32_t seed);

}  // namespace lumabox

#endif
