// Getting a tuner ready to stream, as the commands that take its stream
// (save, guide) do: tune to --channel and wait for its lock, or make sure
// the tuner is on a channel at all; and a guard that sets the stream's
// target back to "none" on every way out once the stream has started.
#ifndef LUMATUNER_TOOL_STREAM_TUNE_H
#define LUMATUNER_TOOL_STREAM_TUNE_H

#include <cstdint>
#include <string>

#include "lumatuner.h"

namespace lt {

// Sets the tuner's channel and waits for lock when channel is given
// (printing the lock unless quiet), else refuses an untuned tuner.
// Returns 0 (kExitOk) when the tuner is ready, else the exit code, the
// reason said on stderr. *frequency, when given, is set to the tuned
// frequency in Hz (0 where the channel text does not say).
int tune_for_stream(lumatuner_device_t *hd, const std::string &device,
                    const std::string &channel, bool quiet,
                    uint32_t *frequency = nullptr);

// Starts the stream; stop() or the destructor sets the target back to
// "none".
class StreamSession {
 public:
  explicit StreamSession(lumatuner_device_t *hd) : hd_(hd) {}
  ~StreamSession() { stop(); }
  StreamSession(const StreamSession &) = delete;
  StreamSession &operator=(const StreamSession &) = delete;

  // 1 started, 0 refused, negative no answer (a target may still have
  // been set, which stop() clears).
  int start();
  // The stream_stop result: 1, 0 refused, negative no answer; 1 when
  // never started or already stopped.
  int stop();

 private:
  lumatuner_device_t *hd_;
  bool started_ = false;
};

}  // namespace lt

#endif
