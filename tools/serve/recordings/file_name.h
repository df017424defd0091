// The file name of a recording, made from its channel, title and start
// time, and the times of the recordings API as text.
//
// Thread safety: pure functions.
#ifndef LUMATUNER_SERVE_RECORDING_NAME_H
#define LUMATUNER_SERVE_RECORDING_NAME_H

#include <cstdint>
#include <string>

namespace lumaserve {

// The longest name made, in bytes (file systems allow 255).
constexpr size_t kMaxRecordingName = 120;

// "9.1 RIVERTV - Evening News - 2026-12-31 1600Z.ts": one path component
// whatever the texts hold. Separators, control characters, quotes and
// other characters shells or file systems treat specially become '_';
// broken UTF-8 is dropped; no leading dot or space; at most
// kMaxRecordingName bytes, cut between characters; never "." or "..".
std::string recording_file_name(const std::string &channel,
                                const std::string &title, int64_t start);

// ISO 8601 with an offset ("2026-12-31T16:00:00+01:00", "...Z", seconds
// optional, a fraction ignored) to Unix seconds; false when it is not one.
bool parse_iso8601(const std::string &text, int64_t *unix_seconds);
// Unix seconds as "2026-12-31T15:00:00Z".
std::string iso8601_utc(int64_t unix_seconds);

}  // namespace lumaserve

#endif
