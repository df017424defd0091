#include "tune_request.h"

#include <cstdlib>

#include "plans.h"

namespace lt {

namespace {

TuneOutcome failed_at(TuneOutcome out, TuneOutcome::Failed step, int answer) {
  out.failed = step;
  out.answer = answer;
  return out;
}

// Tunes unless the request allows a tuner on the channel already, then
// waits for its lock.
TuneOutcome tune_and_lock(TunedStream *tuned, const TuneRequest &request) {
  using Failed = TuneOutcome::Failed;
  TuneOutcome out;
  std::string now;
  bool on_it =
      request.keep_if_on && tuned->channel(&now) == 1 && now == request.channel;
  int r = on_it ? 1 : tuned->tune(request.channel, &out.refusal);
  if (r != 1) return failed_at(out, Failed::channel, r);
  r = tuned->wait_for_lock(&out.status);
  if (r != 1) return failed_at(out, Failed::lock, r);
  out.status_read = true;
  out.channel = out.status.ch_text;
  // A lock the box marks unusable, "(8vsb)", is no lock.
  if (!out.status.locked || out.status.lock_unusable)
    return failed_at(out, Failed::no_lock, 1);
  return out;
}

// A tuner left where it is must be on a channel: streaming an untuned
// tuner would give nothing for ever. A refused read is let by.
TuneOutcome check_tuned(TunedStream *tuned) {
  using Failed = TuneOutcome::Failed;
  TuneOutcome out;
  int r = tuned->channel(&out.channel);
  if (r < 0) return failed_at(out, Failed::channel_unread, r);
  if (r == 1 && out.channel == "none")
    return failed_at(out, Failed::untuned, 1);
  return out;
}

}  // namespace

TuneRequest whole_multiplex(uint32_t frequency) {
  TuneRequest request;
  request.channel = "auto:" + std::to_string(frequency);
  request.program = "0";
  return request;
}

TuneOutcome make_ready(TunedStream *tuned, const TuneRequest &request) {
  TuneOutcome out = request.channel.empty() ? check_tuned(tuned)
                                            : tune_and_lock(tuned, request);
  if (!out.ready()) return out;
  out.frequency = channel_frequency(out.channel);
  if (request.program.empty()) return out;
  int r = tuned->filter_program(request.program, &out.refusal);
  if (r != 1) return failed_at(out, TuneOutcome::Failed::program, r);
  return out;
}

uint32_t channel_frequency(const std::string &channel) {
  size_t colon = channel.find(':');
  if (colon == std::string::npos) return 0;
  std::string map = channel.substr(0, colon);
  unsigned long n = std::strtoul(channel.c_str() + colon + 1, nullptr, 10);
  if (map == "auto") return static_cast<uint32_t>(n);
  uint32_t bit = plan_bit(map);
  if (!bit || n > 255) return 0;
  return lumatuner_channel_number_to_frequency(bit, static_cast<uint8_t>(n));
}

}  // namespace lt
