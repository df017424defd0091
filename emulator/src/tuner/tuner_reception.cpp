/*
 * Works out what a tuner hears from the environment, a frequency and the time since tuning, and
 * writes it as text. receive() fills a Reception in stages, returning early at the first one not
 * reached, so later fields keep their defaults; the text functions only format that result.
 * Nothing is remembered between calls.
 */
#include "tuner/tuner_reception.h"

#include <cstdio>
#include <random>

namespace lumabox {

namespace {

constexpr int kPlotSamples = 64;

// Levels of one axis for the modulation: 8-VSB has eight on the in-phase
// axis only; square QAM has sqrt(M) on both.
int axis_levels(const std::string &modulation, bool *both_axes) {
  *both_axes = true;
  if (modulation.find("qam256") != std::string::npos) return 16;
  if (modulation.find("qam64") != std::string::npos) return 8;
  if (modulation.find("qam16") != std::string::npos) return 4;
  *both_axes = false;
  // Any other modulation name lands here too, and is drawn as 8-VSB.
  return 8;
}

// Clamped before the conversion, because a larger value cut to 12 bits would change its sign.
int clamp12(double v) {
  if (v > 2047) return 2047;
  if (v < -2048) return -2048;
  return static_cast<int>(v);
}

}  // namespace

Reception receive(const RfEnvironment &rf, uint32_t hz,
                  uint64_t since_tune_ms) {
  Reception r;
  if (hz == 0) return r;
  r.channel = rf.find(hz);
  if (!r.channel) {
    r.ss = rf.noise_ss;
    return r;
  }
  const RfChannel &c = *r.channel;
  r.ss = c.ss;
  r.snq = c.snq;
  // Signal strength and quality are already set, so they show while the lock is still pending.
  if (!c.locks || since_tune_ms < c.lock_ms) return r;
  if (c.unusable) {
    r.lock = "(" + c.modulation + ")";
    return r;
  }
  r.lock = c.modulation;
  r.usable = true;
  r.since_lock_ms = since_tune_ms - c.lock_ms;
  // Climbs in proportion and stops at 100: 200 ms into a seq_ms of 500 gives 40. Testing for 0
  // first avoids a division by zero.
  r.seq = c.seq_ms == 0 || r.since_lock_ms >= c.seq_ms
              ? 100
              : static_cast<uint32_t>(r.since_lock_ms * 100 / c.seq_ms);
  r.bps = c.bit_rate();
  return r;
}

std::string status_text(const std::string &channel, const Reception &r,
                        uint32_t pps) {
  char buf[256];
  std::snprintf(
      buf, sizeof(buf), "ch=%s lock=%s ss=%u snq=%u seq=%u bps=%u pps=%u",
      channel.c_str(), r.lock.c_str(), r.ss, r.snq, r.seq, r.bps, pps);
  return buf;
}

std::string debug_text(const std::string &channel, const Reception &r,
                       uint32_t pps, uint64_t datagrams_sent) {
  char buf[512];
  std::snprintf(buf, sizeof(buf),
                "tun: ch=%s lock=%s ss=%u snq=%u seq=%u dbg=0\n"
                "dev: resync=0 overflow=0\n"
                "ts:  bps=%u ut=0 te=0 miss=0 crc=0\n"
                "net: pps=%u err=0 stop=0 sent=%llu\n",
                channel.c_str(), r.lock.c_str(), r.ss, r.snq, r.seq, r.bps, pps,
                static_cast<unsigned long long>(datagrams_sent));
  return buf;
}

std::string plotsample_text(const Reception &r, uint32_t seed) {
  if (!r.channel && r.ss == 0) return "";
  // This generator treats seeds 0 and 1 alike; adding 1 keeps those two reads apart.
  std::minstd_rand gen(seed + 1);
  // Spread grows as the quality figure falls; without a lock only noise
  // of the strength of what is heard.
  double spread = r.usable ? 20.0 + (100 - (r.snq > 100 ? 100 : r.snq)) * 3.0
                           : 40.0 + r.ss * 8.0;
  // For a usable lock, snq 100 gives a spread of 20 and snq 80 one of 80.
  std::normal_distribution<double> noise(0.0, spread);
  bool both = false;
  int levels = r.usable ? axis_levels(r.lock, &both) : 0;
  // Outermost points near 1800 of the 2047 range.
  double step = levels ? 3600.0 / levels : 0.0;
  std::string out;
  out.reserve(kPlotSamples * 7);
  for (int i = 0; i < kPlotSamples; i++) {
    double in = noise(gen), quad = noise(gen);
    if (levels) {
      auto point = [&](uint32_t pick) {
        // Centres the levels on zero: with 8 levels the step is 450, so picks 0 and 7 give -1575
        // and 1575.
        return (static_cast<int>(pick % levels) - (levels - 1) / 2.0) * step;
      };
      in += point(gen());
      if (both) quad += point(gen());
    }
    // The mask keeps the two's complement bits: -1575 and 0 give "9d9000".
    unsigned word = (static_cast<unsigned>(clamp12(in)) & 0xFFF) << 12 |
                    (static_cast<unsigned>(clamp12(quad)) & 0xFFF);
    char w[16];
    std::snprintf(w, sizeof(w), "%06x ", word);
    out += w;
  }
  return out;
}

}  // namespace lumabox
