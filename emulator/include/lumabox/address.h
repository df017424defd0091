// Addresses as emulated boxes use them: IPv4 in host byte order.
#ifndef LUMABOX_ADDRESS_H
#define LUMABOX_ADDRESS_H

#include <cstdint>
#include <string>

namespace lumabox {

// The UDP and TCP port a box answers on.
constexpr uint16_t kBoxPort = 65001;

// "a.b.c.d" of a host-order address.
std::string ip_text(uint32_t ip);
// Host-order address of "a.b.c.d"; false when the text is not one.
bool parse_ip(const std::string &text, uint32_t *ip);

}  // namespace lumabox

#endif
