// What the POSIX socket files share: the descriptor behind a Socket, the
// retry of a call that a signal interrupted, and the mapping of a failed
// call onto kIoTimeout or kIoError.
#ifndef LUMATUNER_OS_POSIX_IO_H
#define LUMATUNER_OS_POSIX_IO_H

#include <sys/types.h>

#include <cerrno>
#include <cstdint>

#include "os/os.h"

namespace lumatuner::os::posix {

inline int fd(Socket s) { return static_cast<int>(s); }

// Calls call again for as long as it fails with EINTR.
template <typename Call>
auto retry_interrupted(Call call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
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
