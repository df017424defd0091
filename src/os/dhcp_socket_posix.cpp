// Linux: IP_PKTINFO carries the arrival interface in and the outgoing
// interface and source address out; SO_BINDTODEVICE ties a socket to a link.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "os/dhcp_socket.h"
#include "os/posix_io.h"

namespace lumatuner::os {

using posix::fd;
using posix::io_result;
using posix::retry_within_timeout;

namespace {

// Room for one IP_PKTINFO control message, aligned for cmsghdr.
union PktinfoControl {
  char buf[CMSG_SPACE(sizeof(in_pktinfo))];
  cmsghdr align;
};

}  // namespace

unsigned interface_with_address(uint32_t ip) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  // Ends at the first match that yields an index. If the name lookup gives 0, the search goes on
  // with the next entry.
  for (ifaddrs *i = list; i != nullptr && index == 0; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto *a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
    if (ntohl(a->sin_addr.s_addr) != ip || i->ifa_name == nullptr) continue;
    // An address label reads "dev:tag"; the device is the part before ':'.
    char name[IF_NAMESIZE];
    size_t n = std::strcspn(i->ifa_name, ":");
    // A length equal to the buffer would leave no room for the terminator. For "eth0:1", n is 4
    // and the name becomes "eth0".
    if (n >= sizeof(name)) continue;
    std::memcpy(name, i->ifa_name, n);
    name[n] = '\0';
    index = if_nametoindex(name);
  }
  freeifaddrs(list);
  return index;
}

bool tie_to_interface(Socket s, unsigned ifindex) {
  char name[IF_NAMESIZE];
  // Fails when the index names no interface, for instance because the interface has gone since it
  // was looked up.
  if (if_indextoname(ifindex, name) == nullptr) return false;
  return setsockopt(fd(s), SOL_SOCKET, SO_BINDTODEVICE, name,
                    static_cast<socklen_t>(std::strlen(name))) == 0;
}

bool report_arrival_interface(Socket s) {
  int on = 1;
  return setsockopt(fd(s), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0;
}

LinkDatagram link_recv(Socket s, void *buf, size_t size) {
  // These values stand if the receive fails; ifindex also stays 0 if no IP_PKTINFO message comes
  // with the datagram.
  LinkDatagram d{kIoError, false, 0};
  iovec iov{buf, size};
  PktinfoControl control;
  msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof(control.buf);
  d.size = io_result(retry_within_timeout(
      fd(s), SO_RCVTIMEO, [&] { return ::recvmsg(fd(s), &msg, 0); }));
  if (d.size < 0) return d;
  // The kernel sets this flag in msg_flags when the datagram did not fit; size then counts only
  // the bytes stored.
  d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out rather than read through a cast, since CMSG_DATA does not promise suitable
      // alignment.
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      d.ifindex = static_cast<unsigned>(info.ipi_ifindex);
    }
  }
  return d;
}

int64_t link_send(Socket s, const void *data, size_t size, uint32_t ip,
                  uint16_t port, unsigned ifindex, uint32_t source_ip) {
  sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ip);
  to.sin_port = htons(port);
  iovec iov{const_cast<void *>(data), size};
  PktinfoControl control;
  std::memset(&control, 0, sizeof(control));
  msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_name = &to;
  msg.msg_namelen = sizeof(to);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // With neither given, no control message is attached and the kernel chooses both interface and
  // source address.
  if (ifindex != 0 || source_ip != 0) {
    msg.msg_control = control.buf;
    // Has to be set before CMSG_FIRSTHDR, which returns null when the control length cannot hold a
    // header.
    msg.msg_controllen = sizeof(control.buf);
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    // CMSG_LEN counts header and data without the trailing padding, whereas the buffer was sized
    // with CMSG_SPACE, which includes it.
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info;
    std::memset(&info, 0, sizeof(info));
    // Either field may be 0 here, which leaves that choice to the kernel. On sending, ipi_spec_dst
    // is the source address, not the destination.
    info.ipi_ifindex = static_cast<int>(ifindex);
    info.ipi_spec_dst.s_addr = htonl(source_ip);
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  }
  return io_result(retry_within_timeout(fd(s), SO_SNDTIMEO, [&] {
    return ::sendmsg(fd(s), &msg, MSG_NOSIGNAL);
  }));
}

}  // namespace lumatuner::os
