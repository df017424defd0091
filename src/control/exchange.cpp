// One request, one reply: the frame is sealed once and, when an attempt
// fails, sent again unchanged on a new connection. Every failure on the
// connection closes it, so no attempt inherits a connection in doubt.
#include "control/control.h"

namespace lumatuner::control {

namespace os = lumatuner::os;

namespace {

// Longest single wait in recv_sock, which bounds how late a passed deadline is noticed: a 5000 ms
// time-out ends after about 5250 ms at worst.
constexpr uint32_t kReadyWaitMs = 250;
constexpr int kAttempts = 2;

// Needs a connected session. A short send counts as failure, because the retry starts the frame
// again from its first byte and so needs a fresh stream.
bool send_sock(lumatuner_control_t *cs, const lumatuner_pkt_t *tx) {
  size_t len = static_cast<size_t>(tx->end - tx->start);
  if (os::send(cs->sock, tx->start, len) != static_cast<int64_t>(len)) {
    lumatuner_debug_printf(cs->dbg,
                           "lumatuner_control_send_sock: send failed (%d)\n",
                           os::last_socket_error());
    close_sock(cs);
    return false;
  }
  return true;
}

// TCP may deliver a reply in pieces, so each piece is appended at rx->end and the frame is tried
// again until it opens. Every false return has closed the socket.
bool recv_sock(lumatuner_control_t *cs, lumatuner_pkt_t *rx,
               uint16_t *frame_type, uint64_t timeout_ms) {
  uint64_t deadline = os::clock_ms() + timeout_ms;
  lumatuner_pkt_reset(rx);
  for (;;) {
    // One deadline covers the whole reply, so a box that sends it in small pieces gains no extra
    // time.
    if (os::clock_ms() >= deadline) {
      lumatuner_debug_printf(cs->dbg, "lumatuner_control_recv_sock: timeout\n");
      close_sock(cs);
      return false;
    }
    bool ready = false;
    int r = os::wait_readable(&cs->sock, 1, &ready, kReadyWaitMs);
    if (r < 0) {
      lumatuner_debug_printf(
          cs->dbg, "lumatuner_control_recv_sock: select failed (%d)\n",
          os::last_socket_error());
      close_sock(cs);
      return false;
    }
    if (r == 0 || !ready) continue;
    // A reply that has filled the buffer without completing can never
    // complete; it fails like a receive that returned nothing.
    size_t room = static_cast<size_t>(rx->limit - rx->end);
    int64_t n = room ? os::recv(cs->sock, rx->end, room) : 0;
    if (n <= 0) {
      lumatuner_debug_printf(cs->dbg,
                             "lumatuner_control_recv_sock: recv failed (%d)\n",
                             os::last_socket_error());
      close_sock(cs);
      return false;
    }
    rx->end += n;
    int opened = lumatuner_pkt_open_frame(rx, frame_type);
    if (opened < 0) {
      lumatuner_debug_printf(cs->dbg,
                             "lumatuner_control_recv_sock: frame error\n");
      close_sock(cs);
      return false;
    }
    if (opened > 0) return true;
  }
}

}  // namespace

// A request can reach the box twice, when it was sent but its reply failed. Without rx, a result
// of 1 says only that the socket took the whole frame.
int exchange(lumatuner_control_t *cs, lumatuner_pkt_t *tx, lumatuner_pkt_t *rx,
             uint16_t type, uint64_t timeout_ms) {
  lumatuner_pkt_seal_frame(tx, type);
  if (tx->overflow) {
    lumatuner_debug_printf(cs->dbg,
                           "lumatuner_control_send_recv: request too long\n");
    return -1;
  }
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    // A failed connect ends the call without a retry. The first pass may reuse an open connection;
    // the second always makes a new one, since every path to it has closed the socket.
    if (!connect_sock(cs)) {
      lumatuner_debug_printf(cs->dbg,
                             "lumatuner_control_send_recv: connect failed\n");
      return -1;
    }
    if (!send_sock(cs, tx)) continue;
    if (!rx) return 1;
    uint16_t reply_type = 0;
    if (!recv_sock(cs, rx, &reply_type, timeout_ms)) continue;
    // The cast keeps the sum in 16 bits: for type 65535 the expected reply is 0, where the plain
    // int sum 65536 could never match.
    if (reply_type == static_cast<uint16_t>(type + 1)) return 1;
    lumatuner_debug_printf(cs->dbg,
                           "lumatuner_control_send_recv: unexpected frame "
                           "type\n");
    close_sock(cs);
  }
  lumatuner_debug_printf(cs->dbg, "lumatuner_control_send_recv: failed\n");
  return -1;
}

}  // namespace lumatuner::control

// The time-out applies to each attempt, so two attempts can wait twice as long. A null rx makes
// this a send without a reply.
extern "C" int lumatuner_control_send_recv(lumatuner_control_t *cs,
                                           lumatuner_pkt_t *tx,
                                           lumatuner_pkt_t *rx,
                                           uint16_t type) noexcept {
  if (!cs || !tx) return -1;
  return lumatuner::control::exchange(cs, tx, rx, type,
                                      lumatuner::control::kReplyTimeoutMs);
}
