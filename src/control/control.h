// The control session's layout and the steps that get/set, upload and the
// exported calls share. A session has no lock: one thread at a time uses
// it, and callers that share one serialise their calls.
#ifndef LUMATUNER_CONTROL_CONTROL_H
#define LUMATUNER_CONTROL_CONTROL_H

#include <cstdint>

#include "lumatuner.h"
#include "os/os.h"

struct lumatuner_control_t {
  uint32_t device_id_requested;
  uint32_t device_ip_requested;
  uint32_t device_id;
  uint32_t device_ip;
  lumatuner::os::Socket sock;
  lumatuner_debug_t *dbg;
  lumatuner_pkt_t tx_pkt;
  lumatuner_pkt_t rx_pkt;
};

namespace lumatuner::control {

constexpr uint16_t kControlPort = 65001;
constexpr uint32_t kSocketTimeoutMs = 5000;
constexpr uint64_t kReplyTimeoutMs = 5000;
constexpr uint64_t kUpgradeReplyTimeoutMs = 20000;
// Longest item the variable-length field can describe.
constexpr uint32_t kMaxItemLength = 32767;

// Finds the box through discovery and connects; true at once when the
// session is already connected. Failures are logged.
bool connect_sock(lumatuner_control_t *cs);
void close_sock(lumatuner_control_t *cs);

// Seals tx as `type`, sends it and, when rx is given, receives a reply of
// type + 1 within timeout_ms; one retry on a new connection. 1 or -1.
int exchange(lumatuner_control_t *cs, lumatuner_pkt_t *tx, lumatuner_pkt_t *rx,
             uint16_t type, uint64_t timeout_ms);

// Walks an opened get/set reply in rx: the first value item gives 1, the
// first error item 0, each terminated in place; -1 when neither is there.
// Out-parameters are written only on 1 and 0. Logs nothing.
int parse_getset_reply(lumatuner_pkt_t *rx, char **value_out, char **error_out);

// The box's verdict in an opened upgrade reply in rx: 0 when an item walk
// from pos reaches an error item, 1 otherwise.
int upgrade_verdict(lumatuner_pkt_t *rx);

}  // namespace lumatuner::control

#endif
