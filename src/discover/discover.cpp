// Device discovery: one request per local subnet (or to one address) over
// UDP, replies collected for 250 ms per attempt, four attempts. All state
// lives in a context made per call, so concurrent searches are independent.
#include <memory>
#include <new>

#include "lumatuner.h"
#include "os/os.h"

namespace {

using lumatuner::os::Socket;

constexpr uint16_t kDiscoverPort = 65001;
constexpr uint32_t kSocketTimeoutMs = 1000;
constexpr uint64_t kAttemptMs = 250;
constexpr int kAttempts = 4;

struct SocketEntry {
  Socket sock;
  uint32_t broadcast_ip;
};

// Owns the sockets of one search. Only the first sock_count entries of socks are set, and the
// destructor closes exactly those, so each return path of the search releases them.
struct DiscoverContext {
  SocketEntry socks[DISCOVER_MAX_SOCKETS];
  uint32_t sock_count = 0;
  lumatuner_pkt_t tx_pkt;
  lumatuner_pkt_t rx_pkt;

  ~DiscoverContext() {
    for (uint32_t i = 0; i < sock_count; i++)
      lumatuner::os::close_socket(socks[i].sock);
  }

  void open_socket(uint32_t local_ip, uint32_t broadcast_ip) {
    namespace os = lumatuner::os;
    // Interfaces beyond the table's size are skipped without an error.
    if (sock_count >= DISCOVER_MAX_SOCKETS) return;
    Socket s = os::udp_socket();
    if (s == os::kInvalidSocket) return;
    os::set_int_option(s, os::Option::kSendTimeoutMs, kSocketTimeoutMs);
    os::set_int_option(s, os::Option::kRecvTimeoutMs, kSocketTimeoutMs);
    os::set_int_option(s, os::Option::kBroadcast, 1);
    // Port 0 lets the system pick a free local port, so concurrent searches do not compete for
    // one.
    if (!os::bind_ipv4(s, local_ip, 0)) {
      os::close_socket(s);
      return;
    }
    socks[sock_count++] = {s, broadcast_ip};
  }

  void open_sockets() {
    lumatuner::os::Ipv4Interface found[lumatuner::os::kMaxInterfaces];
    size_t n =
        lumatuner::os::ipv4_interfaces(found, lumatuner::os::kMaxInterfaces);
    // Setting all host bits gives the subnet's broadcast address: a mask of 0xFFFFFF00 inverts to
    // 0xFF, so the last byte becomes 255.
    for (size_t i = 0; i < n; i++)
      open_socket(found[i].ip, found[i].ip | ~found[i].mask);
    // Reached when no interface was listed or none gave a usable socket: a single wildcard socket
    // then sends to the limited broadcast address.
    if (sock_count == 0) open_socket(0, 0xFFFFFFFFu);
  }

  // True when at least one socket sent its whole request, so one dead interface does not end the
  // search.
  bool send_requests(uint32_t target_ip, uint32_t device_type,
                     uint32_t device_id) {
    bool sent = false;
    for (uint32_t i = 0; i < sock_count; i++) {
      // A given target is asked through every socket and may therefore answer more than once; the
      // caller drops the repeats by address.
      uint32_t dest = target_ip ? target_ip : socks[i].broadcast_ip;
      lumatuner_pkt_reset(&tx_pkt);
      lumatuner_pkt_write_u8(&tx_pkt, TAG_DEVICE_TYPE);
      lumatuner_pkt_write_var_length(&tx_pkt, 4);
      lumatuner_pkt_write_u32(&tx_pkt, device_type);
      lumatuner_pkt_write_u8(&tx_pkt, TAG_DEVICE_ID);
      lumatuner_pkt_write_var_length(&tx_pkt, 4);
      lumatuner_pkt_write_u32(&tx_pkt, device_id);
      lumatuner_pkt_seal_frame(&tx_pkt, FRAME_DISCOVER_REQUEST);
      size_t len = static_cast<size_t>(tx_pkt.end - tx_pkt.start);
      if (lumatuner::os::send_to(socks[i].sock, tx_pkt.start, len, dest,
                                 kDiscoverPort) == static_cast<int64_t>(len))
        sent = true;
    }
    return sent;
  }

  // 1: a reply was stored in *out; 0: none within about 250 ms; -1: the
  // wait itself failed.
  int recv_reply(lumatuner_found_device_t *out) {
    Socket list[DISCOVER_MAX_SOCKETS];
    bool ready[DISCOVER_MAX_SOCKETS];
    for (uint32_t i = 0; i < sock_count; i++) list[i] = socks[i].sock;
    int n = lumatuner::os::wait_readable(list, sock_count, ready, kAttemptMs);
    if (n < 0) return -1;
    // Takes at most one datagram from each ready socket and returns at the first valid reply.
    // Datagrams left on the other sockets stay queued, and the next call finds them readable at
    // once.
    for (uint32_t i = 0; i < sock_count && n > 0; i++) {
      if (!ready[i]) continue;
      lumatuner_pkt_reset(&rx_pkt);
      auto d = lumatuner::os::recv_from(
          list[i], rx_pkt.end, static_cast<size_t>(rx_pkt.limit - rx_pkt.end));
      // A datagram cut to the buffer is dropped whole, as on platforms
      // where an oversized datagram is a receive error.
      if (d.size <= 0 || d.truncated) continue;
      rx_pkt.end += d.size;
      uint16_t type = 0;
      if (lumatuner_pkt_open_frame(&rx_pkt, &type) != 1 ||
          type != FRAME_DISCOVER_REPLY)
        continue;
      // The address is the datagram's sender, not a field of the payload. Type and id stay 0 when
      // the reply does not carry them.
      out->ip_addr = d.from_ip;
      out->device_type = 0;
      out->device_id = 0;
      for (;;) {
        uint8_t tag;
        uint32_t len;
        uint8_t *next = lumatuner_pkt_read_tlv(&rx_pkt, &tag, &len);
        if (!next) break;
        // The length test ensures that a 4-byte read matches the field; unknown tags and other
        // lengths are passed over.
        if (len == 4 && tag == TAG_DEVICE_TYPE)
          out->device_type = lumatuner_pkt_read_u32(&rx_pkt);
        else if (len == 4 && tag == TAG_DEVICE_ID)
          out->device_id = lumatuner_pkt_read_u32(&rx_pkt);
        // Continue at the next field however much of this one was read.
        rx_pkt.pos = next;
      }
      return 1;
    }
    return 0;
  }
};

}  // namespace

extern "C" int lumatuner_discover_find_devices_custom(
    uint32_t target_ip, uint32_t device_type, uint32_t device_id,
    lumatuner_found_device_t *result_list, int max_count) noexcept {
  if (max_count < 1 || result_list == nullptr) return -1;
  std::unique_ptr<DiscoverContext> ctx(new (std::nothrow) DiscoverContext);
  if (!ctx) return -1;
  ctx->open_sockets();
  if (ctx->sock_count == 0) return -1;

  int count = 0;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    if (!ctx->send_requests(target_ip, device_type, device_id)) return -1;
    uint64_t deadline = lumatuner::os::clock_ms() + kAttemptMs;
    while (lumatuner::os::clock_ms() < deadline) {
      // The next free slot doubles as scratch space: a rejected reply leaves count alone and is
      // overwritten by the next one. The slot is in range because the loop returns as soon as
      // count reaches max_count.
      lumatuner_found_device_t *rec = &result_list[count];
      int r = ctx->recv_reply(rec);
      if (r < 0) return -1;
      if (r == 0) continue;
      // Replies are matched against the request here as well, so a box that answers regardless of
      // the filter is not listed.
      if (device_type != DEVICE_TYPE_ANY && rec->device_type != device_type)
        continue;
      if (device_id != DEVICE_ID_ANY && rec->device_id != device_id) continue;
      bool seen = false;
      // Repeats are told by address alone, which covers boxes that answer again on a later
      // attempt.
      for (int i = 0; i < count; i++)
        if (result_list[i].ip_addr == rec->ip_addr) seen = true;
      if (seen) continue;
      if (++count >= max_count) return count;
    }
  }
  return count;
}
