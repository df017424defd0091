// serve: the HTTP gateway (tools/serve/), which declares its
// options and runs itself; this puts it in the tool's table.
#include "command.h"
#include "debug_log.h"
#include "server.h"

namespace lt {

namespace {

class ServeCommand : public Command {
 public:
  ServeCommand()
      : Command("serve",
                "HTTP gateway: every box's programs as stream URLs, a "
                "playlist, a JSON API and a web page") {}

  void add_options(CLI::App *cmd) override {
    lumaserve::add_serve_options(cmd, &options_);
  }

  int run() override {
    options_.debug = debug_log();
    return lumaserve::run_serve(options_);
  }

 private:
  lumaserve::ServeOptions options_;
};

}  // namespace

std::unique_ptr<Command> serve_command() {
  return std::make_unique<ServeCommand>();
}

}  // namespace lt
