/*
 * Opens the emulator's IPv4 sockets and converts addresses between text and integers. Both openers
 * go through bound_socket and add what their protocol needs. Addresses and ports are in host byte
 * order here and are swapped only at the system calls.
 */
#include "protocol/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumabox {

// The top byte comes first: 0x7F000001 gives 127.0.0.1.
std::string ip_text(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) +
         "." + std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

bool parse_ip(const std::string &text, uint32_t *ip) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *ip = ntohl(a.s_addr);
  return true;
}

namespace {

int bound_socket(int type, uint32_t ip, uint16_t port, int recv_timeout_ms) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (recv_timeout_ms > 0) {
    // Split into seconds and microseconds: 1500 ms gives 1 and 500000. Without a positive
    // time-out, receives block.
    timeval tv{recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    // close may change errno, and callers rely on it for the reason bind failed.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

int bind_udp(uint32_t ip, uint16_t port, int recv_timeout_ms) {
  int fd = bound_socket(SOCK_DGRAM, ip, port, recv_timeout_ms);
  if (fd >= 0) {
    int one = 1;
    // Without this option the system refuses sends to a broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
  }
  return fd;
}

int listen_tcp(uint32_t ip, uint16_t port, int recv_timeout_ms) {
  int fd = bound_socket(SOCK_STREAM, ip, port, recv_timeout_ms);
  if (fd >= 0 && ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool send_all(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    // A signal that interrupts the call before any byte went out is no failure, so the same bytes
    // are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the data; the loop goes on with the rest.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace lumabox
