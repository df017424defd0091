// An emulated box as a user runs one: lumatuner-box as a process of its
// own on a loopback address of its own, asked about its tuners through the
// library as any host asks a box.
#ifndef LUMATUNER_TESTS_BOX_PROCESS_H
#define LUMATUNER_TESTS_BOX_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lumatuner.h"

namespace lttest {

// The box emulator and the tool (whose `serve` is the gateway), built
// beside the tests.
const char *box_program();
const char *tool_program();

class BoxProcess {
 public:
  BoxProcess() = default;
  // Stops the box (SIGTERM).
  ~BoxProcess();
  BoxProcess(const BoxProcess &) = delete;
  BoxProcess &operator=(const BoxProcess &) = delete;

  // `lumatuner-box --ip IP --tuners N ARGS...`, its output appended to
  // log_path (a box already running here is killed first), then waits up
  // to `seconds` until its first and last tuners answer. False when it
  // did not start or does not answer; log() says why.
  bool start(const std::string &ip, int tuners,
             const std::vector<std::string> &args, const std::string &log_path,
             int seconds = 10);
  // Starts it again as it was last started, or with other arguments.
  bool restart();
  bool restart(const std::vector<std::string> &args);
  // Gone at once, as a box that loses its power.
  void kill();
  // Asked to stop: its exit code (see stop_program).
  int stop(int sig = SIGTERM);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string &ip() const { return ip_; }
  // The address in host order, as lumatuner_device_create takes it.
  uint32_t address() const;
  int tuners() const { return tuners_; }
  // What it wrote so far.
  std::string log() const;

  // A handle on one of its tuners, made on first use and kept until the
  // box is stopped or started again.
  lumatuner_device_t *tuner(uint32_t index);
  // The box's own word on a tuner's target and channel ("" when it does
  // not answer).
  std::string target(uint32_t index);
  std::string channel(uint32_t index);
  // Tuners whose target is other than "none" (those that do not answer
  // count as busy).
  int busy_tuners();
  // Waits (loosely) until `n` of its tuners stream; whether they do.
  bool wait_busy(int n, int seconds = 15);

 private:
  void drop_handles();

  std::string ip_, log_path_;
  int tuners_ = 0;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  std::map<uint32_t, lumatuner_device_t *> handles_;
};

}  // namespace lttest

#endif
