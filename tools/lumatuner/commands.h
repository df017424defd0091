// The work of the lumatuner tool's commands. Each takes its parsed options
// and returns the process's exit code (exit_codes.h); the command objects
// (command.h) parse the command line into these, and the demo calls them
// as a user would run them.
#ifndef LUMATUNER_TOOL_COMMANDS_H
#define LUMATUNER_TOOL_COMMANDS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lt {

struct DiscoverOptions {
  uint32_t ip = 0;  // 0: broadcast on every local subnet
  uint32_t id = 0xFFFFFFFFu;
  uint32_t type = 0xFFFFFFFFu;
  bool json = false;
};
int cmd_discover(const DiscoverOptions &o, FILE *out);

struct GetSetOptions {
  std::string device;
  std::string name;
  std::string value;
  bool set = false;
};
int cmd_getset(const GetSetOptions &o);
// "/tunerN/name" for a bare name of the device's tuner.
std::string variable_name(const std::string &name, uint32_t tuner);

struct StatusOptions {
  std::string device;
  bool watch = false;
  bool json = false;
};
int cmd_status(const StatusOptions &o, FILE *out);

struct ScanOptions {
  std::string device;
  std::string map = "auto";
  std::string tuners;  // "" the device's tuner, "all", or "0,1,3"
  std::string format = "text";
  std::string output;  // "" or "-": stdout
  bool quiet = false;  // no progress bar even on a terminal
};
int cmd_scan(const ScanOptions &o);
// The scan of cmd_scan without the writing: the exit code, the line-up in
// *out when it is 0.
struct Lineup;
int scan_lineup(const ScanOptions &o, Lineup *out);

struct SaveOptions {
  std::string device;
  std::string file;    // "-": stdout
  double seconds = 0;  // 0: until stopped
  int program = -1;
  std::string channel;  // set first, then wait for lock
  bool quiet = false;
};
int cmd_save(const SaveOptions &o);

struct PlotOptions {
  std::string device;
  std::string svg;
  int reads = 8;
  int width = 32;   // characters; two dots each
  int height = 16;  // characters; four dots each
};
int cmd_plot(const PlotOptions &o, FILE *out);

struct UpgradeOptions {
  std::string device;
  std::string file;
};
int cmd_upgrade(const UpgradeOptions &o);

struct ChannelsOptions {
  std::string map;  // "" every plan
  std::string frequency;
  std::string channel;
  bool json = false;
};
int cmd_channels(const ChannelsOptions &o, FILE *out);

struct DhcpOptions {
  uint32_t bind = 0;
};
int cmd_dhcp(const DhcpOptions &o);

struct DemoOptions {
  uint32_t tuners = 4;
  double seconds = 3;
  bool keep = false;  // keep the saved stream and firmware files
};
int cmd_demo(const DemoOptions &o);

}  // namespace lt

#endif
