#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.h"
#include "exit_codes.h"

namespace lt {

namespace {

// Set once, by the main thread: the reader of stdout went away, or a
// failure to write it has been said.
bool g_stdout_was_closed = false;
bool g_reader_gone = false;
bool g_failure_said = false;

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

void guard_standard_streams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (is_open(fd)) continue;
    if (fd == 1) g_stdout_was_closed = true;
    // open gives the lowest free number, which is fd: the ones below it
    // are open by now.
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

bool stdout_writable() {
  if (g_stdout_was_closed) return false;
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

Flush flush_output(FILE *out) {
  errno = 0;
  bool flushed = std::fflush(out) == 0;
  int err = errno;
  if (flushed && !std::ferror(out)) return Flush::kOk;
  // The error flag stays set, so a reader that went away is remembered.
  if (err == EPIPE) g_reader_gone = true;
  if (g_reader_gone) return Flush::kGone;
  if (!g_failure_said) {
    g_failure_said = true;
    const char *name = out == stdout ? "stdout" : "output";
    if (g_stdout_was_closed && out == stdout)
      error("stdout is closed: nothing could be written");
    else
      error("%s: %s", name, err ? std::strerror(err) : "write failed");
  }
  return Flush::kFailed;
}

int exit_after_output(int code) {
  if (flush_output(stdout) == Flush::kFailed && code == kExitOk)
    return kExitFailed;
  return code;
}

}  // namespace lt
