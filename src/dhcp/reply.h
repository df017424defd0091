// Turning one DHCP request into its reply, with no socket and no state, so
// that the responder thread, the tests and the fuzzer share one code path.
#ifndef LUMATUNER_DHCP_REPLY_H
#define LUMATUNER_DHCP_REPLY_H

#include <cstddef>
#include <cstdint>

#include "lumatuner.h"

namespace lumatuner::dhcp {

constexpr uint16_t kServerPort = 67;
constexpr uint16_t kClientPort = 68;
constexpr uint32_t kBroadcastAddress = 0xFFFFFFFFu;
constexpr uint32_t kLinkLocalNet = 0xA9FE0000u;
constexpr uint32_t kLinkLocalMask = 0xFFFF0000u;
// Server identifier of a responder that was given no address.
constexpr uint32_t kAnyServerAddress = 0xA9FEFFFFu;
constexpr uint32_t kLeaseSeconds = 604800;
constexpr size_t kReplySize = 300;

// pkt holds one received datagram in [start, end). When it is a DHCPDISCOVER
// or DHCPREQUEST of a box (hardware address beginning with DEVICE_OUI) whose
// options begin with the message type, overwrites it in place with the
// DHCPOFFER or DHCPACK for 169.254.X.Y, X and Y the fifth and sixth bytes of
// the hardware address, so that [start, end) is the 300-byte reply; returns
// true. Otherwise returns false and the datagram is to be dropped.
bool build_reply(lumatuner_pkt_t *pkt, uint32_t server_address);

}  // namespace lumatuner::dhcp

#endif
