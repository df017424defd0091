// Programs run as a user runs them, for tests of the tools: started with
// arguments, their output collected in files, stopped with a signal.
#ifndef LUMATUNER_TESTS_PROCESS_H
#define LUMATUNER_TESTS_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace lttest {

struct Finished {
  int code = -1;  // exit code; 128 + N when signal N ended it; -1 timed out
  std::string out, err;
};

// Runs args[0] with the arguments, stdin from /dev/null, and waits up to
// `seconds` (then kills it).
Finished run_program(const std::vector<std::string> &args, int seconds = 60);

// Starts args[0] with stdout and stderr appended to log_path; -1 on
// failure. A name without a slash is looked for on PATH, in run_program
// too.
pid_t start_program(const std::vector<std::string> &args,
                    const std::string &log_path);
// Sends sig and waits up to `seconds` (then SIGKILL): the exit code as
// run_program gives it.
int stop_program(pid_t pid, int sig, int seconds = 20);
// Waits up to `seconds` for a program to end by itself: its exit code as
// run_program gives it, or -1 when it still runs (and is left running).
int wait_program(pid_t pid, int seconds);

std::string file_text(const std::string &path);

// Whether a program of that name is on PATH.
bool have_command(const std::string &name);

// A page test: runs `python3 SCRIPT BASE_URL SHOT` (a script that drives
// headless Chromium and keeps a screenshot at SHOT, whose directory it
// makes), with what it says kept in log_path. Its exit code (0 all held,
// 77 no browser can be started here, else a failed check) and its words.
struct BrowserRun {
  int code = -1;
  std::string said;
};
BrowserRun run_browser_script(const std::string &script,
                              const std::string &base_url,
                              const std::string &shot,
                              const std::string &log_path);

// A TCP port of 127.0.0.1 that the kernel gave out as free a moment ago.
int free_tcp_port();

}  // namespace lttest

#endif
