// A command of the lumatuner tool as main.cpp's table holds it: its name
// and summary, the options and arguments it declares on its CLI11
// subcommand, and its work once the command line is parsed. Each command
// keeps its parsed values in its own object, which outlives the parse.
#ifndef LUMATUNER_TOOL_COMMAND_H
#define LUMATUNER_TOOL_COMMAND_H

#include <CLI/CLI.hpp>
#include <memory>

namespace lt {

class Command {
 public:
  Command(const char *name, const char *summary)
      : name_(name), summary_(summary) {}
  virtual ~Command() = default;
  Command(const Command &) = delete;
  Command &operator=(const Command &) = delete;

  const char *name() const { return name_; }
  // The line that lumatuner --help lists the command with.
  const char *summary() const { return summary_; }

  // Declares the command's options and arguments on cmd, its subcommand.
  virtual void add_options(CLI::App *cmd) = 0;
  // Runs the command on the parsed values; the process's exit code
  // (exit_codes.h).
  virtual int run() = 0;

 private:
  const char *name_;
  const char *summary_;
};

using CommandFactory = std::unique_ptr<Command> (*)();

std::unique_ptr<Command> discover_command();
std::unique_ptr<Command> get_command();
std::unique_ptr<Command> set_command();
std::unique_ptr<Command> status_command();
std::unique_ptr<Command> scan_command();
std::unique_ptr<Command> save_command();
std::unique_ptr<Command> guide_command();
std::unique_ptr<Command> plot_command();
std::unique_ptr<Command> upgrade_command();
std::unique_ptr<Command> channels_command();
std::unique_ptr<Command> dhcp_command();
std::unique_ptr<Command> demo_command();
// `lumatuner serve`, the gateway (tools/serve/server.h).
std::unique_ptr<Command> serve_command();
// `lumatuner record`, a client of a running gateway.
std::unique_ptr<Command> record_command();

}  // namespace lt

#endif
