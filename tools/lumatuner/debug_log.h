// The --debug log: one library debug handle that every device handle of a
// command writes to. Set up before the command runs and closed after it,
// on the main thread.
#ifndef LUMATUNER_TOOL_DEBUG_LOG_H
#define LUMATUNER_TOOL_DEBUG_LOG_H

#include <string>

#include "lumatuner.h"

namespace lt {

// The log; null without --debug.
lumatuner_debug_t *debug_log();
// Opens the log on path (appending); false when the file cannot be opened.
bool open_debug_log(const std::string &path);
// Flushes and closes the log; nothing without one.
void close_debug_log();

}  // namespace lt

#endif
