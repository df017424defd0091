#include "clock.h"

#include <chrono>
#include <cstdio>

namespace lt {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string clock_text(double seconds) {
  // NaN and negative are 0; past a million hours the hours stop growing,
  // so that the cast below stays in range.
  if (!(seconds >= 0)) seconds = 0;
  if (seconds > 3.6e9) seconds = 3.6e9;
  long long s = static_cast<long long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof(buf), "%lld:%02lld:%02lld", s / 3600, s / 60 % 60,
                  s % 60);
  else
    std::snprintf(buf, sizeof(buf), "%lld:%02lld", s / 60, s % 60);
  return buf;
}

}  // namespace lt
