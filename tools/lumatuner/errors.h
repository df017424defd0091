// The tool's error lines on stderr: "lumatuner: " and the message.
#ifndef LUMATUNER_TOOL_ERRORS_H
#define LUMATUNER_TOOL_ERRORS_H

#include "lumatuner.h"

namespace lt {

void error(const char *fmt, ...) LUMATUNER_PRINTF(1, 2);

}  // namespace lt

#endif
