// dhcp: the library's link-local DHCP responder, until Ctrl-C.
#include <cstdio>

#include "command.h"
#include "commands.h"
#include "errors.h"
#include "exit_codes.h"
#include "lumatuner.h"
#include "stop_signals.h"
#include "texts.h"
#include "validators.h"

namespace lt {

int cmd_dhcp(const DhcpOptions &o) {
  if (o.bind != 0 && (o.bind >> 16) != 0xA9FEu) {
    error("--bind: %s is not a link-local address (169.254.0.0/16)",
          ip_text(o.bind).c_str());
    return kExitUsage;
  }
  // Installed before the responder is made, so that a Ctrl-C from here on ends the wait loop and
  // lumatuner_dhcp_destroy() still runs.
  install_stop_signals();
  lumatuner_dhcp_t *dhcp = lumatuner_dhcp_create(o.bind);
  if (!dhcp) {
    error(
        "cannot start the DHCP responder: it needs the privilege to bind "
        "UDP port 67, a port nobody else holds%s",
        o.bind ? ", and an address of one of this host's interfaces" : "");
    return kExitFailed;
  }
  std::printf(
      "answering DHCP requests of boxes (hardware addresses 02:4c:54:...) "
      "%s%s; Ctrl-C stops\n",
      o.bind ? "on the link of " : "on every interface",
      o.bind ? ip_text(o.bind).c_str() : "");
  // The loop below prints nothing, so without the flush a piped stdout could hold this line back
  // until the command ends.
  std::fflush(stdout);
  // Only waits, up to a second at a time, until a stop is asked for; it makes no call to the
  // responder.
  while (!sleep_or_stop(1000)) {
  }
  lumatuner_dhcp_destroy(dhcp);
  std::printf("stopped\n");
  return kExitOk;
}

namespace {

class DhcpCommand : public Command {
 public:
  DhcpCommand()
      : Command("dhcp",
                "Give link-local addresses to boxes on a network without "
                "DHCP, until Ctrl-C") {}

  void add_options(CLI::App *cmd) override {
    cmd->add_option("--bind", bind_,
                    "Serve only the link of this 169.254.x.y address of "
                    "this host (default: every interface)")
        ->type_name("ADDR")
        ->check(ip_validator());
  }

  // Without --bind the text is empty and options_.bind keeps its default.
  int run() override {
    // The check above has read the text already.
    if (!bind_.empty()) parse_ip(bind_, &options_.bind);
    return cmd_dhcp(options_);
  }

 private:
  DhcpOptions options_;
  std::string bind_;
};

}  // namespace

std::unique_ptr<Command> dhcp_command() {
  return std::make_unique<DhcpCommand>();
}

}  // namespace lt
