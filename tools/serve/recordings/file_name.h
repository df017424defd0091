// The file name of a recording, made from its channel, title and start
// time.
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

}  // namespace lumaserve

#endif
