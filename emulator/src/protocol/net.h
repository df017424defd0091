// Small POSIX socket helpers shared by the emulator's servers.
#ifndef LUMABOX_NET_H
#define LUMABOX_NET_H

#include <cstdint>
#include <string>

#include "lumabox/address.h"

namespace lumabox {

// UDP or TCP socket bound to ip:port with SO_REUSEADDR and a receive
// time-out; -1 on failure (errno tells why).
int bind_udp(uint32_t ip, uint16_t port, int recv_timeout_ms);
int listen_tcp(uint32_t ip, uint16_t port, int recv_timeout_ms);

// Writes every byte (MSG_NOSIGNAL); false when the peer went away.
bool send_all(int fd, const void *data, size_t size);

}  // namespace lumabox

#endif
