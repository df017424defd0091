/*
 * Keeps the channel list in ascending frequency order and works out values left at zero.
 * add_channel() inserts where a binary search points, and find() relies on that order to judge a
 * tuned frequency by its two neighbours. PIDs and bit rates stay zero in the records and are
 * derived anew at each call, so a later change to a field takes effect.
 */
#include "lumabox/rf_env.h"

#include <algorithm>
#include <iterator>

namespace lumabox {

namespace {

// Half of the channel list's 62500 Hz step: a tuner set anywhere within it
// of a carrier receives that carrier.
constexpr uint32_t kCaptureHz = 31250;

// Takes the smaller from the larger, since the unsigned difference would otherwise wrap.
uint32_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

uint16_t RfProgram::pmt_pid_or_default() const {
  if (pmt_pid) return pmt_pid;
  // Program 3 gets 0x0130. The modulo keeps the highest result at 0x1ef0, but numbers 480 apart (1
  // and 481) share a PID, which check() refuses within one channel.
  return static_cast<uint16_t>(0x0100 + 16 * (number % 480));
}

uint16_t RfProgram::video_pid_or_default() const {
  // Follows an explicit PMT PID too: pmt_pid 0x0200 gives video 0x0201 and audio 0x0204.
  return video_pid ? video_pid
                   : static_cast<uint16_t>(pmt_pid_or_default() + 1);
}

uint16_t RfProgram::audio_pid_or_default() const {
  return audio_pid ? audio_pid
                   : static_cast<uint16_t>(pmt_pid_or_default() + 4);
}

std::string RfProgram::streaminfo_line() const {
  std::string line = std::to_string(number) + ":";
  if (!vchannel.empty()) line += " " + vchannel;
  if (!name.empty()) line += " " + name;
  return line;
}

RfChannel &RfChannel::program(uint16_t number, const std::string &vchannel,
                              const std::string &name,
                              std::vector<RfShow> schedule) {
  RfProgram p;
  p.number = number;
  p.vchannel = vchannel;
  p.name = name;
  p.schedule = std::move(schedule);
  programs.push_back(p);
  return *this;
}

uint32_t RfChannel::bit_rate() const {
  if (bps) return bps;
  // Payload rates of the usual modulations, as the multiplexes carry them.
  if (modulation.find("qam256") != std::string::npos) return 38810700;
  // "t8qam64" takes the first rate and "qam64" the second.
  if (modulation.find("qam64") != std::string::npos)
    return modulation[0] == 't' ? 24128342 : 26970350;
  return 19392658;
}

RfChannel &RfEnvironment::add_channel(uint32_t frequency,
                                      const std::string &modulation,
                                      uint32_t ss, uint32_t snq) {
  auto it = std::lower_bound(
      channels_.begin(), channels_.end(), frequency,
      [](const RfChannel &c, uint32_t f) { return c.frequency < f; });
  // A frequency already listed keeps its place, but its old programs and settings are wiped. The
  // returned reference holds only until the next insertion.
  if (it == channels_.end() || it->frequency != frequency)
    it = channels_.insert(it, RfChannel{});
  *it = RfChannel{};
  it->frequency = frequency;
  it->modulation = modulation;
  it->ss = ss;
  it->snq = snq;
  return *it;
}

RfEnvironment RfEnvironment::for_model(const std::string &model) {
  return model.find("dvbt") != std::string::npos ? dvb() : city();
}

const RfChannel *RfEnvironment::find(uint32_t frequency) const {
  // The nearest carriers are the first at or above frequency and the one
  // before it; on a tie the lower one is received.
  auto above = std::lower_bound(
      channels_.begin(), channels_.end(), frequency,
      [](const RfChannel &c, uint32_t f) { return c.frequency < f; });
  const RfChannel *best = nullptr;
  if (above != channels_.begin()) {
    const RfChannel &below = *std::prev(above);
    if (distance(below.frequency, frequency) <= kCaptureHz) best = &below;
  }
  // The strict comparison leaves a tie with the lower carrier; exactly 31250 Hz away still counts
  // as received.
  if (above != channels_.end() &&
      distance(above->frequency, frequency) <= kCaptureHz &&
      (!best || distance(above->frequency, frequency) <
                    distance(best->frequency, frequency)))
    best = &*above;
  return best;
}

}  // namespace lumabox
