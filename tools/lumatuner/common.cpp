/*
 * Opens devices from user text, keeps the debug log and the stop flag, and supplies terminal,
 * colour, error and clock helpers. Two globals carry the shared state: the log, which attach gives
 * to each device created here, and the last stop signal, which the handler sets and loops poll.
 * The log therefore has to be opened before the devices that should write to it, and the stop
 * handlers installed before a loop relies on stop_requested.
 */
#include "common.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace lt {

namespace {

lumatuner_debug_t *g_debug = nullptr;
// Written by the handler and read by normal code, which is what this type is for.
volatile sig_atomic_t g_stop_signal = 0;

// Only stores the number: little else is allowed inside a signal handler.
void on_stop_signal(int sig) { g_stop_signal = sig; }

bool all_digits(const std::string &s) {
  if (s.empty()) return false;
  // The cast matters: isdigit is undefined for the negative values a plain char may hold.
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Accepts eight hexadecimal digits, alone or with a tuner, such as "1234ABCD" or "1234ABCD-0". A
// dash with nothing after it is rejected, because all_digits is false for an empty string.
bool is_hex_id_form(const std::string &s) {
  if (s.size() < 8) return false;
  for (int i = 0; i < 8; i++)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  if (s.size() == 8) return true;
  return s[8] == '-' && all_digits(s.substr(9));
}

// Splits "text-N" into text and N; false when there is no such suffix.
bool split_tuner(const std::string &s, std::string *base, uint32_t *tuner) {
  // The last dash is used, so "box-a-2" gives "box-a" and tuner 2.
  size_t dash = s.rfind('-');
  if (dash == std::string::npos || dash == 0) return false;
  std::string digits = s.substr(dash + 1);
  // At most three digits, so stoul cannot overflow; both outputs stay untouched when the split
  // fails.
  if (!all_digits(digits) || digits.size() > 3) return false;
  *base = s.substr(0, dash);
  *tuner = static_cast<uint32_t>(std::stoul(digits));
  return true;
}

// Tests the characters only: "1..2" passes here and is left for parse_ip to judge.
bool digits_and_dots(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  return true;
}

// Wraps a raw handle so that the Device owns it, giving it the log first. A null handle becomes an
// empty Device, which callers test for.
Device attach(lumatuner_device_t *hd) {
  if (hd) lumatuner_device_set_debug(hd, g_debug);
  return Device(hd);
}

}  // namespace

lumatuner_debug_t *debug_log() { return g_debug; }

bool open_debug_log(const std::string &path) {
  // Opening for append tests that the path can be written, without cutting short an existing log,
  // before the library is given the name.
  FILE *f = std::fopen(path.c_str(), "a");
  if (!f) return false;
  std::fclose(f);
  g_debug = lumatuner_debug_create();
  if (!g_debug) return false;
  lumatuner_debug_set_filename(g_debug, path.c_str());
  lumatuner_debug_set_prefix(g_debug, "lumatuner");
  lumatuner_debug_enable(g_debug);
  return true;
}

void close_debug_log() {
  if (!g_debug) return;
  // Flushed before it is destroyed, so that waiting messages get their chance to be written.
  lumatuner_debug_flush(g_debug, 2000);
  lumatuner_debug_destroy(g_debug);
  // Makes a second call harmless and has debug_log return null from now on.
  g_debug = nullptr;
}

// Tries the forms in a fixed order: device identifier, numeric address, host name. The order
// settles overlaps: "12345678" is all digits but counts as an identifier.
Device open_device(const std::string &text, std::string *why) {
  if (text.empty()) {
    *why = "empty device string";
    return nullptr;
  }
  if (is_hex_id_form(text))
    return attach(lumatuner_device_create_from_str(text.c_str()));
  std::string base = text;
  uint32_t tuner = 0;
  bool has_tuner = false;
  uint32_t ip = 0;
  if (digits_and_dots(text) ||
      (split_tuner(text, &base, &tuner) && digits_and_dots(base))) {
    // base differs from text only when split_tuner removed a suffix: "a.b.c.d-1" leaves the
    // address in base and 1 in tuner.
    has_tuner = base != text;
    if (!parse_ip(base, &ip) || ip == 0) {
      *why = "\"" + text + "\" is not an address a.b.c.d (each part 0 to 255)";
      return nullptr;
    }
    Device hd = attach(lumatuner_device_create_from_str(base.c_str()));
    if (hd && has_tuner) lumatuner_device_set_tuner(hd.get(), tuner);
    if (!hd) *why = "no device handle for " + text;
    return hd;
  }
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' &&
        c != '_') {
      *why = "\"" + text +
             "\" is not a device identifier, an address or a host name";
      return nullptr;
    }
  }
  // A host name, perhaps with "-N" for the tuner: the whole text first,
  // since host names may end in a dash and digits themselves.
  if (Device hd = attach(lumatuner_device_create_from_str(text.c_str())))
    return hd;
  // Reached only when the whole text gave no device; now "name-1" is tried as host "name" with
  // tuner 1.
  if (split_tuner(text, &base, &tuner)) {
    if (Device hd = attach(lumatuner_device_create_from_str(base.c_str()))) {
      lumatuner_device_set_tuner(hd.get(), tuner);
      return hd;
    }
  }
  *why = "\"" + text +
         "\" is not a device identifier (8 hexadecimal digits), an address "
         "or a known host name";
  return nullptr;
}

// Makes a separate handle to the same box for another tuner, leaving hd's own tuner as it is. A
// zero id or address falls back on the requested one.
Device open_tuner(lumatuner_device_t *hd, uint32_t tuner) {
  uint32_t id = lumatuner_device_get_device_id(hd);
  uint32_t ip = lumatuner_device_get_device_ip(hd);
  if (id == 0) id = lumatuner_device_get_device_id_requested(hd);
  if (ip == 0) ip = lumatuner_device_get_device_ip_requested(hd);
  return attach(lumatuner_device_create(id, ip, tuner));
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

bool is_terminal(int fd) { return isatty(fd) == 1; }

// Colour needs a terminal, and either variable can switch it off: NO_COLOR when set to something
// not empty, TERM when it is "dumb".
bool color_on(int fd) {
  const char *no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) return false;
  const char *term = std::getenv("TERM");
  if (term && std::strcmp(term, "dumb") == 0) return false;
  return is_terminal(fd);
}

// Falls back to 80 columns when fd is no terminal or the terminal reports a width of zero.
int terminal_columns(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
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
  // The closing reset keeps the colour from running into the text that follows.
  return std::string("\033[") + code + "m" + text + "\033[0m";
}

void install_stop_signals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocked writes and sleeps return
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);  // the terminal went away
  // A write to a closed pipe then fails with an error the caller can handle, instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop_signal != 0; }

int stop_signal() { return g_stop_signal; }

void error(const char *fmt, ...) {
  // A longer message is cut to fit, never written past the end.
  char buf[2048];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  std::fprintf(stderr, "lumatuner: %s\n", buf);
}

// Rounds to the nearest second, so 59.6 prints as "1:00". Hours appear only from 3600 on: 3725
// gives 1, then 62 % 60 = 2, then 5, printed as "1:02:05". Negative input counts as zero.
std::string clock_text(double seconds) {
  if (seconds < 0) seconds = 0;
  long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60,
                  s % 60);
  else
    std::snprintf(buf, sizeof(buf), "%ld:%02ld", s / 60, s % 60);
  return buf;
}

// Only differences between two calls mean anything; the steady clock is not moved by changes to
// the system time.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace lt
