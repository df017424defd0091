// What the POSIX socket files share: the descriptor behind a Socket, the
// retry of a call that a signal interrupted, the readiness wait, and the
// mapping of a failed call onto kIoTimeout or kIoError.
#ifndef LUMATUNER_OS_POSIX_IO_H
#define LUMATUNER_OS_POSIX_IO_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "os/os.h"

namespace lumatuner::os::posix {

inline int fd(Socket s) { return static_cast<int>(s); }

// Microseconds of the monotonic clock, for deadlines that a change of the
// wall clock must not stretch.
inline uint64_t monotonic_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Waits up to timeout_us until one of socks is readable; ready[i] tells
// which. Returns the number readable, 0 on time-out, -1 on failure. An
// interrupted poll goes on with what is left of the time-out.
inline int poll_readable(const Socket *socks, size_t count, bool *ready,
                         uint64_t timeout_us) {
  pollfd fds[64];
  if (count > 64) return -1;
  for (size_t i = 0; i < count; i++) {
    fds[i].fd = fd(socks[i]);
    fds[i].events = POLLIN;
    fds[i].revents = 0;
  }
  uint64_t deadline = monotonic_us() + timeout_us;
  int r;
  for (;;) {
    uint64_t now = monotonic_us();
    int left_ms =
        now >= deadline ? 0 : static_cast<int>((deadline - now + 999) / 1000);
    r = ::poll(fds, count, left_ms);
    if (r >= 0 || errno != EINTR) break;
  }
  if (r < 0) return -1;
  for (size_t i = 0; i < count; i++)
    ready[i] = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  return r;
}

// The socket's time-out option (SO_RCVTIMEO or SO_SNDTIMEO) in
// microseconds, into *configured as set; 0 when there is none or it cannot
// be read.
inline uint64_t socket_timeout_us(int sock, int timeout_option,
                                  timeval *configured) {
  *configured = timeval{0, 0};
  socklen_t len = sizeof(*configured);
  if (getsockopt(sock, SOL_SOCKET, timeout_option, configured, &len) != 0)
    *configured = timeval{0, 0};
  return static_cast<uint64_t>(configured->tv_sec) * 1000000u +
         static_cast<uint64_t>(configured->tv_usec);
}

// Calls call again for as long as it fails with EINTR. Only for calls that
// cannot block; a blocking socket call uses retry_within_timeout.
template <typename Call>
auto retry_interrupted(Call call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

// Runs a blocking socket call whose wait the socket's time-out option
// (SO_RCVTIMEO or SO_SNDTIMEO) bounds. A signal that interrupts it must not
// restart the whole time-out, or a host with a periodic timer would wait for
// ever: each retry gets only what is left of the time-out measured from the
// first call (the option is narrowed for it and put back afterwards), and a
// call that runs out fails as a time-out does, with EAGAIN.
template <typename Call>
auto retry_within_timeout(int sock, int timeout_option, Call call) {
  uint64_t start = monotonic_us();
  auto r = call();
  if (!(r < 0 && errno == EINTR)) return r;
  timeval configured;
  uint64_t total = socket_timeout_us(sock, timeout_option, &configured);
  if (total == 0) return retry_interrupted(call);  // the wait is unbounded
  bool narrowed = false;
  for (;;) {
    uint64_t elapsed = monotonic_us() - start;
    if (elapsed >= total) {
      r = -1;
      errno = EAGAIN;
      break;
    }
    uint64_t left = total - elapsed;
    timeval tv;
    tv.tv_sec = static_cast<time_t>(left / 1000000u);
    tv.tv_usec = static_cast<suseconds_t>(left % 1000000u);
    narrowed =
        setsockopt(sock, SOL_SOCKET, timeout_option, &tv, sizeof(tv)) == 0 ||
        narrowed;
    r = call();
    if (!(r < 0 && errno == EINTR)) break;
  }
  if (narrowed) {
    int saved = errno;
    setsockopt(sock, SOL_SOCKET, timeout_option, &configured,
               sizeof(configured));
    errno = saved;
  }
  return r;
}

// A byte count, or the failure that errno describes: a socket time-out
// reads EAGAIN or EWOULDBLOCK.
inline int64_t io_result(ssize_t n) {
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK ? kIoTimeout : kIoError;
}

}  // namespace lumatuner::os::posix

#endif
