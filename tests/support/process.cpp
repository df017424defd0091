/*
 * Child programs are started with posix_spawnp, their output sent to files, and waited for by
 * polling waitpid against a deadline. run_program does the whole round and reads the files back;
 * start_program hands the caller a bare pid, which wait_program or stop_program must then reap.
 * All three waits turn the wait status into a code in the same way. The page script and the PATH
 * probe go through the shell instead.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char **environ;

namespace lttest {

namespace {

// Both outputs may name the same file, and each is opened on its own: O_APPEND, as start_program
// passes it, keeps them from writing over each other. args must hold at least the program.
pid_t spawn_with(const std::vector<std::string> &args, const char *out_path,
                 const char *err_path, int out_flags) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path, out_flags, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path, out_flags, 0644);
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return r == 0 ? pid : -1;
}

// Deaths by signal follow the shell's convention: SIGKILL, number 9, gives 137.
int code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits up to `seconds` for pid; -1 when it is still running then.
int wait_for_exit(pid_t pid, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Looked at before the deadline, so a program that has ended is reaped even with a wait of 0
    // seconds.
    if (r == pid) return code_of(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool have_command(const std::string &name) {
  std::string probe = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

BrowserRun run_browser_script(const std::string &script,
                              const std::string &base_url,
                              const std::string &shot,
                              const std::string &log_path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(shot).parent_path(),
                                      ec);
  std::string cmd = "python3 '" + script + "' '" + base_url + "' '" + shot +
                    "' > '" + log_path + "' 2>&1";
  int r = std::system(cmd.c_str());
  BrowserRun run;
  // system() gives a wait status, not the exit code, so a 77 has to be unpacked from it.
  run.code = r != -1 && WIFEXITED(r) ? WEXITSTATUS(r) : -1;
  run.said = file_text(log_path);
  return run;
}

int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Port 0, left by the zeroed address, makes the kernel choose; getsockname then tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

Finished run_program(const std::vector<std::string> &args, int seconds) {
  char out_path[] = "/tmp/lt_run_out_XXXXXX";
  char err_path[] = "/tmp/lt_run_err_XXXXXX";
  // mkstemp creates the file and fills in the name, so the open for the child needs no O_CREAT.
  close(mkstemp(out_path));
  close(mkstemp(err_path));
  Finished f;
  pid_t pid = spawn_with(args, out_path, err_path, O_WRONLY | O_TRUNC);
  if (pid > 0) {
    f.code = wait_for_exit(pid, seconds);
    if (f.code == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  f.out = file_text(out_path);
  f.err = file_text(err_path);
  std::remove(out_path);
  std::remove(err_path);
  return f;
}

pid_t start_program(const std::vector<std::string> &args,
                    const std::string &log_path) {
  return spawn_with(args, log_path.c_str(), log_path.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND);
}

int wait_program(pid_t pid, int seconds) {
  return pid > 0 ? wait_for_exit(pid, seconds) : -1;
}

int stop_program(pid_t pid, int sig, int seconds) {
  // kill() takes 0 as the whole process group and -1 as every process it may signal, so a failed
  // start must stop here.
  if (pid <= 0) return -1;
  kill(pid, sig);
  int code = wait_for_exit(pid, seconds);
  if (code == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return code;
}

}  // namespace lttest
