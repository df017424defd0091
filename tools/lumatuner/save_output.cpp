#include "save_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "errors.h"
#include "stop_signals.h"

namespace lt {

namespace {

// How long a reader may take, once a stop is asked for, to take the rest
// of a packet that it took the start of.
constexpr int kPacketGraceMs = 1000;

}  // namespace

WriteResult write_all(int fd, const uint8_t *data, size_t size, size_t *written,
                      int *saved_errno) {
  size_t &done = *written;
  done = 0;
  double grace_until = 0;
  while (done < size) {
    size_t chunk = size - done;
    if (stop_requested()) {
      size_t in_packet = done % 188;
      if (in_packet == 0) return WriteResult::kStopped;
      // Only what the packet lacks, and only once the reader can take
      // it, so that no write blocks past the grace.
      chunk = 188 - in_packet;
      double now = now_seconds();
      if (grace_until == 0) grace_until = now + kPacketGraceMs / 1000.0;
      int left_ms = static_cast<int>((grace_until - now) * 1000);
      pollfd p{fd, POLLOUT, 0};
      if (left_ms <= 0 || poll(&p, 1, left_ms) <= 0 ||
          !(p.revents & (POLLOUT | POLLERR | POLLHUP)))
        return WriteResult::kStopped;
    }
    ssize_t n = write(fd, data + done, chunk);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    *saved_errno = n < 0 ? errno : EIO;
    return *saved_errno == EPIPE ? WriteResult::kGone : WriteResult::kFailed;
  }
  return WriteResult::kOk;
}

Output::~Output() {
  if (fd_ > STDOUT_FILENO) close(fd_);
  if (created_ && !kept_) unlink(path_.c_str());
}

bool Output::open_for(const std::string &path) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return true;
  }
  path_ = path;
  fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0 && errno == ENOENT) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    created_ = fd_ >= 0;
  }
  if (fd_ < 0) {
    error("%s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

bool Output::begin(int *saved_errno) {
  kept_ = true;
  if (fd_ == STDOUT_FILENO || ftruncate(fd_, 0) == 0) return true;
  *saved_errno = errno;
  return false;
}

bool Output::close_file() {
  if (fd_ <= STDOUT_FILENO) return true;
  int fd = fd_;
  fd_ = -1;
  return close(fd) == 0;
}

}  // namespace lt
