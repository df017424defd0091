// `lumatuner serve`: the HTTP streaming gateway as a command.
#ifndef LUMATUNER_SERVE_SERVE_COMMAND_H
#define LUMATUNER_SERVE_SERVE_COMMAND_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace lumaserve {

struct ServeOptions {
  std::string listen = "127.0.0.1:8077";
  std::string lineup;
  std::string debug;
  std::vector<std::string> boxes;  // addresses to ask; empty: broadcast
};

// Adds the command's options to `cmd` (a subcommand, or the whole app).
void add_serve_options(CLI::App *cmd, ServeOptions *options);

// Runs the gateway until SIGINT or SIGTERM; the process's exit code.
// Blocks those signals in every thread it starts, so call it before any
// other thread exists.
int run_serve(const ServeOptions &options);

}  // namespace lumaserve

#endif
