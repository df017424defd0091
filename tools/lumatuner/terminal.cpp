/*
 * Finds out how output to a descriptor should look and turns the library's colours into words or
 * escapes. paint does not look at the terminal itself: its ansi argument alone decides.
 */
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lumatuner.h"

namespace lt {

bool is_terminal(int fd) { return isatty(fd) == 1; }

int terminal_columns(int fd) {
  winsize ws{};
  // A terminal may report 0 columns when its size was never set, which counts as unknown.
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool color_on(int fd) {
  const char *no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) return false;
  const char *term = std::getenv("TERM");
  if (term && std::strcmp(term, "dumb") == 0) return false;
  return is_terminal(fd);
}

const char *color_word(uint32_t color) {
  switch (color) {
    case LUMATUNER_COLOR_GREEN:
      return "green";
    case LUMATUNER_COLOR_YELLOW:
      return "yellow";
    case LUMATUNER_COLOR_RED:
      return "red";
    default:
      return "white";
  }
}

std::string paint(const std::string &text, uint32_t color, bool ansi) {
  if (!ansi) return text;
  const char *code = "1";  // white: bold, the terminal's own colour
  switch (color) {
    case LUMATUNER_COLOR_GREEN:
      code = "32";
      break;
    case LUMATUNER_COLOR_YELLOW:
      code = "33";
      break;
    case LUMATUNER_COLOR_RED:
      code = "31";
      break;
  }
  // The reset keeps the colour from running on. Escapes add bytes but no columns: "ok" in green is
  // 11 bytes.
  return std::string("\033[") + code + "m" + text + "\033[0m";
}

}  // namespace lt
