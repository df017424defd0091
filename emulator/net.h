// Small POSIX socket helpers shared by the emulator's servers.
#ifndef LUMABOX_NET_H
#define LUMABOX_NET_H

#include <cstdint>
#include <string>

namespace lumabox {

constexpr uint16_t kBoxPort = 65001;

// "a.b.c.d" of a host-order address.
std::string ip_text(uint32_t ip);
// Host-order address of "a.b.c.d"; false when the text is not one.
bool parse_ip(const std::string &text, uint32_t *ip);

// UDP or TCP socket bound to ip:port with SO_REUSEADDR and a receive
// time-out; -1 on failure (errno tells why).
int bind_udp(uint32_t ip, uint16_t port, int recv_timeout_ms);
int listen_tcp(uint32_t ip, uint16_t port, int recv_timeout_ms);

// Writes every byte (MSG_NOSIGNAL); false when the peer went away.
bool send_all(int fd, const void *data, size_t size);

}  // namespace lumabox

#endif
