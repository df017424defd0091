// Whatever a box sends back to a get or set: the bytes are taken as a
// reply payload, framed with a valid CRC (or, when the first byte says so,
// taken as raw received bytes), received in pieces as the session does,
// then walked. The text handed out must be terminated inside the frame.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "control/control.h"
#include "fuzz_support.h"
#include "lumatuner.h"

namespace {

using fuzz::check;

void walk(lumatuner_pkt_t *rx) {
  char *value = nullptr;
  char *error = nullptr;
  uint8_t *payload_end = rx->end;
  int r = lumatuner::control::parse_getset_reply(rx, &value, &error);
  check(r >= -1 && r <= 1);
  if (r < 0) return;
  char *text = r == 1 ? value : error;
  check(text != nullptr && (r == 1 ? error : value) == nullptr);
  auto *t = reinterpret_cast<uint8_t *>(text);
  check(t >= rx->start && t <= payload_end);
  // The terminator lies on the payload's last byte + 1 at the latest,
  // which is the CRC's first byte.
  check(std::memchr(t, 0, static_cast<size_t>(payload_end - t) + 1) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static lumatuner_pkt_t tx;
  static lumatuner_pkt_t rx;
  bool raw = data[0] & 1;
  // Pieces of 1 to 16 bytes, as a reply trickling in.
  size_t piece = 1 + ((data[0] >> 1) & 15);
  data++;
  size--;

  const uint8_t *bytes = data;
  size_t count = size;
  if (!raw) {
    lumatuner_pkt_reset(&tx);
    size_t n = size > 2046 ? 2046 : size;
    lumatuner_pkt_write_mem(&tx, data, static_cast<uint32_t>(n));
    lumatuner_pkt_seal_frame(&tx, FRAME_GETSET_REPLY);
    check(!tx.overflow);
    bytes = tx.start;
    count = static_cast<size_t>(tx.end - tx.start);
  }

  lumatuner_pkt_reset(&rx);
  size_t fed = 0;
  uint16_t type = 0;
  while (fed < count) {
    size_t room = static_cast<size_t>(rx.limit - rx.end);
    if (room == 0) return 0;  // the session fails such a reply
    size_t n = count - fed < piece ? count - fed : piece;
    if (n > room) n = room;
    std::memcpy(rx.end, bytes + fed, n);
    rx.end += n;
    fed += n;
    int opened = lumatuner_pkt_open_frame(&rx, &type);
    if (opened < 0) return 0;
    if (opened == 1) {
      walk(&rx);
      return 0;
    }
  }
  return 0;
}
