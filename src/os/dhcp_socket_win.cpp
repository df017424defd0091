// Windows: IP_PKTINFO carries the arrival interface in (through WSARecvMsg)
// and the source address out (through WSASendMsg); IP_UNICAST_IF picks the
// interface a datagram leaves by. Nothing ties a socket's receiving to one
// link, so the responder filters by arrival interface.
#include <cstring>

#include "os/adapters_win.h"
#include "os/dhcp_socket.h"
#include "os/win_io.h"
// mswsock.h needs the Winsock types first.
#include <mswsock.h>

namespace lumatuner::os {

using win::io_result;
using win::sock;

namespace {

// Room for one IP_PKTINFO control message, aligned for its header.
union PktinfoControl {
  char buf[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
  WSACMSGHDR align;
};

// WSARecvMsg is reached through a pointer that the socket's provider hands
// out; asked for per call, since a socket may belong to any provider.
LPFN_WSARECVMSG recvmsg_of(SOCKET s) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG fn = nullptr;
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &fn,
               sizeof(fn), &returned, nullptr, nullptr) != 0)
    return nullptr;
  return fn;
}

}  // namespace

unsigned interface_with_address(uint32_t ip) {
  win::Adapters adapters;
  for (const IP_ADAPTER_INFO *a = adapters.first(); a != nullptr; a = a->Next) {
    for (const IP_ADDR_STRING *s = &a->IpAddressList; s != nullptr;
         s = s->Next) {
      if (win::dotted(s->IpAddress.String) == ip && a->Index != 0)
        return a->Index;
    }
  }
  return 0;
}

bool tie_to_interface(Socket, unsigned) { return false; }

bool report_arrival_interface(Socket s) {
  DWORD on = 1;
  return setsockopt(sock(s), IPPROTO_IP, IP_PKTINFO,
                    reinterpret_cast<const char *>(&on), sizeof(on)) == 0;
}

LinkDatagram link_recv(Socket s, void *buf, size_t size) {
  LinkDatagram d{kIoError, false, 0};
  LPFN_WSARECVMSG recvmsg = recvmsg_of(sock(s));
  if (recvmsg == nullptr) return d;
  WSABUF data{static_cast<ULONG>(size), static_cast<char *>(buf)};
  PktinfoControl control;
  sockaddr_in from;
  WSAMSG msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.name = reinterpret_cast<sockaddr *>(&from);
  msg.namelen = sizeof(from);
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control.buf = control.buf;
  msg.Control.len = sizeof(control.buf);
  DWORD received = 0;
  int r = recvmsg(sock(s), &msg, &received, nullptr, nullptr);
  if (r == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) {
    r = 0;
    received = static_cast<DWORD>(size);
    msg.dwFlags |= MSG_TRUNC;
  }
  d.size =
      io_result(r == SOCKET_ERROR ? SOCKET_ERROR : static_cast<int>(received));
  if (d.size < 0) return d;
  d.truncated = (msg.dwFlags & MSG_TRUNC) != 0;
  for (WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr;
       c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof(info));
      d.ifindex = static_cast<unsigned>(info.ipi_ifindex);
    }
  }
  return d;
}

int64_t link_send(Socket s, const void *data, size_t size, uint32_t ip,
                  uint16_t port, unsigned ifindex, uint32_t source_ip) {
  if (ifindex != 0) {
    // IP_UNICAST_IF takes the index in network byte order.
    DWORD index = htonl(ifindex);
    setsockopt(sock(s), IPPROTO_IP, IP_UNICAST_IF,
               reinterpret_cast<const char *>(&index), sizeof(index));
  }
  sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ip);
  to.sin_port = htons(port);
  WSABUF buf{static_cast<ULONG>(size),
             const_cast<char *>(static_cast<const char *>(data))};
  PktinfoControl control;
  std::memset(&control, 0, sizeof(control));
  WSAMSG msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.name = reinterpret_cast<sockaddr *>(&to);
  msg.namelen = sizeof(to);
  msg.lpBuffers = &buf;
  msg.dwBufferCount = 1;
  if (ifindex != 0 || source_ip != 0) {
    msg.Control.buf = control.buf;
    msg.Control.len = sizeof(control.buf);
    WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    IN_PKTINFO info;
    std::memset(&info, 0, sizeof(info));
    info.ipi_ifindex = ifindex;
    info.ipi_addr.s_addr = htonl(source_ip);
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof(info));
  }
  DWORD sent = 0;
  int r = WSASendMsg(sock(s), &msg, 0, &sent, nullptr, nullptr);
  return io_result(r == SOCKET_ERROR ? SOCKET_ERROR : static_cast<int>(sent));
}

}  // namespace lumatuner::os
