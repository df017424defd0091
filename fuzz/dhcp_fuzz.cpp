// Arbitrary datagrams through the DHCP request handler: it must never read or
// write outside the buffer, and every reply is exactly 300 bytes of the
// request's own header with the box's address filled in. An odd first byte
// stamps the magic cookie and a box's hardware address prefix into the rest,
// so that the options and the reply are explored too, not only the gates.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dhcp/reply.h"
#include "fuzz_support.h"
#include "lumatuner.h"

namespace {

using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static lumatuner_pkt_t pkt;
  static uint8_t request[PKT_STORAGE_SIZE];
  if (size == 0) return 0;
  bool stamp = (data[0] & 1) != 0;
  data++;
  size--;
  lumatuner_pkt_reset(&pkt);
  size_t room = static_cast<size_t>(pkt.limit - pkt.end);
  if (size > room) size = room;
  if (size > 0) std::memcpy(request, data, size);
  if (stamp && size >= 240) {
    const uint8_t cookie[4] = {0x63, 0x82, 0x53, 0x63};
    std::memcpy(request + 236, cookie, 4);
    request[28] = (DEVICE_OUI >> 16) & 0xFF;
    request[29] = (DEVICE_OUI >> 8) & 0xFF;
    request[30] = DEVICE_OUI & 0xFF;
  }
  if (size > 0) std::memcpy(pkt.end, request, size);
  pkt.end += size;

  const uint32_t server = 0xA9FE0101;
  if (!lumatuner::dhcp::build_reply(&pkt, server)) return 0;
  const uint8_t *r = pkt.start;
  check(pkt.end - pkt.start == 300);
  check(size >= 243 && request[240] == 53 && request[241] == 1);
  check(request[242] == 1 || request[242] == 3);
  check(r[0] == 2 && std::memcmp(r + 1, request + 1, 15) == 0);
  check(r[16] == 169 && r[17] == 254);
  check(r[18] == request[32] && r[19] == request[33]);
  check(r[20] == 0 && r[21] == 0 && r[22] == 0 && r[23] == 0);
  check(std::memcmp(r + 24, request + 24, 216) == 0);
  check(r[240] == 53 && r[242] == (request[242] == 1 ? 2 : 5));
  check(r[261] == 255);
  for (size_t i = 262; i < 300; i++) check(r[i] == 0);
  return 0;
}
