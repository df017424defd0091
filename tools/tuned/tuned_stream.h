// A tuner held for its stream: the library's device handle, owned, and
// what has been done to the tuner through it, so that the tuner is put
// back however its holder ends, errors and early returns included. Each
// step answers as the library does: 1 done, 0 refused, negative no answer.
//
// What is put back depends on the holder. The tool leaves the tuner on
// the channel it was given and sets the stream's target back to "none"
// once a start was tried; the gateway's tuners are its own, so it sets
// target and channel "none" whatever was done.
//
// Thread safety: none of its own; one thread at a time uses a
// TunedStream. A holder that may lose the tuner to another thread gives
// it a gate, whose lock each change to the tuner is made under.
#ifndef LUMATUNER_TUNED_TUNED_STREAM_H
#define LUMATUNER_TUNED_TUNED_STREAM_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lumatuner.h"

namespace lt {

class TunedStream {
 public:
  enum class Release {
    target,       // target "none" once a start was tried; the channel stays
    whole_tuner,  // target and channel "none"
  };

  // A change goes ahead only while ours() says the tuner is still the
  // holder's, asked with *mu held across the change, so that the tuner
  // cannot be given up between the two. A change it stops answers 0, as
  // a refusal does.
  struct Gate {
    std::mutex *mu = nullptr;
    std::function<bool()> ours;
  };

  // Takes hd, which must not be null, and destroys it at the end.
  TunedStream(lumatuner_device_t *hd, Release release);
  // A handle for one tuner of a box, logging to debug (borrowed, may be
  // null); null when there is no memory for it.
  static std::unique_ptr<TunedStream> open(uint32_t box_id, uint32_t box_ip,
                                           uint32_t tuner,
                                           lumatuner_debug_t *debug,
                                           Release release);
  ~TunedStream();
  TunedStream(const TunedStream &) = delete;
  TunedStream &operator=(const TunedStream &) = delete;

  lumatuner_device_t *device() const { return hd_; }
  void set_gate(Gate gate) { gate_ = std::move(gate); }

  // Sets the channel ("auto:473000000", "us-bcast:14"); a refusal's words
  // from the box go into *refusal ("" when it gave none).
  int tune(const std::string &channel, std::string *refusal);
  // The channel the tuner is on.
  int channel(std::string *channel);
  // Reads the status until there is no signal, a lock state or the
  // library's ten reads 250 ms apart have passed.
  int wait_for_lock(lumatuner_tuner_status_t *status);
  // Sets the program filter ("3"; "0" for the whole multiplex).
  int filter_program(const std::string &program, std::string *refusal);
  // Points the tuner's stream at this host. A start refused or not
  // answered may still have set a target, which release() clears.
  int start();
  // What the box says the stream goes to; "" when it does not answer.
  std::string target();

  // Puts the tuner back now: the stop's answer, or 1 when there was no
  // stream to stop. Once: later calls and the destructor do nothing.
  int release();
  // The tuner is another's now (another host took it, or the next stream
  // has it): it is left as it is.
  void leave() { done_ = true; }

 private:
  int set(const char *leaf, const std::string &value, std::string *refusal);
  int through_gate(const std::function<int()> &change);

  lumatuner_device_t *const hd_;
  const Release release_;
  Gate gate_;
  bool start_tried_ = false;
  bool done_ = false;  // released or left
};

}  // namespace lt

#endif
