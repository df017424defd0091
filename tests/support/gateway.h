// The gateway as a user runs it, for the tests that meet it from outside:
// `lumatuner serve` started as a process with the arguments a test gives,
// waited for until it answers, asked over HTTP by curl as a client on the
// machine asks it, and stopped with a signal. The boxes it serves are
// processes too (box_process.h), and it starts from a line-up file
// (lineup_file.h).
#ifndef LUMATUNER_TESTS_GATEWAY_H
#define LUMATUNER_TESTS_GATEWAY_H

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/box_process.h"
#include "support/lineup_file.h"

namespace lttest {

// What a request got: the status (0 when nothing answered), the body, and
// the response head as curl wrote it.
struct Reply {
  int code = 0;
  std::string body, head;
};

// curl with `args`, which hold the URL and whatever goes before it, giving
// up after `seconds`; the files it writes are kept in the directory
// `scratch` until it has answered.
Reply curl(const std::string &args, int seconds, const std::string &scratch);

// The command line of `lumatuner serve --listen LISTEN OPTIONS...`.
std::vector<std::string> gateway_command(
    const std::string &listen, const std::vector<std::string> &options);

// curl reading /stream/KEY (or any URL) into `out` until it is killed, as
// a player does.
std::vector<std::string> player_command(const std::string &url,
                                        const std::string &out = "/dev/null");

// A directory of the test's own under the system's temporary one, empty:
// lt_NAME_PID.
std::filesystem::path scratch_dir(const std::string &name);

class Gateway {
 public:
  Gateway() = default;
  // Stops a gateway still running (SIGTERM) without judging how it ended:
  // tests that do judge it call stop() themselves.
  ~Gateway();
  Gateway(const Gateway &) = delete;
  Gateway &operator=(const Gateway &) = delete;

  // Starts `command` (from gateway_command, or wrapped in a shell line)
  // that listens on 127.0.0.1:port, its output appended to log_path, and
  // waits up to `seconds` until GET ready_path answers 200. False when it
  // did not start or does not answer; said() tells why.
  bool start(int port, const std::vector<std::string> &command,
             const std::string &log_path,
             const std::string &ready_path = "/api/boxes", int seconds = 20);
  // Sends sig and waits for the end: its exit code (see stop_program), -1
  // when it was not running.
  int stop(int sig = SIGTERM, int seconds = 20);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string url(const std::string &path) const;
  const std::string &log_path() const { return log_path_; }
  // What it wrote so far.
  std::string said() const;

  // Seconds a request may take before curl gives up (10 unless set).
  void set_request_seconds(int seconds) { request_seconds_ = seconds; }

  // curl with `args`, which hold the URL and anything before it; its
  // files are kept beside the log.
  Reply curl(const std::string &args) const;
  // GET of a path, `args` put before the URL (headers, -I, --compressed).
  Reply get(const std::string &path, const std::string &args = "") const;
  // POST and DELETE with the action header every state change needs, the
  // POST's body sent as JSON.
  Reply post(const std::string &path, const std::string &json_body) const;
  Reply del(const std::string &path) const;

  // Tuners that /api/boxes says the gateway holds; -1 when it does not
  // answer with a list.
  int held_tuners() const;

 private:
  std::string scratch() const;

  pid_t pid_ = -1;
  int port_ = 0;
  int request_seconds_ = 10;
  std::string log_path_;
};

// Programs a test starts beside the gateway (players, boxes of its own),
// killed when it ends.
class ProcessList {
 public:
  ProcessList() = default;
  ~ProcessList() { kill_all(); }
  ProcessList(const ProcessList &) = delete;
  ProcessList &operator=(const ProcessList &) = delete;

  // As start_program; the process is kept in the list even when it did
  // not start (-1).
  pid_t start(const std::vector<std::string> &command,
              const std::string &log_path);
  void kill_all();
  const std::vector<pid_t> &pids() const { return pids_; }
  pid_t back() const { return pids_.back(); }
  void pop_back() { pids_.pop_back(); }
  size_t size() const { return pids_.size(); }
  pid_t operator[](size_t i) const { return pids_[i]; }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace lttest

#endif
