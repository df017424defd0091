/*
 * Brings a tuner to the point where a stream can start, then brackets the stream. tune_for_stream
 * either sets a channel and waits for its lock or only checks that the tuner has one; a
 * StreamSession on the same handle then starts the stream and stops it. The library's results are
 * read alike throughout: 1 is done, 0 refused, negative no answer.
 */
#include "stream_tune.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "errors.h"
#include "exit_codes.h"
#include "plans.h"

namespace lt {

namespace {

// The frequency of a channel text: "auto:473000000", or "us-bcast:14".
uint32_t frequency_of(const char *text) {
  // 0 means not known: no text, no colon, a map without a plan bit, or a channel number above 255.
  if (!text) return 0;
  const char *colon = std::strchr(text, ':');
  if (!colon) return 0;
  std::string map(text, colon);
  unsigned long n = std::strtoul(colon + 1, nullptr, 10);
  if (map == "auto") return static_cast<uint32_t>(n);
  uint32_t bit = plan_bit(map);
  if (!bit || n > 255) return 0;
  return lumatuner_channel_number_to_frequency(bit, static_cast<uint8_t>(n));
}

}  // namespace

int tune_for_stream(lumatuner_device_t *hd, const std::string &device,
                    const std::string &channel, bool quiet,
                    uint32_t *frequency) {
  uint32_t tuner = lumatuner_device_get_tuner(hd);
  if (!channel.empty()) {
    std::string name = variable_name("channel", tuner);
    char *err = nullptr;
    int r = lumatuner_device_set_var(hd, name.c_str(), channel.c_str(), nullptr,
                                     &err);
    if (r == 0)
      std::fprintf(stderr, "%s: %s\n", name.c_str(), err ? err : "refused");
    if (r < 0) error("%s: no answer from the box", device.c_str());
    if (r <= 0) return exit_of(r);
    lumatuner_tuner_status_t s;
    r = lumatuner_device_wait_for_lock(hd, &s);
    if (r <= 0) return exit_of(r);
    if (!quiet)
      std::fprintf(stderr, "%s: channel %s, lock %s, ss %u, snq %u, seq %u\n",
                   lumatuner_device_get_name(hd), s.ch_text, s.lock_text, s.ss,
                   s.snq, s.seq);
    // A wait that ends well need not have found a lock, so the status is asked as well.
    if (!s.locked) {
      error("%s: no lock on %s", lumatuner_device_get_name(hd),
            channel.c_str());
      return kExitRefused;
    }
    if (frequency) *frequency = frequency_of(s.ch_text);
    return kExitOk;
  }
  // Streaming an untuned tuner would give nothing for ever.
  char *current = nullptr;
  int r = lumatuner_device_get_tuner_channel(hd, &current);
  if (r < 0) {
    error("%s: no answer from the box", device.c_str());
    return kExitUnreachable;
  }
  // Only the answer "none" stops the command. A refused query (r == 0) lets it go on, with the
  // frequency given as 0.
  if (r == 1 && current && std::strcmp(current, "none") == 0) {
    error(
        "%s is not tuned (channel none): give --channel, or set its "
        "channel first",
        lumatuner_device_get_name(hd));
    return kExitUsage;
  }
  if (frequency) *frequency = r == 1 ? frequency_of(current) : 0;
  return kExitOk;
}

int StreamSession::start() {
  int r = lumatuner_device_stream_start(hd_);
  // A refused or unanswered start may still have set a target.
  started_ = true;
  return r;
}

int StreamSession::stop() {
  if (!started_) return 1;
  // Cleared before the call, so that the destructor sends no second stop after an explicit one,
  // even one that failed.
  started_ = false;
  return lumatuner_device_stream_stop(hd_);
}

}  // namespace lt
