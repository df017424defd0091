/*
 * Walks the list from getifaddrs in its own order and copies out IPv4 addresses and masks in host
 * byte order, until the list or the caller's room ends.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "os/os.h"

namespace lumatuner::os {

size_t ipv4_interfaces(Ipv4Interface *out, size_t max) noexcept {
  size_t n = 0;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  for (ifaddrs *i = list; i != nullptr && n < max; i = i->ifa_next) {
    // An entry without an address has a null ifa_addr, so that test comes before the family is
    // read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    uint32_t ip = ntohl(
        reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
    if (ip == 0) continue;
    // Stays 0 when the entry has no IPv4 netmask; the address is still reported.
    uint32_t mask = 0;
    if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET)
      mask = ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)
                       ->sin_addr.s_addr);
    out[n++] = {ip, mask};
  }
  freeifaddrs(list);
  return n;
}

}  // namespace lumatuner::os
