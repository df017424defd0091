/*
 * Serves the lumatuner::os calls from one in-memory World, so sockets, time and name lookups are
 * fully decided by the harness. Hooks and queues in the World supply what the code under test
 * receives, while its sends are appended to sent and stream_sent. Sockets are found by handle
 * through index_of, and misuse such as sending on an unbound or unconnected one fails a check
 * instead of returning an error.
 */
#include "scripted_os.h"

#include <cstring>

#include "fuzz_support.h"

namespace scripted {

namespace {

World g_world;
constexpr lumatuner::os::Socket kFirstSocket = 100;

using fuzz::check;

}  // namespace

World &world() { return g_world; }

void reset() { g_world = World(); }

// The index holds only until a socket is closed, since the erase shifts later entries.
int index_of(lumatuner::os::Socket s) {
  for (size_t i = 0; i < g_world.open.size(); i++)
    if (g_world.open[i].sock == s) return static_cast<int>(i);
  return -1;
}

}  // namespace scripted

namespace lumatuner::os {

using scripted::g_world;

uint64_t clock_ms() { return g_world.now_ms; }

void sleep_ms(uint64_t ms) { g_world.now_ms += ms; }

Socket udp_socket() {
  // Numbers are not reused until reset(), so a stale handle is never mistaken for a newer socket.
  Socket s = scripted::kFirstSocket + g_world.made++;
  g_world.open.push_back({s, 0, false});
  if (g_world.open.size() > g_world.max_open)
    g_world.max_open = static_cast<uint32_t>(g_world.open.size());
  scripted::check(g_world.open.size() <= 64);
  return s;
}

Socket tcp_socket() {
  // TCP sockets share the numbering, and so the bind_fails bits, with UDP ones.
  Socket s = udp_socket();
  g_world.open.back().stream = true;
  return s;
}

void close_socket(Socket s) {
  int i = scripted::index_of(s);
  scripted::check(i >= 0);  // closing what was never opened, or twice
  g_world.open.erase(g_world.open.begin() + i);
  g_world.queued.erase(s);
}

int last_socket_error() { return 0; }

bool set_int_option(Socket s, Option, int32_t) {
  scripted::check(scripted::index_of(s) >= 0);
  return true;
}

bool bind_ipv4(Socket s, uint32_t ip, uint16_t) {
  int i = scripted::index_of(s);
  scripted::check(i >= 0 && !g_world.open[i].bound);
  uint32_t nth = static_cast<uint32_t>(s - scripted::kFirstSocket);
  // The bound on nth keeps the shift below the 32-bit width; later sockets are not failed here.
  // With bind_fails 5, sockets 100 and 102 fail. They stay open, so the caller must still close
  // them.
  if (nth < 32 && (g_world.bind_fails >> nth) & 1) return false;
  g_world.open[i].bound = true;
  g_world.open[i].bound_ip = ip;
  return true;
}

bool connect_ipv4(Socket s, uint32_t, uint16_t) {
  int i = scripted::index_of(s);
  scripted::check(i >= 0 && g_world.open[i].stream &&
                  !g_world.open[i].connected);
  // Counted before the hook runs, so refused attempts count too.
  g_world.connects++;
  if (g_world.on_connect && !g_world.on_connect(g_world)) return false;
  g_world.open[i].connected = true;
  return true;
}

bool local_address(Socket, uint32_t *, uint16_t *) { return false; }

int64_t send(Socket s, const void *data, size_t size) {
  int i = scripted::index_of(s);
  scripted::check(i >= 0 && g_world.open[i].connected);
  const auto *b = static_cast<const uint8_t *>(data);
  g_world.stream_sent.insert(g_world.stream_sent.end(), b, b + size);
  return static_cast<int64_t>(size);
}

int64_t recv(Socket s, void *buf, size_t size) {
  int i = scripted::index_of(s);
  scripted::check(i >= 0 && g_world.open[i].connected && size > 0);
  // The pieces are one queue for all streams. A 10-byte piece read with size 4 arrives as 4, 4 and
  // 2 bytes.
  if (g_world.pieces.empty()) return 0;
  std::vector<uint8_t> &p = g_world.pieces.front();
  size_t n = p.size() < size ? p.size() : size;
  std::memcpy(buf, p.data(), n);
  p.erase(p.begin(), p.begin() + static_cast<long>(n));
  if (p.empty()) g_world.pieces.pop_front();
  return static_cast<int64_t>(n);
}

int64_t send_to(Socket s, const void *data, size_t size, uint32_t ip,
                uint16_t port) {
  int i = scripted::index_of(s);
  scripted::check(i >= 0 && g_world.open[i].bound);
  const auto *b = static_cast<const uint8_t *>(data);
  g_world.sent.push_back({s, ip, port, std::vector<uint8_t>(b, b + size)});
  return static_cast<int64_t>(size);
}

Datagram recv_from(Socket s, void *buf, size_t size) {
  int i = scripted::index_of(s);
  scripted::check(i >= 0);
  auto &q = g_world.queued[s];
  Datagram d{kIoTimeout, false, 0, 0};
  // An empty queue times out at once, without moving the clock.
  if (q.empty()) return d;
  scripted::Datagram in = std::move(q.front());
  q.pop_front();
  if (in.error) {
    d.size = kIoError;
    return d;
  }
  size_t n = in.bytes.size() < size ? in.bytes.size() : size;
  if (n) std::memcpy(buf, in.bytes.data(), n);
  d.size = static_cast<int64_t>(n);
  d.truncated = in.bytes.size() > size;
  d.from_ip = in.from_ip;
  d.from_port = 65001;
  return d;
}

int wait_readable(const Socket *socks, size_t count, bool *ready,
                  uint32_t timeout_ms) {
  g_world.waits++;
  scripted::check(count > 0 && count <= 64);
  // Runs before readiness is worked out, so datagrams queued by the hook count in this same wait.
  if (g_world.on_wait && !g_world.on_wait(g_world)) return -1;
  int n = 0;
  for (size_t k = 0; k < count; k++) {
    int i = scripted::index_of(socks[k]);
    scripted::check(i >= 0);
    auto q = g_world.queued.find(socks[k]);
    // A connected stream always has something: a piece, or its end.
    ready[k] = g_world.open[i].connected ||
               (q != g_world.queued.end() && !q->second.empty());
    if (ready[k]) n++;
  }
  // Even a successful wait costs 1 ms, so a loop over an always-ready stream still reaches its
  // deadline.
  g_world.now_ms += n > 0 ? 1 : timeout_ms;
  return n;
}

size_t ipv4_interfaces(Ipv4Interface *out, size_t max) noexcept {
  size_t n = g_world.interfaces.size() < max ? g_world.interfaces.size() : max;
  for (size_t i = 0; i < n; i++) out[i] = g_world.interfaces[i];
  return n;
}

bool resolve_ipv4(const char *host, const char *, uint32_t *ip) {
  return g_world.resolve && g_world.resolve(host, ip);
}

}  // namespace lumatuner::os
