// Times as the tools read and write them: ISO 8601 by one grammar, and
// Unix seconds as text in UTC, so that the guide, the recordings and the
// line-up files agree on what a time looks like.
//
// Thread safety: pure functions.
#ifndef LUMATUNER_TOOLS_UTC_TIME_H
#define LUMATUNER_TOOLS_UTC_TIME_H

#include <cstdint>
#include <string>

namespace lt {

// What a caller insists on beyond the date. An API that schedules needs
// an instant, so it wants a time and a zone; a query may name a day and
// mean UTC.
struct IsoRules {
  bool time_required = false;  // "2026-12-31" alone is refused
  bool zone_required = false;  // else no zone means UTC
};

// "2026-12-31", "2026-12-31T18:00Z", "2026-12-31T18:00:00.25+01:00",
// "2026-12-31 18:00:00-0430" (T, t or a space; Z or z; offsets +HH,
// +HHMM, +HH:MM; a fraction of a second read and dropped) to Unix
// seconds, for years 1970 to 9999. False for anything else, and for a day
// the month does not have.
bool parse_iso8601(const std::string &text, const IsoRules &rules,
                   int64_t *unix_seconds);

// Unix seconds as strftime's `format` writes them in UTC.
std::string utc_text(int64_t unix_seconds, const char *format);
// "2026-12-31T15:00:00Z".
std::string iso8601_utc(int64_t unix_seconds);

}  // namespace lt

#endif
