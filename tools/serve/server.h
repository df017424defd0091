// `lumatuner serve`: the HTTP streaming gateway as a command.
#ifndef LUMATUNER_SERVE_SERVE_COMMAND_H
#define LUMATUNER_SERVE_SERVE_COMMAND_H

#include <CLI/CLI.hpp>

#include "lumatuner.h"

#include <string>
#include <vector>

namespace lumaserve {

struct ServeOptions {
  std::string listen = "127.0.0.1:8077";
  std::string lineup;
  std::string public_url;              // "http://host:port"; empty: Host
  std::vector<std::string> boxes;      // addresses to ask; empty: broadcast
  std::string data;                    // the store's directory; empty: default
  std::string recordings;              // empty: under the data directory
  std::string guide_sweep = "idle";    // "off" or "idle"
  std::string guide_interval = "4h";   // a full sweep this often
  lumatuner_debug_t *debug = nullptr;  // borrowed; the tool's --debug log
};

// Adds the command's options to `cmd`, the tool's "serve" subcommand.
void add_serve_options(CLI::App *cmd, ServeOptions *options);

// Runs the gateway until SIGINT, SIGTERM, SIGHUP or SIGQUIT; the tool's
// exit code (2 bad arguments or line-up file, 4 the address cannot be had
// or the data directory is another gateway's). Blocks
// those signals in the threads it starts, so that only its waiter takes
// them; the library's own threads block them already.
int run_serve(const ServeOptions &options);

}  // namespace lumaserve

#endif
