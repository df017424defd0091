/*
 * Turns the results of tuning, starting and stopping a stream into messages on stderr and an exit
 * code. The functions read an answer the same way: positive is success, 0 a refusal by the box,
 * negative no answer, and exit_of maps it to the code where no fixed one applies. They act on
 * results the caller already has and keep no state between calls.
 */
#include "stream_messages.h"

#include <cstdio>

#include "commands.h"
#include "errors.h"
#include "exit_codes.h"

namespace lt {

namespace {

// A variable that the box refused ("/tuner0/program: ERROR: ...") or did
// not answer for.
int say_not_set(const char *leaf, const TuneOutcome &outcome,
                lumatuner_device_t *hd, const std::string &device) {
  // An answer of 0 means the box replied, so its own refusal text is preferred to a general word.
  if (outcome.answer == 0) {
    std::string name = variable_name(leaf, lumatuner_device_get_tuner(hd));
    std::fprintf(stderr, "%s: %s\n", name.c_str(),
                 outcome.refusal.empty() ? "refused" : outcome.refusal.c_str());
  } else {
    error("%s: no answer from the box", device.c_str());
  }
  return exit_of(outcome.answer);
}

}  // namespace

int say_tuning(const TuneOutcome &outcome, const TuneRequest &request,
               lumatuner_device_t *hd, const std::string &device, bool quiet) {
  using Failed = TuneOutcome::Failed;
  const char *name = lumatuner_device_get_name(hd);
  const lumatuner_tuner_status_t &s = outcome.status;
  // Printed before the outcome is judged, so a failed lock still shows the signal readings that
  // help explain it.
  if (outcome.status_read && !quiet)
    std::fprintf(stderr, "%s: channel %s, lock %s, ss %u, snq %u, seq %u\n",
                 name, s.ch_text, s.lock_text, s.ss, s.snq, s.seq);
  switch (outcome.failed) {
    case Failed::nothing:
      return kExitOk;
    case Failed::channel:
      return say_not_set("channel", outcome, hd, device);
    case Failed::lock:
      return exit_of(outcome.answer);
    case Failed::no_lock:
      error("%s: no lock on %s", name, request.channel.c_str());
      return kExitRefused;
    case Failed::channel_unread:
      error("%s: no answer from the box", device.c_str());
      return kExitUnreachable;
    case Failed::untuned:
      error(
          "%s is not tuned (channel none): give --channel, or set its "
          "channel first",
          name);
      return kExitUsage;
    case Failed::program:
      return say_not_set("program", outcome, hd, device);
  }
  // Reached only by a value outside the enumerators above; without a default case, compilers can
  // warn when a new one is not handled.
  return kExitFailed;
}

int say_start(int started, const std::string &device) {
  if (started == 0)
    std::fprintf(stderr, "%s\n",
                 "the box refused the stream target (see --debug)");
  else if (started < 0)
    error("%s: no answer from the box", device.c_str());
  return exit_of(started);
}

int say_stop(int stopped, lumatuner_device_t *hd) {
  // Both 0 and negative fall through to one message, since either way the target may still be set.
  if (stopped > 0) return kExitOk;
  error("%s: could not set the target back to \"none\" (%s)",
        lumatuner_device_get_name(hd), stopped == 0 ? "refused" : "no answer");
  return exit_of(stopped);
}

}  // namespace lt
