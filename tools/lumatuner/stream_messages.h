// What save and guide say of the tuner whose stream they take: how
// getting it ready failed, the lock it came to, a start refused or not
// answered and a target that could not be set back, each worded once,
// with the exit code it gives.
#ifndef LUMATUNER_TOOL_STREAM_MESSAGES_H
#define LUMATUNER_TOOL_STREAM_MESSAGES_H

#include <string>

#include "lumatuner.h"
#include "tune_request.h"

namespace lt {

// The lock line (unless quiet) and what went wrong on stderr; kExitOk
// when the tuner is ready, else the exit code.
int say_tuning(const TuneOutcome &outcome, const TuneRequest &request,
               lumatuner_device_t *hd, const std::string &device, bool quiet);
// The start's answer as an exit code, the reason said when it failed.
int say_start(int started, const std::string &device);
// The stop's answer as an exit code, said when the target stays set.
int say_stop(int stopped, lumatuner_device_t *hd);

}  // namespace lt

#endif
