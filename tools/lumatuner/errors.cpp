/*
 * Formats each message into a 2048-byte buffer, cutting longer text, then prints it prefixed.
 */
#include "errors.h"

#include <cstdarg>
#include <cstdio>

namespace lt {

void error(const char *fmt, ...) {
  char buf[2048];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  std::fprintf(stderr, "lumatuner: %s\n", buf);
}

}  // namespace lt
