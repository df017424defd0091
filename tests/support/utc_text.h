// Times as the tests expect them, written by the C library alone: what the
// gateway and the guide answer is checked against this, never against
// their own formatting, so that a fault there is not copied into the
// expectation.
#ifndef LUMATUNER_TESTS_SUPPORT_UTC_TEXT_H
#define LUMATUNER_TESTS_SUPPORT_UTC_TEXT_H

#include <cstdint>
#include <ctime>
#include <string>

namespace lttest {

// Unix seconds as strftime's `format` writes them in UTC.
inline std::string utc_text(int64_t unix_seconds, const char *format) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[64];
  size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

// "2026-12-31T16:00:00Z", as the recordings API writes its times.
inline std::string iso_utc(int64_t unix_seconds) {
  return utc_text(unix_seconds, "%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace lttest

#endif
