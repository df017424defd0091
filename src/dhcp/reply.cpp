// The BOOTP header stays as received except op, yiaddr and siaddr; the
// options are replaced. Lengths are compared as byte counts so that no
// pointer is ever formed past the buffer.
#include "dhcp/reply.h"

namespace lumatuner::dhcp {

namespace {

// The fixed BOOTP fields take 236 bytes and the magic cookie 4, so the options begin at 240.
constexpr size_t kHeaderSize = 240;
constexpr size_t kOffsetYiaddr = 16;
constexpr size_t kOffsetSiaddr = 20;
constexpr size_t kOffsetChaddr = 28;
constexpr size_t kOffsetCookie = 236;
constexpr uint32_t kMagicCookie = 0x63825363u;

constexpr uint8_t kBootReply = 2;
constexpr uint8_t kOptionSubnetMask = 1;
constexpr uint8_t kOptionLeaseTime = 51;
constexpr uint8_t kOptionMessageType = 53;
constexpr uint8_t kOptionServerId = 54;
constexpr uint8_t kOptionEnd = 255;

constexpr uint8_t kDiscover = 1;
constexpr uint8_t kOffer = 2;
constexpr uint8_t kRequest = 3;
constexpr uint8_t kAck = 5;

// Assembles the value byte by byte, so neither the alignment of p nor the host's byte order
// matters.
uint32_t read_be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool from_a_box(const uint8_t *chaddr) {
  return chaddr[0] == ((DEVICE_OUI >> 16) & 0xFF) &&
         chaddr[1] == ((DEVICE_OUI >> 8) & 0xFF) &&
         chaddr[2] == (DEVICE_OUI & 0xFF);
}

}  // namespace

// Works in two phases: every check comes first, and nothing in the datagram is overwritten until
// all have passed, so a refused one keeps its bytes, though pos may have moved.
bool build_reply(lumatuner_pkt_t *pkt, uint32_t server_address) {
  uint8_t *h = pkt->start;
  // Must come before the subtraction, whose negative result would turn into a huge size_t.
  if (pkt->end < h) return false;
  size_t length = static_cast<size_t>(pkt->end - h);
  // Makes the reads of the cookie and hardware address below stay within the datagram.
  if (length < kHeaderSize) return false;
  if (read_be32(h + kOffsetCookie) != kMagicCookie) return false;
  if (!from_a_box(h + kOffsetChaddr)) return false;
  // The message type option needs three bytes: code, length and value.
  if (length < kHeaderSize + 3) return false;
  pkt->pos = h + kHeaderSize;
  if (lumatuner_pkt_read_u8(pkt) != kOptionMessageType) return false;
  if (lumatuner_pkt_read_u8(pkt) != 1) return false;
  uint8_t type = lumatuner_pkt_read_u8(pkt);
  uint8_t answer;
  if (type == kDiscover) {
    answer = kOffer;
  } else if (type == kRequest) {
    answer = kAck;
  } else {
    return false;
  }
  // The reply may be longer than the request, so the buffer's capacity is checked here, not the
  // received length.
  if (pkt->overflow || pkt->limit < h ||
      static_cast<size_t>(pkt->limit - h) < kReplySize)
    return false;

  pkt->pos = h + kHeaderSize;
  // Drops the request's options from the packet before the reply's are written over them.
  pkt->end = pkt->pos;
  uint8_t x = h[kOffsetChaddr + 4];
  uint8_t y = h[kOffsetChaddr + 5];
  h[0] = kBootReply;
  h[kOffsetYiaddr + 0] = (kLinkLocalNet >> 24) & 0xFF;
  h[kOffsetYiaddr + 1] = (kLinkLocalNet >> 16) & 0xFF;
  h[kOffsetYiaddr + 2] = x;
  h[kOffsetYiaddr + 3] = y;
  for (size_t i = 0; i < 4; i++) h[kOffsetSiaddr + i] = 0;

  lumatuner_pkt_write_u8(pkt, kOptionMessageType);
  lumatuner_pkt_write_u8(pkt, 1);
  lumatuner_pkt_write_u8(pkt, answer);
  lumatuner_pkt_write_u8(pkt, kOptionServerId);
  lumatuner_pkt_write_u8(pkt, 4);
  lumatuner_pkt_write_u32(pkt, server_address);
  lumatuner_pkt_write_u8(pkt, kOptionLeaseTime);
  lumatuner_pkt_write_u8(pkt, 4);
  lumatuner_pkt_write_u32(pkt, kLeaseSeconds);
  lumatuner_pkt_write_u8(pkt, kOptionSubnetMask);
  lumatuner_pkt_write_u8(pkt, 4);
  lumatuner_pkt_write_u32(pkt, kLinkLocalMask);
  lumatuner_pkt_write_u8(pkt, kOptionEnd);
  // The options take 22 bytes and end at 262; 38 zero bytes then fill the reply to 300. The
  // overflow test keeps the loop from running on if a write fails.
  while (!pkt->overflow && static_cast<size_t>(pkt->pos - h) < kReplySize)
    lumatuner_pkt_write_u8(pkt, 0);
  return !pkt->overflow;
}

}  // namespace lumatuner::dhcp
