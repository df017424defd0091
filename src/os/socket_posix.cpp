/*
 * IPv4 sockets on the POSIX calls. Addresses and ports are in host byte order for callers:
 * make_addr swaps them on the way in, ntohl and ntohs on the way out. Sends and receives pass
 * through retry_within_timeout, which deals with interrupting signals, and then io_result, which
 * turns errno into kIoTimeout or kIoError. Both rely on errno still being that of the failed call.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/os.h"
#include "os/posix_io.h"

namespace lumatuner::os {

using posix::fd;
using posix::io_result;
using posix::retry_within_timeout;

namespace {

sockaddr_in make_addr(uint32_t ip, uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

Socket udp_socket() {
  // SOCK_CLOEXEC sets close-on-exec as the socket is made, leaving no gap in which another
  // thread's fork and exec could pass it on.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  return s < 0 ? kInvalidSocket : s;
}

Socket tcp_socket() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return s < 0 ? kInvalidSocket : s;
}

void close_socket(Socket s) {
  if (s != kInvalidSocket) ::close(fd(s));
}

int last_socket_error() { return errno; }

bool set_int_option(Socket s, Option opt, int32_t value) {
  int level = SOL_SOCKET;
  int name;
  switch (opt) {
    case Option::kSendTimeoutMs:
    case Option::kRecvTimeoutMs: {
      // POSIX takes a timeval where other platforms take milliseconds.
      struct timeval tv;
      tv.tv_sec = value / 1000;
      // The remainder goes in as microseconds: 1500 ms becomes 1 s and 500000 us. A value of 0
      // gives a zero timeval, which means no time-out.
      tv.tv_usec = (value % 1000) * 1000;
      name = opt == Option::kSendTimeoutMs ? SO_SNDTIMEO : SO_RCVTIMEO;
      return setsockopt(fd(s), level, name, &tv, sizeof(tv)) == 0;
    }
    case Option::kBroadcast:
      name = SO_BROADCAST;
      break;
    case Option::kReuseAddr:
      name = SO_REUSEADDR;
      break;
    case Option::kRecvBufBytes:
      name = SO_RCVBUF;
      break;
    default:
      return false;
  }
  int v = value;
  return setsockopt(fd(s), level, name, &v, sizeof(v)) == 0;
}

bool bind_ipv4(Socket s, uint32_t ip, uint16_t port) {
  sockaddr_in a = make_addr(ip, port);
  return ::bind(fd(s), reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
}

// A connect that a signal interrupts goes on in the background; calling
// connect again would only say so. The rest of the wait is a poll for the
// outcome, bounded by what is left of the socket's send time-out (which is
// what bounds a blocking connect here).
bool connect_ipv4(Socket s, uint32_t ip, uint16_t port) {
  sockaddr_in a = make_addr(ip, port);
  uint64_t start = posix::monotonic_us();
  if (::connect(fd(s), reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0)
    return true;
  if (errno != EINTR) return false;
  timeval configured;
  uint64_t total = posix::socket_timeout_us(fd(s), SO_SNDTIMEO, &configured);
  pollfd p{fd(s), POLLOUT, 0};
  for (;;) {
    // A negative wait makes poll wait without limit, which is used when the socket has no send
    // time-out.
    int wait_ms = -1;
    if (total != 0) {
      // Measured from before the connect, so time spent there and in earlier polls counts, and
      // repeated signals cannot extend the wait.
      uint64_t elapsed = posix::monotonic_us() - start;
      if (elapsed >= total) {
        errno = EINPROGRESS;  // what a blocking connect that timed out says
        return false;
      }
      // Rounded up to whole milliseconds: 300 us left gives 1, where rounding down would give 0
      // and make the loop spin until the deadline.
      wait_ms = static_cast<int>((total - elapsed + 999) / 1000);
    }
    int r = ::poll(&p, 1, wait_ms);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return false;
  }
  int err = 0;
  socklen_t len = sizeof(err);
  // poll wakes for a refused connection as well as a completed one, so SO_ERROR tells them apart;
  // its value goes into errno for last_socket_error.
  if (getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  if (err != 0) {
    errno = err;
    return false;
  }
  return true;
}

bool local_address(Socket s, uint32_t *ip, uint16_t *port) {
  sockaddr_in a;
  socklen_t len = sizeof(a);
  if (getsockname(fd(s), reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return false;
  if (ip) *ip = ntohl(a.sin_addr.s_addr);
  if (port) *port = ntohs(a.sin_port);
  return true;
}

int64_t send(Socket s, const void *data, size_t size) {
  return io_result(retry_within_timeout(fd(s), SO_SNDTIMEO, [&] {
    // May take fewer bytes than size on a stream socket, and the count returned says how many.
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE.
    return ::send(fd(s), data, size, MSG_NOSIGNAL);
  }));
}

int64_t recv(Socket s, void *buf, size_t size) {
  // On a stream socket, 0 means that the peer has closed its side; it is neither kIoError nor
  // kIoTimeout.
  return io_result(retry_within_timeout(
      fd(s), SO_RCVTIMEO, [&] { return ::recv(fd(s), buf, size, 0); }));
}

int64_t send_to(Socket s, const void *data, size_t size, uint32_t ip,
                uint16_t port) {
  sockaddr_in a = make_addr(ip, port);
  return io_result(retry_within_timeout(fd(s), SO_SNDTIMEO, [&] {
    return ::sendto(fd(s), data, size, MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr *>(&a), sizeof(a));
  }));
}

Datagram recv_from(Socket s, void *buf, size_t size) {
  Datagram d{kIoError, false, 0, 0};
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  iovec iov{buf, size};
  msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_name = &a;
  msg.msg_namelen = sizeof(a);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // recvmsg is used because it reports in msg_flags whether the datagram was cut, which the plain
  // byte count cannot show.
  d.size = io_result(retry_within_timeout(
      fd(s), SO_RCVTIMEO, [&] { return ::recvmsg(fd(s), &msg, 0); }));
  if (d.size < 0) return d;
  // With a 1500-byte buffer and a 2000-byte datagram, size is 1500 and this is true; the other 500
  // bytes are discarded.
  d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  d.from_ip = ntohl(a.sin_addr.s_addr);
  d.from_port = ntohs(a.sin_port);
  return d;
}

}  // namespace lumatuner::os
