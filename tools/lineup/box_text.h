// Texts from a box are bytes: program names and lines arrive in whatever
// encoding the broadcaster used, often UTF-8, sometimes Latin-1. JSON and
// the page need UTF-8, so every box text passes through here on its way
// out: valid UTF-8 stays as it is, and each byte that is not part of a
// valid UTF-8 sequence is taken as Latin-1 ("T\xe9l\xe9" becomes "Télé").
#ifndef LUMATUNER_LINEUP_BOX_TEXT_H
#define LUMATUNER_LINEUP_BOX_TEXT_H

#include <string>

namespace lt {

std::string utf8_text(const std::string &bytes);
// True when the bytes are valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(const std::string &bytes);

}  // namespace lt

#endif
