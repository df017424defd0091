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

#include "lumatuner.h"

namespace lt {

// Exit codes of every command (documented in man/lumatuner.1.md).
enum Exit : int {
  kExitOk = 0,
  kExitRefused = 1,      // the box answered no (error text, refused upload)
  kExitUsage = 2,        // bad arguments: nothing was sent
  kExitUnreachable = 3,  // no answer from the box, or a broken exchange
  kExitFailed = 4,       // a local failure: a file, a socket, memory
};

// Exit code of a library result: 1 ok, 0 refused, -1 unreachable.
int exit_of(int result);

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

std::string ip_text(uint32_t ip);
// Host-order address of a strict "a.b.c.d"; false otherwise.
bool parse_ip(const std::string &text, uint32_t *ip);
// "8 hexadecimal digits at most"; false otherwise.
bool parse_hex32(const std::string &text, uint32_t *value);
// A frequency in Hz: "473000000", "473000000Hz", "473MHz", "473.25M",
// "473000k". false when the text is none or it is 0 or above 4294967295.
bool parse_frequency(const std::string &text, uint32_t *hz);
std::string hex_id(uint32_t id);

// The six channel plans by name.
struct PlanName {
  uint32_t map;
  const char *name;
};
const std::vector<PlanName> &plan_names();
const char *plan_name(uint32_t single_map);
// "us-bcast,us-cable" (also space separated) to a mask; false with the
// unknown name in *why.
bool parse_plan_list(const std::string &text, uint32_t *mask, std::string *why);
std::vector<std::string> plan_list(uint32_t mask);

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
