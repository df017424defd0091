// The responder: one UDP socket on port 67 and one thread that answers each
// request from the request alone.
//
// Thread safety: sock, server_address and ifindex are written before the
// thread starts and only read afterwards. The host's one contact is destroy,
// which raises stop and joins the thread before it closes the socket, so the
// socket is never closed under the thread.
#include <atomic>
#include <new>

#include "dhcp/reply.h"
#include "lumatuner.h"
#include "os/dhcp_socket.h"
#include "os/os.h"

using lumatuner::os::Socket;
namespace os = lumatuner::os;
namespace dhcp = lumatuner::dhcp;

struct lumatuner_dhcp_t {
  Socket sock = os::kInvalidSocket;
  uint32_t server_address = 0;
  os::Thread thread;
  std::atomic<bool> stop{false};
  // Interface carrying the given address; 0 when every link is served.
  unsigned ifindex = 0;
};

namespace {

constexpr int32_t kRecvTimeoutMs = 1000;
constexpr uint64_t kFailurePauseMs = 1000;

void serve(void *arg) {
  auto *d = static_cast<lumatuner_dhcp_t *>(arg);
  lumatuner_pkt_t pkt;
  // Relaxed: the flag hands over no data, and join orders the rest.
  while (!d->stop.load(std::memory_order_relaxed)) {
    lumatuner_pkt_reset(&pkt);
    os::LinkDatagram got = os::link_recv(
        d->sock, pkt.end, static_cast<size_t>(pkt.limit - pkt.end));
    if (got.size == os::kIoTimeout) continue;
    if (got.size < 0) {
      os::sleep_ms(kFailurePauseMs);
      continue;
    }
    // A cut-off datagram is no request of a box; one from another link is
    // not ours when the responder serves one address.
    if (got.truncated) continue;
    if (d->ifindex != 0 && got.ifindex != d->ifindex) continue;
    pkt.end += got.size;
    if (!dhcp::build_reply(&pkt, d->server_address)) continue;
    // Out of the arrival interface: a link without a DHCP server often has
    // no route to the limited broadcast address.
    os::link_send(d->sock, pkt.start, static_cast<size_t>(pkt.end - pkt.start),
                  dhcp::kBroadcastAddress, dhcp::kClientPort, got.ifindex,
                  d->ifindex != 0 ? d->server_address : 0);
  }
}

lumatuner_dhcp_t *new_responder() {
  try {
    return new (std::nothrow) lumatuner_dhcp_t();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// The responder binds with SO_REUSEADDR, which would let a second one share
// port 67 and answer every request twice. A socket without that option is
// refused a port that anyone holds, so binding one first (tied to the same
// link, so that responders of two links may coexist) tells whether the
// port is free.
bool server_port_free(unsigned ifindex) {
  Socket probe = os::udp_socket();
  if (probe == os::kInvalidSocket) return false;
  if (ifindex != 0) os::tie_to_interface(probe, ifindex);
  bool free = os::bind_ipv4(probe, 0, dhcp::kServerPort);
  os::close_socket(probe);
  return free;
}

}  // namespace

extern "C" {

lumatuner_dhcp_t *lumatuner_dhcp_create(uint32_t bind_address) noexcept {
  if (bind_address != 0 &&
      (bind_address & dhcp::kLinkLocalMask) != dhcp::kLinkLocalNet)
    return nullptr;
  unsigned ifindex = 0;
  if (bind_address != 0) {
    ifindex = os::interface_with_address(bind_address);
    if (ifindex == 0) return nullptr;
  }

  if (!server_port_free(ifindex)) return nullptr;
  Socket sock = os::udp_socket();
  if (sock == os::kInvalidSocket) return nullptr;
  os::set_int_option(sock, os::Option::kRecvTimeoutMs, kRecvTimeoutMs);
  os::set_int_option(sock, os::Option::kBroadcast, 1);
  os::set_int_option(sock, os::Option::kReuseAddr, 1);
  if (!os::report_arrival_interface(sock)) {
    os::close_socket(sock);
    return nullptr;
  }
  // Broadcasts reach only a wildcard-bound socket, so a responder for one
  // address listens on its link instead. Tying may be refused to an
  // unprivileged process; the thread then filters by arrival interface.
  if (ifindex != 0) os::tie_to_interface(sock, ifindex);
  if (!os::bind_ipv4(sock, 0, dhcp::kServerPort)) {
    os::close_socket(sock);
    return nullptr;
  }

  lumatuner_dhcp_t *d = new_responder();
  if (d == nullptr) {
    os::close_socket(sock);
    return nullptr;
  }
  d->sock = sock;
  d->server_address =
      bind_address != 0 ? bind_address : dhcp::kAnyServerAddress;
  d->ifindex = ifindex;
  if (!d->thread.start(serve, d)) {
    os::close_socket(sock);
    delete d;
    return nullptr;
  }
  return d;
}

void lumatuner_dhcp_destroy(lumatuner_dhcp_t *dhcp) noexcept {
  if (dhcp == nullptr) return;
  // Relaxed: see serve; join below waits for the thread to see it.
  dhcp->stop.store(true, std::memory_order_relaxed);
  dhcp->thread.join();
  os::close_socket(dhcp->sock);
  delete dhcp;
}

}  // extern "C"
