// Get and set of named variables: one request with the name (and the new
// value), one reply whose first value or error item decides. Texts handed
// out point into the session's receive buffer.
#include <cstring>

#include "control/control.h"

namespace lumatuner::control {

int parse_getset_reply(lumatuner_pkt_t *rx, char **value_out,
                       char **error_out) {
  for (;;) {
    uint8_t tag = 0;
    uint32_t length = 0;
    uint8_t *next = lumatuner_pkt_read_tlv(rx, &tag, &length);
    if (!next) return -1;
    if (tag == TAG_VAR_VALUE || tag == TAG_ERROR) {
      // In an opened frame the CRC lies behind the payload, so the byte
      // after the text is always inside the buffer.
      if (next >= rx->limit) return -1;
      *next = 0;
      char *text = reinterpret_cast<char *>(rx->pos);
      bool is_value = tag == TAG_VAR_VALUE;
      if (value_out) *value_out = is_value ? text : nullptr;
      if (error_out) *error_out = is_value ? nullptr : text;
      return is_value ? 1 : 0;
    }
    rx->pos = next;
  }
}

namespace {

void write_text_item(lumatuner_pkt_t *pkt, uint8_t tag, const char *text,
                     uint32_t length) {
  lumatuner_pkt_write_u8(pkt, tag);
  lumatuner_pkt_write_var_length(pkt, length);
  lumatuner_pkt_write_mem(pkt, text, length);
}

int get_set(lumatuner_control_t *cs, const char *name, const char *value,
            char **value_out, char **error_out) {
  if (!cs || !name) return -1;
  size_t name_length = std::strlen(name) + 1;
  size_t value_length = value ? std::strlen(value) + 1 : 0;
  if (name_length > kMaxItemLength || value_length > kMaxItemLength) {
    lumatuner_debug_printf(cs->dbg, "lumatuner_control_get_set: %s too long\n",
                           name_length > kMaxItemLength ? "name" : "value");
    return -1;
  }
  lumatuner_pkt_reset(&cs->tx_pkt);
  write_text_item(&cs->tx_pkt, TAG_VAR_NAME, name,
                  static_cast<uint32_t>(name_length));
  if (value)
    write_text_item(&cs->tx_pkt, TAG_VAR_VALUE, value,
                    static_cast<uint32_t>(value_length));
  if (exchange(cs, &cs->tx_pkt, &cs->rx_pkt, FRAME_GETSET_REQUEST,
               kReplyTimeoutMs) < 0)
    return -1;
  int r = parse_getset_reply(&cs->rx_pkt, value_out, error_out);
  if (r < 0)
    lumatuner_debug_printf(cs->dbg,
                           "lumatuner_control_get_set: missing response "
                           "tags\n");
  return r;
}

}  // namespace

}  // namespace lumatuner::control

extern "C" {

int lumatuner_control_get(lumatuner_control_t *cs, const char *name,
                          char **pvalue, char **perror) noexcept {
  return lumatuner::control::get_set(cs, name, nullptr, pvalue, perror);
}

int lumatuner_control_set(lumatuner_control_t *cs, const char *name,
                          const char *value, char **pvalue,
                          char **perror) noexcept {
  if (!value) return -1;
  return lumatuner::control::get_set(cs, name, value, pvalue, perror);
}

}  // extern "C"
