// Appending to a log file that may be a FIFO or a pipe: opened without
// blocking, written with a bounded wait, and a reader that went away is an
// error, not a SIGPIPE that ends the host.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "os/os.h"
#include "os/posix_io.h"

namespace lumatuner::os {

namespace {

// Blocks SIGPIPE on this thread while alive; a SIGPIPE that a write raised
// meanwhile is taken off the thread before the old mask comes back, so it
// never reaches the host.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // A SIGPIPE already pending belongs to someone else; leave it be.
    if (sigpending(&pending) == 0)
      was_pending_ = sigismember(&pending, SIGPIPE);
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeHeld() {
    if (!blocked_) return;
    if (raised_ && !was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld &) = delete;
  SigpipeHeld &operator=(const SigpipeHeld &) = delete;
  void note_epipe() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool blocked_ = false;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

File open_append(const char *path) {
  // O_NONBLOCK makes the open of a FIFO without a reader fail at once
  // (ENXIO) and bounds writes to a full pipe; regular files ignore it.
  int f = posix::retry_interrupted([&] {
    return ::open(
        path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
        0666);
  });
  return f < 0 ? kInvalidFile : f;
}

int64_t write_all(File f, const void *data, size_t size, uint32_t timeout_ms) {
  const char *p = static_cast<const char *>(data);
  size_t done = 0;
  uint64_t deadline = posix::monotonic_us() + uint64_t{timeout_ms} * 1000u;
  SigpipeHeld held;
  while (done < size) {
    ssize_t n = ::write(static_cast<int>(f), p + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      uint64_t now = posix::monotonic_us();
      if (now >= deadline) return done == 0 ? kIoTimeout : kIoError;
      pollfd w{static_cast<int>(f), POLLOUT, 0};
      if (::poll(&w, 1, static_cast<int>((deadline - now + 999) / 1000)) < 0 &&
          errno != EINTR)
        return kIoError;
      continue;
    }
    if (n < 0 && errno == EPIPE) held.note_epipe();
    return kIoError;
  }
  return static_cast<int64_t>(size);
}

void close_file(File f) {
  if (f != kInvalidFile) ::close(static_cast<int>(f));
}

}  // namespace lumatuner::os
