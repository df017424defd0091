/*
 * Runs the emulated box as a child process and asks it about its tuners through library handles.
 * start() launches the command, then polls target() on the first and last tuner until both answer.
 * tuner() creates handles on demand and caches them by index; kill() and stop() end the process
 * and empty that cache, so a pointer from tuner() must not be used after either.
 */
#include "support/box_process.h"

#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include "support/process.h"

namespace lttest {

const char *box_program() { return LT_BOX_BIN; }
const char *tool_program() { return LT_SERVE_BIN; }

BoxProcess::~BoxProcess() { stop(); }

bool BoxProcess::start(const std::string &ip, int tuners,
                       const std::vector<std::string> &args,
                       const std::string &log_path, int seconds) {
  // Cached handles are keyed by index alone, so those made for an earlier address must go before
  // target() is asked below.
  kill();
  ip_ = ip;
  tuners_ = tuners;
  args_ = args;
  log_path_ = log_path;
  std::vector<std::string> command = {box_program(), "--ip", ip, "--tuners",
                                      std::to_string(tuners)};
  command.insert(command.end(), args.begin(), args.end());
  pid_ = start_program(command, log_path);
  if (pid_ <= 0) return false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // With 4 tuners the last index is 3; with 0 the guard keeps it at 0, where -1 would turn into
  // 4294967295.
  uint32_t last = static_cast<uint32_t>(tuners > 0 ? tuners - 1 : 0);
  while (target(0).empty() || target(last).empty()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool BoxProcess::restart() { return start(ip_, tuners_, args_, log_path_); }

bool BoxProcess::restart(const std::vector<std::string> &args) {
  return start(ip_, tuners_, args, log_path_);
}

void BoxProcess::kill() {
  if (pid_ > 0) stop_program(pid_, SIGKILL);
  pid_ = -1;
  drop_handles();
}

int BoxProcess::stop(int sig) {
  int code = pid_ > 0 ? stop_program(pid_, sig) : -1;
  pid_ = -1;
  drop_handles();
  return code;
}

uint32_t BoxProcess::address() const {
  in_addr a{};
  if (inet_pton(AF_INET, ip_.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

std::string BoxProcess::log() const { return file_text(log_path_); }

lumatuner_device_t *BoxProcess::tuner(uint32_t index) {
  // A reference into the map, so the assignment below caches the handle; after a failed create the
  // null stays and the next call tries again.
  lumatuner_device_t *&hd = handles_[index];
  if (!hd) hd = lumatuner_device_create(DEVICE_ID_ANY, address(), index);
  return hd;
}

std::string BoxProcess::target(uint32_t index) {
  lumatuner_device_t *hd = tuner(index);
  char *t = nullptr;
  if (!hd || lumatuner_device_get_tuner_target(hd, &t) != 1) return "";
  return t;
}

std::string BoxProcess::channel(uint32_t index) {
  lumatuner_device_t *hd = tuner(index);
  char *c = nullptr;
  if (!hd || lumatuner_device_get_tuner_channel(hd, &c) != 1) return "";
  return c;
}

int BoxProcess::busy_tuners() {
  int n = 0;
  for (int t = 0; t < tuners_; t++)
    n += target(static_cast<uint32_t>(t)) != "none";
  return n;
}

bool BoxProcess::wait_busy(int n, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (busy_tuners() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more count after the deadline, so that seconds = 0 still checks once.
  return busy_tuners() == n;
}

void BoxProcess::drop_handles() {
  for (auto &[index, hd] : handles_)
    if (hd) lumatuner_device_destroy(hd);
  handles_.clear();
}

}  // namespace lttest
