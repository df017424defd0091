// Getting a held tuner ready for its stream, as each taker of a stream
// asks for it: tuned to a channel and locked there, or left on a channel
// of its own that must not be "none"; then the program filter set. The
// outcome says which step failed and how, for the tool to word and the
// gateway to turn into its statuses.
#ifndef LUMATUNER_TUNED_TUNE_REQUEST_H
#define LUMATUNER_TUNED_TUNE_REQUEST_H

#include <cstdint>
#include <string>

#include "lumatuner.h"
#include "tuned_stream.h"

namespace lt {

struct TuneRequest {
  // Set first, then waited on for lock; "" leaves the tuner where it is.
  std::string channel;
  // A tuner on the channel already is not tuned again (it was handed
  // over by a stream of the same multiplex).
  bool keep_if_on = false;
  // The program filter ("3"; "0" the whole multiplex); "" leaves it.
  std::string program;
};

struct TuneOutcome {
  enum class Failed {
    nothing,
    channel,         // setting the channel
    lock,            // reading the status while waiting for lock
    no_lock,         // the status read, with no usable lock in it
    channel_unread,  // the tuner's own channel did not come
    untuned,         // the tuner's own channel is "none"
    program,         // setting the program filter
  };
  Failed failed = Failed::nothing;
  // The failed step's answer: 0 refused, negative no answer.
  int answer = 1;
  // The box's words for a refused channel or program; "" for none.
  std::string refusal;
  // Whether status holds the lock that was waited for.
  bool status_read = false;
  lumatuner_tuner_status_t status{};
  // The channel the tuner is on, where known, and its frequency in Hz (0
  // where the channel's text does not say).
  std::string channel;
  uint32_t frequency = 0;

  bool ready() const { return failed == Failed::nothing; }
};

// The whole multiplex on a frequency, every program of it: how the
// gateway streams a tuner, cutting the programs out itself.
TuneRequest whole_multiplex(uint32_t frequency);

TuneOutcome make_ready(TunedStream *tuned, const TuneRequest &request);

// The frequency that a channel text names: "auto:473000000", or a plan's
// channel such as "us-bcast:14"; 0 for anything else.
uint32_t channel_frequency(const std::string &channel);

}  // namespace lt

#endif
