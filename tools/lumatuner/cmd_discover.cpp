// discover: every box that answers, as text or JSON.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "command.h"
#include "commands.h"
#include "errors.h"
#include "exit_codes.h"
#include "lumatuner.h"
#include "texts.h"
#include "validators.h"
#include "values.h"

namespace lt {

using json = nlohmann::ordered_json;

// Hands the three filters to the library in one call, then prints the answers. A negative count
// means that the search itself failed, and no list is printed. Zero means a search without
// answers: JSON still gets its document, with an empty list, before the command returns
// kExitUnreachable.
int cmd_discover(const DiscoverOptions &o, FILE *out) {
  constexpr int kMax = 64;
  // Not initialized, so both loops below stop at n and never touch the entries after it. The call
  // gets kMax as the room there is.
  lumatuner_found_device_t found[kMax];
  int n =
      lumatuner_discover_find_devices_custom(o.ip, o.type, o.id, found, kMax);
  if (n < 0) {
    error("discovery failed (no usable network interface or socket)");
    return kExitFailed;
  }
  if (o.json) {
    // Made an array at once, so that a search without answers prints [] and not null.
    json list = json::array();
    for (int i = 0; i < n; i++)
      list.push_back({{"id", hex_id(found[i].device_id)},
                      {"id_valid", lumatuner_discover_validate_device_id(
                                       found[i].device_id) == 1},
                      {"type", found[i].device_type},
                      {"ip", ip_text(found[i].ip_addr)}});
    json j;
    j["devices"] = list;
    std::fprintf(out, "%s\n", j.dump(2).c_str());
  } else {
    // A box whose identifier fails the check is still listed, marked INVALID. Only a result of
    // exactly 1 counts as valid, here and in the JSON.
    for (int i = 0; i < n; i++)
      std::fprintf(
          out, "%s  type %u  at %s  (check digit %s)\n",
          hex_id(found[i].device_id).c_str(), found[i].device_type,
          ip_text(found[i].ip_addr).c_str(),
          lumatuner_discover_validate_device_id(found[i].device_id) == 1
              ? "valid"
              : "INVALID");
  }
  // The message repeats the address if one was given, but not the identifier or type asked for.
  if (n == 0) {
    error("no box answered%s%s", o.ip ? " at " : "",
          o.ip ? ip_text(o.ip).c_str() : "");
    return kExitUnreachable;
  }
  return kExitOk;
}

namespace {

class DiscoverCommand : public Command {
 public:
  DiscoverCommand()
      : Command("discover",
                "List every box that answers, with its identifier, type and "
                "address") {}

  void add_options(CLI::App *cmd) override {
    cmd->add_option("--ip", ip_,
                    "Ask only this address (default: broadcast on every "
                    "local subnet)")
        ->type_name("ADDR")
        ->check(ip_validator());
    cmd->add_option("--id", id_,
                    "Only the box with this identifier (hexadecimal)")
        ->type_name("ID")
        ->check(hex_id_validator());
    cmd->add_option("--type", type_,
                    "Only boxes of this device type (1 is a tuner; "
                    "default any)")
        ->type_name("TYPE")
        ->check(device_type_validator());
    cmd->add_flag("--json", options_.json, "Print JSON");
  }

  // An option that was left out has an empty text, and its field in options_ keeps the default.
  int run() override {
    // The checks above have read each text already.
    if (!ip_.empty()) parse_ip(ip_, &options_.ip);
    if (!id_.empty()) parse_hex32(id_, &options_.id);
    if (!type_.empty()) parse_device_type(type_, &options_.type);
    return cmd_discover(options_, stdout);
  }

 private:
  DiscoverOptions options_;
  // The options as typed; run() turns them into the numbers in options_.
  std::string ip_, id_, type_;
};

}  // namespace

std::unique_ptr<Command> discover_command() {
  return std::make_unique<DiscoverCommand>();
}

}  // namespace lt
