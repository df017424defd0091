// Pieces every command of the lumatuner tool shares: exit codes, the debug
// log, opening a device from its string, address and frequency texts, the
// library's colours on a terminal and the stop signals. Built on the public
// header alone, as any host application would be.
#ifndef LUMATUNER_TOOL_COMMON_H
#define LUMATUNER_TOOL_COMMON_H

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "lumatuner.h"
#include "plans.h"
#include "texts.h"

namespace lt {

// The --debug log, shared by every handle a command makes; null without
// --debug.
lumatuner_debug_t *debug_log();
// Opens the log on path (appending); false when the file cannot be opened.
bool open_debug_log(const std::string &path);
void close_debug_log();

struct DeviceDeleter {
  void operator()(lumatuner_device_t *hd) const {
    lumatuner_device_destroy(hd);
  }
};
using Device = std::unique_ptr<lumatuner_device_t, DeviceDeleter>;

// A handle from a device string: "1234ABCD", "1234ABCD-1", "a.b.c.d",
// "a.b.c.d-1" or a host name (optionally "-N" for the tuner). Null with the
// reason in *why when the text is no device string; the box is not asked
// to answer.
Device open_device(const std::string &text, std::string *why);
// A handle for tuner of the box that hd names (by its address and
// identifier, found once).
Device open_tuner(lumatuner_device_t *hd, uint32_t tuner);



// The library's colours: their words and ANSI colouring.
const char *color_word(uint32_t color);
// True when fd is a terminal and NO_COLOR is unset (or empty) and TERM is
// not "dumb".
bool color_on(int fd);
bool is_terminal(int fd);
int terminal_columns(int fd);
std::string paint(const std::string &text, uint32_t color, bool ansi);

// SIGINT, SIGTERM and SIGHUP set a flag instead of ending the process; SIGPIPE
// is ignored, so writes to a reader that has gone fail with EPIPE instead.
// Handlers are installed without SA_RESTART: a blocked write returns.
void install_stop_signals();
bool stop_requested();
// The signal that asked to stop, 0 when none.
int stop_signal();

// Prints "lumatuner: " and the message on stderr.
void error(const char *fmt, ...) LUMATUNER_PRINTF(1, 2);

// "1:02" or "12.3 s" style durations for progress lines.
std::string clock_text(double seconds);

double now_seconds();

}  // namespace lt

#endif
