// The line-up's documented JSON form (tools/lumatuner/lineup-format.md):
// the one writer and the one reader, shared by `lumatuner scan` and the
// gateway.
//
// The reader takes only what the format allows: every member of the wrong
// type, every number out of range, a missing member it needs or a version
// it does not know gives a message naming the member
// ("frequencies[3].programs[0].program: ..."). It never throws, and input
// nested deeper than a line-up ever is is refused before it is parsed.
#ifndef LUMATUNER_LINEUP_LINEUP_JSON_H
#define LUMATUNER_LINEUP_LINEUP_JSON_H

#include <string>

#include "lineup.h"

namespace lt {

constexpr int kLineupVersion = 1;
// Larger files are refused unread: a line-up of every plan is under 1 MiB.
constexpr size_t kLineupMaxBytes = 64u << 20;

// The document, pretty-printed, ending in a newline. Box texts are made
// valid UTF-8 (box_text.h).
std::string lineup_json(const Lineup &lineup);

// Reads a document; false with the message in *why.
bool read_lineup(const std::string &text, Lineup *out, std::string *why);
// Reads a file; false with a message that starts with the path.
bool read_lineup_file(const std::string &path, Lineup *out, std::string *why);

}  // namespace lt

#endif
