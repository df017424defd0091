// lumatuner: the command-line tool for network TV tuner boxes. Parses the
// command line with CLI11 and runs one command; see man/lumatuner.1.md.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "commands.h"
#include "common.h"
#include "serve_command.h"

#ifndef LUMATUNER_TOOL_VERSION
#define LUMATUNER_TOOL_VERSION "0"
#endif

namespace {

using lt::kExitUsage;

// Validators that give a clear message for bad values.
struct IpValidator : CLI::Validator {
  IpValidator() {
    func_ = [](std::string &s) -> std::string {
      uint32_t ip = 0;
      return lt::parse_ip(s, &ip)
                 ? ""
                 : "\"" + s + "\" is not an IPv4 address a.b.c.d";
    };
  }
};

struct HexIdValidator : CLI::Validator {
  HexIdValidator() {
    func_ = [](std::string &s) -> std::string {
      uint32_t id = 0;
      return lt::parse_hex32(s, &id)
                 ? ""
                 : "\"" + s +
                       "\" is not a device identifier (1 to 8 "
                       "hexadecimal digits)";
    };
  }
};

struct TypeValidator : CLI::Validator {
  TypeValidator() {
    func_ = [](std::string &s) -> std::string {
      if (s == "any") return "";
      char *end = nullptr;
      unsigned long long v = std::strtoull(s.c_str(), &end, 0);
      bool ok = !s.empty() && s[0] != '-' && end && *end == '\0' &&
                v <= 0xFFFFFFFFull;
      return ok ? "" : "\"" + s + "\" is not a device type (a number or any)";
    };
  }
};

uint32_t ip_of(const std::string &s) {
  uint32_t ip = 0;
  lt::parse_ip(s, &ip);
  return ip;
}

const char *kFooter =
    "DEVICE is \"1234ABCD\" or \"1234ABCD-1\" (identifier, tuner), an address\n"
    "\"a.b.c.d\" or \"a.b.c.d-1\", or a host name; the tuner defaults to 0.\n"
    "\n"
    "Exit codes: 0 done; 1 the box refused (its error text is printed) or the\n"
    "answer is no; 2 bad arguments (nothing was sent); 3 no answer from the\n"
    "box; 4 a local failure (a file, a socket). Every command takes --debug\n"
    "FILE (the library's log) and --help; run COMMAND --help for each\n"
    "command's options, and see man lumatuner.";

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "lumatuner: find, tune, scan, record and upgrade network TV tuner boxes",
      "lumatuner"};
  app.set_version_flag("--version",
                       std::string("lumatuner ") + LUMATUNER_TOOL_VERSION);
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.footer(kFooter);
  std::string debug_file;
  app.add_option("--debug", debug_file,
                 "Append the library's debug log to FILE")
      ->type_name("FILE");

  // discover
  lt::DiscoverOptions discover;
  std::string discover_ip, discover_id, discover_type;
  CLI::App *c_discover = app.add_subcommand(
      "discover",
      "List every box that answers, with its identifier, type and "
      "address");
  c_discover
      ->add_option("--ip", discover_ip,
                   "Ask only this address (default: broadcast on every "
                   "local subnet)")
      ->type_name("ADDR")
      ->check(IpValidator());
  c_discover
      ->add_option("--id", discover_id,
                   "Only the box with this identifier (hexadecimal)")
      ->type_name("ID")
      ->check(HexIdValidator());
  c_discover
      ->add_option("--type", discover_type,
                   "Only boxes of this device type (1 is a tuner; "
                   "default any)")
      ->type_name("TYPE")
      ->check(TypeValidator());
  c_discover->add_flag("--json", discover.json, "Print JSON");

  // get / set
  lt::GetSetOptions get, set;
  set.set = true;
  CLI::App *c_get = app.add_subcommand(
      "get",
      "Print a variable of the box (\"/sys/model\"), or of the "
      "device's tuner for a name without a slash (\"status\")");
  c_get->add_option("DEVICE", get.device, "The box and tuner")->required();
  c_get->add_option("NAME", get.name, "Variable name")->required();
  CLI::App *c_set = app.add_subcommand(
      "set", "Set a variable and print the value the box now holds");
  c_set->add_option("DEVICE", set.device, "The box and tuner")->required();
  c_set->add_option("NAME", set.name, "Variable name")->required();
  c_set->add_option("VALUE", set.value, "New value")->required();

  // status
  lt::StatusOptions status;
  CLI::App *c_status = app.add_subcommand(
      "status",
      "The tuner's status, its figures graded in the library's "
      "colours");
  c_status->add_option("DEVICE", status.device, "The box and tuner")
      ->required();
  c_status->add_flag("--watch,-w", status.watch,
                     "Refresh once a second until Ctrl-C");
  c_status->add_flag("--json", status.json,
                     "Print JSON (one object per line with --watch)");

  // scan
  lt::ScanOptions scan;
  CLI::App *c_scan = app.add_subcommand(
      "scan", "Scan channel plans and print the line-up of programs found");
  c_scan->add_option("DEVICE", scan.device, "The box (and tuner)")->required();
  c_scan
      ->add_option("--map", scan.map,
                   "Plans to scan: names (us-bcast,us-cable,us-hrc,us-irc,"
                   "uk-bcast,nz-bcast), or from the box's model: auto "
                   "(its antenna plans), cable, all")
      ->capture_default_str();
  c_scan->add_option("--tuners", scan.tuners,
                     "Tuners to scan with at once: all, or a list such as "
                     "0,1 (default: the DEVICE's tuner)");
  c_scan->add_option("--format", scan.format, "Line-up format")
      ->check(CLI::IsMember({"text", "json", "csv"}))
      ->capture_default_str();
  c_scan
      ->add_option("-o,--output", scan.output,
                   "Write the line-up to FILE instead of stdout")
      ->type_name("FILE");
  c_scan->add_flag("--quiet,-q", scan.quiet, "No progress bar");

  // save
  lt::SaveOptions save;
  CLI::App *c_save = app.add_subcommand(
      "save",
      "Save the tuner's transport stream to FILE, or to stdout "
      "with -");
  c_save->add_option("DEVICE", save.device, "The box and tuner")->required();
  c_save->add_option("FILE", save.file, "Output file, - for stdout")
      ->required();
  c_save
      ->add_option("--seconds", save.seconds,
                   "Stop after this many seconds (default: at Ctrl-C)")
      ->check(CLI::PositiveNumber);
  c_save
      ->add_option("--program", save.program,
                   "Only this program of the multiplex (sets "
                   "/tunerN/program)")
      ->check(CLI::Range(0, 65535));
  c_save->add_option("--channel", save.channel,
                     "Tune first (\"auto:473000000\", \"us-bcast:14\") and "
                     "wait for lock");
  c_save->add_flag("--quiet,-q", save.quiet, "No statistics on stderr");

  // plot
  lt::PlotOptions plot;
  CLI::App *c_plot = app.add_subcommand(
      "plot", "Draw the tuner's constellation from its plot samples");
  c_plot->add_option("DEVICE", plot.device, "The box and tuner")->required();
  c_plot->add_option("--svg", plot.svg, "Also write it as an SVG file")
      ->type_name("FILE");
  c_plot->add_option("--reads", plot.reads, "Sample sets to read")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  c_plot->add_option("--width", plot.width, "Width in characters")
      ->check(CLI::Range(8, 200))
      ->capture_default_str();
  c_plot->add_option("--height", plot.height, "Height in characters")
      ->check(CLI::Range(4, 100))
      ->capture_default_str();

  // upgrade
  lt::UpgradeOptions upgrade;
  CLI::App *c_upgrade = app.add_subcommand(
      "upgrade",
      "Upload a firmware image; exit 0 when the box accepts it, 1 "
      "when it refuses");
  c_upgrade->add_option("DEVICE", upgrade.device, "The box")->required();
  c_upgrade->add_option("FILE", upgrade.file, "Firmware image")->required();

  // channels
  lt::ChannelsOptions channels;
  CLI::App *c_channels =
      app.add_subcommand("channels",
                         "The built-in channel plans, and conversions between "
                         "channels and frequencies");
  c_channels->add_option("--map", channels.map,
                         "Only these plans (names, comma separated)");
  CLI::Option *o_freq = c_channels->add_option(
      "--frequency", channels.frequency,
      "The channels at this frequency (Hz; or with k, M, G: 473M)");
  CLI::Option *o_chan = c_channels->add_option(
      "--channel", channels.channel,
      "The frequency of channel N in each plan (or PLAN:N)");
  o_freq->excludes(o_chan);
  c_channels->add_flag("--json", channels.json, "Print JSON");

  // dhcp
  lt::DhcpOptions dhcp;
  std::string dhcp_bind;
  CLI::App *c_dhcp = app.add_subcommand(
      "dhcp",
      "Give link-local addresses to boxes on a network without DHCP, "
      "until Ctrl-C");
  c_dhcp
      ->add_option("--bind", dhcp_bind,
                   "Serve only the link of this 169.254.x.y address of "
                   "this host (default: every interface)")
      ->type_name("ADDR")
      ->check(IpValidator());

  // demo
  lt::DemoOptions demo;
  CLI::App *c_demo = app.add_subcommand(
      "demo",
      "Run every command against an emulated box started in this "
      "process");
  c_demo->add_option("--tuners", demo.tuners, "Tuners of the emulated box")
      ->check(CLI::Range(1, 8))
      ->capture_default_str();
  c_demo->add_option("--seconds", demo.seconds, "Seconds of stream to save")
      ->check(CLI::Range(0.5, 60.0))
      ->capture_default_str();
  c_demo->add_flag("--keep", demo.keep,
                   "Keep the saved stream and the firmware image");

  // serve
  lumaserve::ServeOptions serve;
  CLI::App *c_serve = app.add_subcommand(
      "serve",
      "HTTP gateway: every box's programs as stream URLs, a playlist, a "
      "JSON API and a web page");
  lumaserve::add_serve_options(c_serve, &serve);

  for (CLI::App *sub : app.get_subcommands({})) sub->footer(kFooter);

  // An unknown command says so, rather than CLI11's "a subcommand is
  // required".
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--debug") {
      i++;
      continue;
    }
    if (a.empty() || a[0] == '-') continue;
    bool known = false;
    for (CLI::App *sub : app.get_subcommands({}))
      known = known || sub->get_name() == a;
    if (!known) {
      lt::error("unknown command \"%s\" (lumatuner --help lists them)",
                a.c_str());
      return kExitUsage;
    }
    break;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }

  if (!debug_file.empty() && !lt::open_debug_log(debug_file)) {
    lt::error("--debug: cannot open %s", debug_file.c_str());
    return lt::kExitFailed;
  }
  int code = kExitUsage;
  if (c_discover->parsed()) {
    if (!discover_ip.empty()) discover.ip = ip_of(discover_ip);
    if (!discover_id.empty()) lt::parse_hex32(discover_id, &discover.id);
    if (!discover_type.empty() && discover_type != "any")
      discover.type = static_cast<uint32_t>(
          std::strtoull(discover_type.c_str(), nullptr, 0));
    code = lt::cmd_discover(discover, stdout);
  } else if (c_get->parsed()) {
    code = lt::cmd_getset(get);
  } else if (c_set->parsed()) {
    code = lt::cmd_getset(set);
  } else if (c_status->parsed()) {
    code = lt::cmd_status(status, stdout);
  } else if (c_scan->parsed()) {
    code = lt::cmd_scan(scan);
  } else if (c_save->parsed()) {
    code = lt::cmd_save(save);
  } else if (c_plot->parsed()) {
    code = lt::cmd_plot(plot, stdout);
  } else if (c_upgrade->parsed()) {
    code = lt::cmd_upgrade(upgrade);
  } else if (c_channels->parsed()) {
    code = lt::cmd_channels(channels, stdout);
  } else if (c_dhcp->parsed()) {
    if (!dhcp_bind.empty()) dhcp.bind = ip_of(dhcp_bind);
    code = lt::cmd_dhcp(dhcp);
  } else if (c_demo->parsed()) {
    code = lt::cmd_demo(demo);
  } else if (c_serve->parsed()) {
    serve.debug = lt::debug_log();
    code = lumaserve::run_serve(serve);
  }
  std::fflush(stdout);
  lt::close_debug_log();
  return code;
}
