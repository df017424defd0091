// Time as the tool measures and prints it.
#ifndef LUMATUNER_TOOL_CLOCK_H
#define LUMATUNER_TOOL_CLOCK_H

#include <string>

namespace lt {

// Seconds on the steady clock.
double now_seconds();

// A duration for progress lines, to the nearest second: "1:02",
// "1:02:03"; negative or NaN is 0:00.
std::string clock_text(double seconds);

}  // namespace lt

#endif
