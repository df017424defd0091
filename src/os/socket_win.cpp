// Winsock sockets. The host starts Winsock (WSAStartup) before its first
// call into the library; nothing here starts or stops it.
#include <cstring>

#include "os/os.h"
#include "os/win_io.h"
// mswsock.h needs the Winsock types first.
#include <mswsock.h>

namespace lumatuner::os {

using win::io_result;
using win::sock;

namespace {

sockaddr_in make_addr(uint32_t ip, uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return a;
}

Socket make_socket(int type, int protocol) {
  SOCKET s = ::socket(AF_INET, type, protocol);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // Child processes of the host must not inherit the library's sockets.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(s);
}

// The send time-out in milliseconds, 0 for none.
DWORD send_timeout_ms(SOCKET s) {
  DWORD ms = 0;
  int len = sizeof(ms);
  if (getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char *>(&ms),
                 &len) != 0)
    return 0;
  return ms;
}

// Winsock counts lengths in int; a larger buffer is offered in part.
int clamp_len(size_t size) {
  return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
}

}  // namespace

Socket udp_socket() {
  Socket s = make_socket(SOCK_DGRAM, IPPROTO_UDP);
  if (s == kInvalidSocket) return s;
  // Winsock reports an ICMP port-unreachable for an earlier datagram as
  // WSAECONNRESET on the next receive; a UDP socket here must go on
  // listening instead.
  BOOL report = FALSE;
  DWORD returned = 0;
  // Failure leaves the default, which only costs a spurious error later.
  WSAIoctl(sock(s), SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0,
           &returned, nullptr, nullptr);
  return s;
}

Socket tcp_socket() { return make_socket(SOCK_STREAM, IPPROTO_TCP); }

void close_socket(Socket s) {
  if (s != kInvalidSocket) ::closesocket(sock(s));
}

int last_socket_error() { return WSAGetLastError(); }

bool set_int_option(Socket s, Option opt, int32_t value) {
  int name;
  switch (opt) {
    case Option::kSendTimeoutMs:
      name = SO_SNDTIMEO;
      break;
    case Option::kRecvTimeoutMs:
      name = SO_RCVTIMEO;
      break;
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
  // Winsock takes the time-outs as a DWORD of milliseconds, the rest as int.
  if (name == SO_SNDTIMEO || name == SO_RCVTIMEO) {
    DWORD ms = static_cast<DWORD>(value);
    return setsockopt(sock(s), SOL_SOCKET, name,
                      reinterpret_cast<const char *>(&ms), sizeof(ms)) == 0;
  }
  int v = value;
  return setsockopt(sock(s), SOL_SOCKET, name,
                    reinterpret_cast<const char *>(&v), sizeof(v)) == 0;
}

bool bind_ipv4(Socket s, uint32_t ip, uint16_t port) {
  sockaddr_in a = make_addr(ip, port);
  return ::bind(sock(s), reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
}

// A blocking connect on Windows ignores SO_SNDTIMEO, which bounds it on
// the other platforms; so the connect runs non-blocking and a select waits
// for its outcome for as long as the send time-out allows.
bool connect_ipv4(Socket s, uint32_t ip, uint16_t port) {
  sockaddr_in a = make_addr(ip, port);
  DWORD timeout = send_timeout_ms(sock(s));
  u_long on = 1;
  if (ioctlsocket(sock(s), FIONBIO, &on) != 0) return false;
  bool ok = false;
  int error = 0;
  if (::connect(sock(s), reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
    ok = true;
  } else if ((error = WSAGetLastError()) == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock(s), &writable);
    FD_SET(sock(s), &failed);
    timeval tv{static_cast<long>(timeout / 1000),
               static_cast<long>((timeout % 1000) * 1000)};
    int r = ::select(0, nullptr, &writable, &failed, timeout ? &tv : nullptr);
    if (r == 0) {
      error = WSAETIMEDOUT;
    } else if (r == SOCKET_ERROR) {
      error = WSAGetLastError();
    } else if (FD_ISSET(sock(s), &failed)) {
      int so_error = 0;
      int len = sizeof(so_error);
      getsockopt(sock(s), SOL_SOCKET, SO_ERROR,
                 reinterpret_cast<char *>(&so_error), &len);
      error = so_error != 0 ? so_error : WSAECONNREFUSED;
    } else {
      ok = true;
    }
  }
  u_long off = 0;
  ioctlsocket(sock(s), FIONBIO, &off);
  if (!ok) WSASetLastError(error);
  return ok;
}

bool local_address(Socket s, uint32_t *ip, uint16_t *port) {
  sockaddr_in a;
  int len = sizeof(a);
  if (getsockname(sock(s), reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return false;
  if (ip) *ip = ntohl(a.sin_addr.s_addr);
  if (port) *port = ntohs(a.sin_port);
  return true;
}

int64_t send(Socket s, const void *data, size_t size) {
  return io_result(
      ::send(sock(s), static_cast<const char *>(data), clamp_len(size), 0));
}

int64_t recv(Socket s, void *buf, size_t size) {
  return io_result(
      ::recv(sock(s), static_cast<char *>(buf), clamp_len(size), 0));
}

int64_t send_to(Socket s, const void *data, size_t size, uint32_t ip,
                uint16_t port) {
  sockaddr_in a = make_addr(ip, port);
  return io_result(::sendto(sock(s), static_cast<const char *>(data),
                            clamp_len(size), 0,
                            reinterpret_cast<sockaddr *>(&a), sizeof(a)));
}

Datagram recv_from(Socket s, void *buf, size_t size) {
  Datagram d{kIoError, false, 0, 0};
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  int len = sizeof(a);
  int n = ::recvfrom(sock(s), static_cast<char *>(buf), clamp_len(size), 0,
                     reinterpret_cast<sockaddr *>(&a), &len);
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) {
    // Winsock fails a datagram longer than the buffer, having filled it.
    n = clamp_len(size);
    d.truncated = true;
  }
  d.size = io_result(n);
  if (d.size < 0) return d;
  d.from_ip = ntohl(a.sin_addr.s_addr);
  d.from_port = ntohs(a.sin_port);
  return d;
}

}  // namespace lumatuner::os
