// lumatuner: the command-line tool for network TV tuner boxes. The table
// of its commands and the dispatch to the one on the command line; each
// command declares its own options (command.h). See man/lumatuner.1.md.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "debug_log.h"
#include "errors.h"
#include "exit_codes.h"
#include "help_format.h"
#include "standard_streams.h"

#ifndef LUMATUNER_TOOL_VERSION
#define LUMATUNER_TOOL_VERSION "0"
#endif

namespace {

// The commands, in the order that --help lists them.
const lt::CommandFactory kCommands[] = {
    lt::discover_command, lt::get_command,    lt::set_command,
    lt::status_command,   lt::scan_command,   lt::save_command,
    lt::guide_command,    lt::plot_command,   lt::upgrade_command,
    lt::channels_command, lt::dhcp_command,   lt::demo_command,
    lt::serve_command,    lt::record_command,
};

// Two paragraphs, which the help formatter wraps to the terminal.
const char *kFooter =
    "DEVICE is \"1234ABCD\" or \"1234ABCD-1\" (identifier, tuner), an address "
    "\"a.b.c.d\" or \"a.b.c.d-1\", or a host name; the tuner defaults to 0.\n"
    "\n"
    "Exit codes: 0 done; 1 the box refused (its error text is printed) or the "
    "answer is no; 2 bad arguments (nothing was sent); 3 no answer from the "
    "box; 4 a local failure (a file, a socket). Every command takes --debug "
    "FILE (the library's log) and --help; run COMMAND --help for each "
    "command's options, and see man lumatuner.";

// The word that stands where the command should, when no command took the
// line: the first of the words that nothing parsed. Empty when there is
// none, as for a line of options alone.
std::string unknown_command(const CLI::App &app) {
  if (!app.get_subcommands().empty()) return "";
  for (const std::string &word : app.remaining())
    if (!word.empty() && word[0] != '-') return word;
  return "";
}

}  // namespace

int main(int argc, char **argv) {
  lt::guard_standard_streams();
  CLI::App app{
      "lumatuner: find, tune, scan, record and upgrade network TV tuner boxes",
      "lumatuner"};
  auto format = std::make_shared<lt::WrappingFormatter>(lt::help_width());
  app.formatter(format);
  app.set_version_flag("--version",
                       std::string("lumatuner ") + LUMATUNER_TOOL_VERSION);
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.footer(kFooter);
  std::string debug_file;
  app.add_option("--debug", debug_file,
                 "Append the library's debug log to FILE")
      ->type_name("FILE");

  std::vector<std::pair<std::unique_ptr<lt::Command>, CLI::App *>> commands;
  for (lt::CommandFactory make : kCommands) {
    std::unique_ptr<lt::Command> command = make();
    CLI::App *sub = app.add_subcommand(command->name(), command->summary());
    sub->formatter(format);
    sub->footer(kFooter);
    command->add_options(sub);
    commands.emplace_back(std::move(command), sub);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // A word that is no command says so, rather than CLI11's "a subcommand
    // is required", even beside --help.
    std::string unknown = unknown_command(app);
    if (!unknown.empty()) {
      lt::error("unknown command \"%s\" (lumatuner --help lists them)",
                unknown.c_str());
      return lt::kExitUsage;
    }
    int code = app.exit(e);
    return code == 0 ? lt::kExitOk : lt::kExitUsage;
  }

  if (!debug_file.empty() && !lt::open_debug_log(debug_file)) {
    lt::error("--debug: cannot open %s", debug_file.c_str());
    return lt::kExitFailed;
  }
  int code = lt::kExitUsage;
  for (auto &[command, sub] : commands)
    if (sub->parsed()) code = command->run();
  code = lt::exit_after_output(code);
  lt::close_debug_log();
  return code;
}
