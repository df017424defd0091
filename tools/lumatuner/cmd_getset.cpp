// get and set: one variable of the box or of the device's tuner.
#include <cstdio>
#include <cstring>

#include "command.h"
#include "commands.h"
#include "device.h"
#include "errors.h"
#include "exit_codes.h"
#include "values.h"

namespace lt {

namespace {

// Adds a line break only where the value does not end in one, so "abc" gains one and "abc\n" does
// not; an empty value prints a blank line. The test for n == 0 must come first, as value[n - 1]
// would otherwise read outside the string.
void print_value(FILE *out, const char *value) {
  std::fputs(value, out);
  size_t n = std::strlen(value);
  if (n == 0 || value[n - 1] != '\n') std::fputc('\n', out);
}

}  // namespace

// A leading slash marks a full name, which is kept. Any other name goes under the tuner: "status"
// with tuner 1 becomes "/tuner1/status". cmd_plot() builds the name for its refusal message here
// too.
std::string variable_name(const std::string &name, uint32_t tuner) {
  if (!name.empty() && name[0] == '/') return name;
  return "/tuner" + std::to_string(tuner) + "/" + name;
}

int cmd_getset(const GetSetOptions &o) {
  Device hd = open_or_complain(o.device);
  if (!hd) return kExitUsage;
  std::string name =
      variable_name(o.name, lumatuner_device_get_tuner(hd.get()));
  std::string why;
  // Checked before the request is sent. A get has no value to check and passes null.
  if (!getset_request_fits(name, o.set ? &o.value : nullptr, &why)) {
    error("%s %s: %s", o.set ? "set" : "get", o.device.c_str(), why.c_str());
    return kExitUsage;
  }
  char *value = nullptr;
  char *err = nullptr;
  // Above 0 the box gave a value, 0 is a refusal with its words in err, and below 0 there was no
  // answer. Only a value goes to stdout, so a script does not take a refusal for one.
  int r = o.set
              ? lumatuner_device_set_var(hd.get(), name.c_str(),
                                         o.value.c_str(), &value, &err)
              : lumatuner_device_get_var(hd.get(), name.c_str(), &value, &err);
  if (r > 0) {
    print_value(stdout, value ? value : "");
  } else if (r == 0) {
    std::fprintf(stderr, "%s\n", err ? err : "ERROR: refused");
  } else {
    no_answer(o.device);
  }
  return exit_of(r);
}

namespace {

class GetCommand : public Command {
 public:
  GetCommand()
      : Command("get",
                "Print a variable of the box (\"/sys/model\"), or of the "
                "device's tuner for a name without a slash (\"status\")") {}

  void add_options(CLI::App *cmd) override {
    cmd->add_option("DEVICE", options_.device, "The box and tuner")->required();
    cmd->add_option("NAME", options_.name, "Variable name")->required();
  }

  int run() override { return cmd_getset(options_); }

 private:
  GetSetOptions options_;
};

class SetCommand : public Command {
 public:
  SetCommand()
      : Command("set", "Set a variable and print the value the box now holds") {
    // This flag is all that tells cmd_getset() to write and not just read.
    options_.set = true;
  }

  void add_options(CLI::App *cmd) override {
    cmd->add_option("DEVICE", options_.device, "The box and tuner")->required();
    cmd->add_option("NAME", options_.name, "Variable name")->required();
    cmd->add_option("VALUE", options_.value, "New value")->required();
  }

  int run() override { return cmd_getset(options_); }

 private:
  GetSetOptions options_;
};

}  // namespace

std::unique_ptr<Command> get_command() {
  return std::make_unique<GetCommand>();
}

std::unique_ptr<Command> set_command() {
  return std::make_unique<SetCommand>();
}

}  // namespace lt
