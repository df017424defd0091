// The times of the recordings API and of their stored form as text. A
// schedule names an instant, so its times need a time of day and a zone
// ("2026-12-31T16:00:00+01:00", "...Z"; seconds optional, a fraction
// ignored); they are written back in UTC.
//
// Thread safety: pure functions.
#ifndef LUMATUNER_SERVE_RECORDINGS_API_TIME_H
#define LUMATUNER_SERVE_RECORDINGS_API_TIME_H

#include <cstdint>
#include <string>

#include "utc_time.h"

namespace lumaserve {

inline bool parse_iso8601(const std::string &text, int64_t *unix_seconds) {
  return lt::parse_iso8601(text, lt::IsoRules{true, true}, unix_seconds);
}

using lt::iso8601_utc;

}  // namespace lumaserve

#endif
