// lumatuner-serve: the gateway on its own, with the options of
// `lumatuner serve`.
#include <CLI/CLI.hpp>

#include "serve_command.h"

int main(int argc, char **argv) {
  CLI::App app{"HTTP streaming gateway for the tuner boxes on the network"};
  lumaserve::ServeOptions options;
  lumaserve::add_serve_options(&app, &options);
  CLI11_PARSE(app, argc, argv);
  return lumaserve::run_serve(options);
}
