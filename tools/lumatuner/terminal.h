// What the tool asks of the terminal: whether a descriptor is one, its
// width, and the library's colours as words and ANSI escapes.
#ifndef LUMATUNER_TOOL_TERMINAL_H
#define LUMATUNER_TOOL_TERMINAL_H

#include <cstdint>
#include <string>

namespace lt {

bool is_terminal(int fd);
// The terminal's columns; 80 when fd is none or does not say.
int terminal_columns(int fd);
// True when fd is a terminal and NO_COLOR is unset (or empty) and TERM is
// not "dumb".
bool color_on(int fd);
// The library's colours: "green", "yellow", "red", else "white".
const char *color_word(uint32_t color);
// text in the colour's ANSI escape when ansi, else text itself.
std::string paint(const std::string &text, uint32_t color, bool ansi);

}  // namespace lt

#endif
