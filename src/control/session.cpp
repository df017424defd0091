// Session lifetime and the lazy connection: every connection begins with a
// discovery that tells the session where its box is now.
#include <new>

#include "control/control.h"

namespace lumatuner::control {

namespace os = lumatuner::os;

// Resetting the handle makes a second call do nothing and makes the next connect_sock start anew.
void close_sock(lumatuner_control_t *cs) {
  if (cs->sock == os::kInvalidSocket) return;
  os::close_socket(cs->sock);
  cs->sock = os::kInvalidSocket;
}

// cs->sock is set only once the connect has succeeded, so a failure leaves the session unconnected
// and the next call starts over with discovery.
bool connect_sock(lumatuner_control_t *cs) {
  if (cs->sock != os::kInvalidSocket) return true;
  // An id or an address alone is enough; the other one goes to the discovery as 0.
  if (cs->device_id_requested == 0 && cs->device_ip_requested == 0) {
    lumatuner_debug_printf(cs->dbg,
                           "lumatuner_control_connect_sock: no device "
                           "specified\n");
    return false;
  }
  lumatuner_found_device_t found;
  if (lumatuner_discover_find_devices_custom(
          cs->device_ip_requested, DEVICE_TYPE_ANY, cs->device_id_requested,
          &found, 1) <= 0) {
    lumatuner_debug_printf(cs->dbg,
                           "lumatuner_control_connect_sock: device not "
                           "found\n");
    return false;
  }
  // The requested values stay untouched, so a later reconnect searches by them again and can pick
  // up a changed address for a box requested by id alone.
  cs->device_ip = found.ip_addr;
  cs->device_id = found.device_id;

  os::Socket s = os::tcp_socket();
  if (s == os::kInvalidSocket) {
    lumatuner_debug_printf(
        cs->dbg,
        "lumatuner_control_connect_sock: failed to create socket (%d)\n",
        os::last_socket_error());
    return false;
  }
  // Set before the connect, because the send time-out bounds that as well.
  os::set_int_option(s, os::Option::kSendTimeoutMs, kSocketTimeoutMs);
  os::set_int_option(s, os::Option::kRecvTimeoutMs, kSocketTimeoutMs);
  if (!os::connect_ipv4(s, cs->device_ip, kControlPort)) {
    lumatuner_debug_printf(
        cs->dbg, "lumatuner_control_connect_sock: failed to connect (%d)\n",
        os::last_socket_error());
    // The session does not hold s yet, so close_sock would not reach it.
    os::close_socket(s);
    return false;
  }
  cs->sock = s;
  return true;
}

}  // namespace lumatuner::control

namespace ctl = lumatuner::control;

extern "C" {

// Uses no network; the first call that needs the box connects. Value-initialisation leaves the log
// null and the found id and address 0. The caller releases the session with
// lumatuner_control_destroy.
lumatuner_control_t *lumatuner_control_create(uint32_t device_id,
                                              uint32_t device_ip) noexcept {
  auto *cs = new (std::nothrow) lumatuner_control_t();
  if (!cs) return nullptr;
  cs->device_id_requested = device_id;
  cs->device_ip_requested = device_ip;
  cs->sock = lumatuner::os::kInvalidSocket;
  lumatuner_pkt_reset(&cs->tx_pkt);
  lumatuner_pkt_reset(&cs->rx_pkt);
  return cs;
}

// The debug log is only borrowed and is not destroyed here.
void lumatuner_control_destroy(lumatuner_control_t *cs) noexcept {
  if (!cs) return;
  ctl::close_sock(cs);
  delete cs;
}

// The socket has to be closed, since connect_sock accepts any open one and later requests would
// still go to the previous box.
void lumatuner_control_set_device(lumatuner_control_t *cs, uint32_t device_id,
                                  uint32_t device_ip) noexcept {
  ctl::close_sock(cs);
  cs->device_id_requested = device_id;
  cs->device_ip_requested = device_ip;
  cs->device_id = 0;
  cs->device_ip = 0;
}

// The log must outlive its use here; null turns the session's logging off.
void lumatuner_control_set_debug(lumatuner_control_t *cs,
                                 lumatuner_debug_t *dbg) noexcept {
  cs->dbg = dbg;
}

// May block for a discovery and a connect. The result is the id the discovery reported, which can
// differ from the requested one when that was 0; 0 means failure.
uint32_t lumatuner_control_get_device_id(lumatuner_control_t *cs) noexcept {
  if (!ctl::connect_sock(cs)) {
    lumatuner_debug_printf(cs->dbg,
                           "lumatuner_control_get_device_id: connect failed\n");
    return 0;
  }
  return cs->device_id;
}

// On an open connection this is the address found when it was made, with no new discovery.
uint32_t lumatuner_control_get_device_ip(lumatuner_control_t *cs) noexcept {
  if (!ctl::connect_sock(cs)) {
    lumatuner_debug_printf(cs->dbg,
                           "lumatuner_control_get_device_ip: connect failed\n");
    return 0;
  }
  return cs->device_ip;
}

// Reads the stored request without connecting, so 0 here means that no id was given.
uint32_t lumatuner_control_get_device_id_requested(
    lumatuner_control_t *cs) noexcept {
  return cs->device_id_requested;
}

uint32_t lumatuner_control_get_device_ip_requested(
    lumatuner_control_t *cs) noexcept {
  return cs->device_ip_requested;
}

// Connects first, because the address is read from the connected socket. If that read fails the
// result is also 0, but the connection stays open.
uint32_t lumatuner_control_get_local_addr(lumatuner_control_t *cs) noexcept {
  if (!ctl::connect_sock(cs)) {
    lumatuner_debug_printf(
        cs->dbg, "lumatuner_control_get_local_addr: connect failed\n");
    return 0;
  }
  uint32_t ip = 0;
  if (!lumatuner::os::local_address(cs->sock, &ip, nullptr)) {
    lumatuner_debug_printf(
        cs->dbg, "lumatuner_control_get_local_addr: getsockname failed (%d)\n",
        lumatuner::os::last_socket_error());
    return 0;
  }
  return ip;
}

}  // extern "C"
