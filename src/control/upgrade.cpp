// Firmware upload: the image in 256-byte pieces, each sent with its offset
// and not answered, then the end marker, whose reply carries the box's
// verdict. The library never looks inside the image.
#include <cstdio>

#include "control/control.h"

extern "C" int lumatuner_control_upgrade(lumatuner_control_t *cs,
                                         FILE *upgrade_file) noexcept {
  namespace ctl = lumatuner::control;
  if (!cs || !upgrade_file) return -1;
  uint8_t chunk[UPGRADE_CHUNK_SIZE];
  uint32_t offset = 0;
  bool sent_any = false;
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof(chunk), upgrade_file);
    if (n == 0) break;
    lumatuner_pkt_reset(&cs->tx_pkt);
    lumatuner_pkt_write_u32(&cs->tx_pkt, offset);
    lumatuner_pkt_write_mem(&cs->tx_pkt, chunk, static_cast<uint32_t>(n));
    if (ctl::exchange(cs, &cs->tx_pkt, nullptr, FRAME_UPGRADE_REQUEST, 0) < 0)
      return -1;
    offset += static_cast<uint32_t>(n);
    sent_any = true;
  }
  if (!sent_any) return 0;

  lumatuner_pkt_reset(&cs->tx_pkt);
  lumatuner_pkt_write_u32(&cs->tx_pkt, UPGRADE_END_OFFSET);
  if (ctl::exchange(cs, &cs->tx_pkt, &cs->rx_pkt, FRAME_UPGRADE_REQUEST,
                    ctl::kUpgradeReplyTimeoutMs) < 0)
    return -1;
  for (;;) {
    uint8_t tag = 0;
    uint32_t length = 0;
    uint8_t *next = lumatuner_pkt_read_tlv(&cs->rx_pkt, &tag, &length);
    if (!next) return 1;
    if (tag == TAG_ERROR) return 0;
    cs->rx_pkt.pos = next;
  }
}
