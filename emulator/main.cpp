// lumatuner-box: runs one emulated tuner box until interrupted.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "box/device_id.h"
#include "exit_codes.h"
#include "lumabox/box.h"
#include "protocol/net.h"

namespace {

using lumabox::kExitNotStarted;
using lumabox::kExitOk;
using lumabox::kExitUsage;

// The tools' parse_hex32 that also refuses 0, copied so that the emulator
// needs none of the tools.
bool parse_hex_id(const std::string &text, uint32_t *id) {
  std::string s = text;
  // The prefix goes before the length check, so "0x" plus eight digits still fits. A bare "0x" is
  // too short to be stripped and fails below on its 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    s = s.substr(2);
  // Eight digits at most keep the value within 32 bits, so the cast below loses nothing.
  if (s.empty() || s.size() > 8) return false;
  // strtoul would accept a sign or leading blanks and stop quietly at the first bad character, so
  // each character is checked first.
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  *id = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 16));
  // Text such as "0000" is refused here with *id already set to 0; the earlier refusals leave *id
  // untouched.
  return *id != 0;
}

// What the command line gives beside the box's configuration itself.
struct Arguments {
  // Kept as text, where empty means the option was not given; configure turns them into values.
  std::string ip, id, rf_file;
  bool rf_json = false;
};

// The app keeps references into *cfg and *args and writes them during parse, so both must outlive
// it. Defaults shown in the help are read from *cfg here.
void add_options(CLI::App *app, lumabox::BoxConfig *cfg, Arguments *args) {
  app->add_option("--ip", args->ip,
                  "Address to answer on (default: a free 127.77.x.y)")
      ->type_name("A.B.C.D")
      ->check(CLI::Validator(
          [](std::string &s) -> std::string {
            uint32_t ip = 0;
            return lumabox::parse_ip(s, &ip) && ip != 0
                       ? ""
                       : "\"" + s + "\" is not an IPv4 address a.b.c.d";
          },
          ""));
  app->add_flag("--any", cfg->listen_any,
                "Listen on every address of the host (hears broadcasts)");
  app->add_option("--id", args->id,
                  "Device identifier, 1 to 8 hexadecimal digits (default: "
                  "derived from the address, with a valid check digit)")
      ->type_name("HEX")
      ->check(CLI::Validator(
          [](std::string &s) -> std::string {
            uint32_t id = 0;
            return parse_hex_id(s, &id)
                       ? ""
                       : "\"" + s +
                             "\" is not a device identifier (1 to 8 "
                             "hexadecimal digits, not 0)";
          },
          ""));
  app->add_option("--tuners", cfg->tuner_count, "Number of tuners")
      ->check(CLI::Range(1u, 16u))
      ->capture_default_str();
  app->add_option("--model", cfg->model, "/sys/model")->capture_default_str();
  app->add_option("--version", cfg->version, "/sys/version")
      ->type_name("TEXT")
      ->capture_default_str();
  app->add_option("--rf", args->rf_file,
                  "What the tuners receive, as JSON (default: the model's "
                  "built-in world, the city or for a \"dvbt\" model the "
                  "DVB-T one; --rf-json prints it)")
      ->check(CLI::ExistingFile);
  // Acted on only after the whole line is parsed, so --model counts wherever it stands.
  app->add_flag("--rf-json", args->rf_json,
                "Print the model's built-in world as JSON and exit");
}

// The parsed arguments into the configuration; false, having said why,
// for an RF file that cannot be read.
bool configure(const Arguments &args, lumabox::BoxConfig *cfg) {
  // The result can be ignored because the option's validator has already refused bad text.
  if (!args.ip.empty()) lumabox::parse_ip(args.ip, &cfg->ip);
  if (!args.id.empty()) {
    parse_hex_id(args.id, &cfg->device_id);
    // Only a note is printed; the identifier is used as given.
    if (lumabox::with_check_digit(cfg->device_id) != cfg->device_id)
      std::fprintf(stderr,
                   "lumatuner-box: note: %08X has no valid check digit; "
                   "hosts will report it as invalid\n",
                   cfg->device_id);
  }
  if (!args.rf_file.empty()) {
    auto rf = std::make_shared<lumabox::RfEnvironment>();
    std::string error;
    if (!rf->load_file(args.rf_file, &error)) {
      std::fprintf(stderr, "lumatuner-box: --rf: %s\n", error.c_str());
      return false;
    }
    // Set only after a successful load, so a failed one leaves cfg->rf as it was.
    cfg->rf = rf;
  }
  return true;
}

// Runs the box until SIGINT or SIGTERM.
int run_box(const lumabox::BoxConfig &cfg) {
  // The box's threads inherit this mask, so a stop signal can only reach
  // the sigwait below; a handler could run on a box thread and leave this
  // one asleep.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Has to precede the box's threads. A signal arriving during start stays pending and ends the
  // sigwait at once.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  lumabox::Box box(cfg);
  if (!box.start()) {
    // Prints errno as start left it, so no other call may come between.
    std::perror("lumatuner-box: cannot start");
    return kExitNotStarted;
  }
  std::printf("box %08X type %u at %s, %u tuner%s\n", box.device_id(),
              box.device_type(), lumabox::ip_text(box.ip()).c_str(),
              cfg.tuner_count, cfg.tuner_count == 1 ? "" : "s");
  // Into a pipe stdout is fully buffered, and the line would otherwise sit there while sigwait
  // blocks.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  box.stop();
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  lumabox::BoxConfig cfg;
  Arguments args;
  CLI::App app{
      "lumatuner-box: an emulated network TV tuner box, answering "
      "discovery, control and firmware uploads and streaming what "
      "its tuners receive, until interrupted",
      "lumatuner-box"};
  add_options(&app, &cfg, &args);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // Prints the help or the error. --help also arrives as a ParseError, with code 0, and so
    // counts as success.
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (args.rf_json) {
    std::fputs(lumabox::RfEnvironment::for_model(cfg.model).to_json().c_str(),
               stdout);
    return kExitOk;
  }
  if (!configure(args, &cfg)) return kExitUsage;
  return run_box(cfg);
}
