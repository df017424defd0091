// Link-level socket calls of the DHCP responder: a server on a network
// without routes must hear limited broadcasts of one link and answer out of
// the interface a request came in on, which plain sendto/recvfrom cannot do.
#ifndef LUMATUNER_OS_DHCP_SOCKET_H
#define LUMATUNER_OS_DHCP_SOCKET_H

#include <cstddef>
#include <cstdint>

#include "os/os.h"

namespace lumatuner::os {

// Index (never 0) of the interface that carries the IPv4 address ip, or 0
// when no interface does.
unsigned interface_with_address(uint32_t ip);

// Ties s to one interface, so that it hears only that link and sends out of
// it. False on failure (the caller may still filter by arrival interface).
bool tie_to_interface(Socket s, unsigned ifindex);

// Makes link_recv report the interface each datagram arrived on.
bool report_arrival_interface(Socket s);

struct LinkDatagram {
  int64_t size;      // bytes received, kIoError or kIoTimeout
  bool truncated;    // the datagram was longer than the buffer
  unsigned ifindex;  // arrival interface, 0 when unknown
};
LinkDatagram link_recv(Socket s, void *buf, size_t size);

// Sends to ip:port out of interface ifindex (any when 0), from source
// address source_ip (the interface's when 0), whatever the routing table
// holds. Never raises SIGPIPE.
int64_t link_send(Socket s, const void *data, size_t size, uint32_t ip,
                  uint16_t port, unsigned ifindex, uint32_t source_ip);

}  // namespace lumatuner::os

#endif
