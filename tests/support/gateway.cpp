/*
 * Starts the gateway as a child process, talks to it through curl command lines, and stops it with
 * a signal. get(), post() and del() build the argument text and hand it to Gateway::curl(), which
 * adds the time limit and scratch directory; the free curl() then runs it and reads the reply back
 * from files. start() polls get(), so it stores the port and log path first.
 */
#include "support/gateway.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/netns.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace lttest {

namespace {

// A file name in `dir` that no other request of this process uses.
std::string scratch_file(const std::string &dir, const char *what) {
  // The process id keeps parallel test processes apart, the counter the requests of one: process
  // 1234 makes reply1234_0.body, then reply1234_1.head.
  static std::atomic<unsigned> requests{0};
  return (fs::path(dir) / ("reply" + std::to_string(::getpid()) + "_" +
                           std::to_string(requests.fetch_add(1)) + "." + what))
      .string();
}

}  // namespace

Reply curl(const std::string &args, int seconds, const std::string &scratch) {
  std::string body = scratch_file(scratch, "body");
  std::string head = scratch_file(scratch, "head");
  // The limit and the files go first: a test's own -D or --max-time, later
  // on the line, is the one curl takes.
  std::string code =
      sh_output("curl -s --max-time " + std::to_string(seconds) + " -o '" +
                body + "' -D '" + head + "' -w '%{http_code}' " + args);
  Reply r;
  // curl prints 000 when no response came, and empty output also converts to 0.
  r.code = std::atoi(code.c_str());
  r.body = file_text(body);
  r.head = file_text(head);
  // The error_code overloads do not throw, so a file that cannot be removed does not fail the
  // request.
  std::error_code ec;
  fs::remove(body, ec);
  fs::remove(head, ec);
  return r;
}

std::vector<std::string> gateway_command(
    const std::string &listen, const std::vector<std::string> &options) {
  std::vector<std::string> command = {tool_program(), "serve", "--listen",
                                      listen};
  command.insert(command.end(), options.begin(), options.end());
  return command;
}

std::vector<std::string> player_command(const std::string &url,
                                        const std::string &out) {
  // -N turns off curl's output buffering, so the stream reaches the file as it arrives.
  return {"curl", "-s", "-N", "-o", out, url};
}

fs::path scratch_dir(const std::string &name) {
  fs::path dir = fs::temp_directory_path() /
                 ("lt_" + name + "_" + std::to_string(::getpid()));
  // Process ids are reused, so a directory of this name may be left from an earlier run.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

Gateway::~Gateway() { stop(); }

bool Gateway::start(int port, const std::vector<std::string> &command,
                    const std::string &log_path, const std::string &ready_path,
                    int seconds) {
  port_ = port;
  log_path_ = log_path;
  pid_ = start_program(command, log_path);
  if (pid_ <= 0) return false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The deadline is checked only after a failed request, so with 20 seconds here and 10 per
  // request the wait can last about 30.
  while (get(ready_path).code != 200) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

int Gateway::stop(int sig, int seconds) {
  if (pid_ <= 0) return -1;
  int code = stop_program(pid_, sig, seconds);
  // Cleared so that a second stop(), such as the destructor's, signals nothing.
  pid_ = -1;
  return code;
}

std::string Gateway::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Gateway::said() const { return file_text(log_path_); }

std::string Gateway::scratch() const {
  fs::path dir = fs::path(log_path_).parent_path();
  // A bare log name such as "run.log" has no parent path, so the temporary directory is used.
  return dir.empty() ? fs::temp_directory_path().string() : dir.string();
}

Reply Gateway::curl(const std::string &args) const {
  return lttest::curl(args, request_seconds_, scratch());
}

Reply Gateway::get(const std::string &path, const std::string &args) const {
  return curl(args + " '" + url(path) + "'");
}

Reply Gateway::post(const std::string &path,
                    const std::string &json_body) const {
  std::string file = scratch_file(scratch(), "request");
  // A file spares the JSON any quoting on the command line. The temporary stream closes at the end
  // of this statement, so the body is on disk before curl reads it.
  std::ofstream(file, std::ios::binary) << json_body;
  Reply r = curl(
      "-X POST -H 'X-Lumatuner-Action: 1' -H 'Content-Type: "
      "application/json' --data-binary @'" +
      file + "' '" + url(path) + "'");
  std::error_code ec;
  fs::remove(file, ec);
  return r;
}

Reply Gateway::del(const std::string &path) const {
  return curl("-X DELETE -H 'X-Lumatuner-Action: 1' '" + url(path) + "'");
}

int Gateway::held_tuners() const {
  // With exceptions off, a body that is not JSON parses to a discarded value, which fails the
  // array check below.
  nlohmann::json boxes =
      nlohmann::json::parse(get("/api/boxes").body, nullptr, false);
  if (!boxes.is_array()) return -1;
  int n = 0;
  // Each box must have "tuners", as operator[] on a const object cannot add a missing key; a tuner
  // without "held" adds 0.
  for (const auto &b : boxes)
    for (const auto &t : b["tuners"]) n += t.value("held", false);
  return n;
}

pid_t ProcessList::start(const std::vector<std::string> &command,
                         const std::string &log_path) {
  pid_t pid = start_program(command, log_path);
  pids_.push_back(pid);
  return pid;
}

void ProcessList::kill_all() {
  for (pid_t p : pids_) stop_program(p, SIGKILL);
  pids_.clear();
}

}  // namespace lttest
