// The reply to an upload's end marker, whatever a box puts in it: the
// bytes are framed as an upgrade reply with a good CRC, opened, and the
// verdict read with the bytes around the payload poisoned. The verdict must
// be what a plain walk of the items gives: refused (0) exactly when a whole
// item with the error tag is reached before the items run out.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>

#include "control/control.h"
#include "fuzz_support.h"
#include "lumatuner.h"

namespace {

using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static lumatuner_pkt_t rx;
  if (size > 2040) size = 2040;
  ASAN_UNPOISON_MEMORY_REGION(rx.storage, sizeof(rx.storage));
  lumatuner_pkt_reset(&rx);
  lumatuner_pkt_write_mem(&rx, data, static_cast<uint32_t>(size));
  lumatuner_pkt_seal_frame(&rx, FRAME_UPGRADE_REPLY);
  check(!rx.overflow);
  uint16_t type = 0;
  check(lumatuner_pkt_open_frame(&rx, &type) == 1 &&
        type == FRAME_UPGRADE_REPLY);
  check(static_cast<size_t>(rx.end - rx.start) == size);
  ASAN_POISON_MEMORY_REGION(rx.storage, rx.start - rx.storage);
  ASAN_POISON_MEMORY_REGION(rx.end, rx.limit - rx.end);
  int r = lumatuner::control::upgrade_verdict(&rx);
  ASAN_UNPOISON_MEMORY_REGION(rx.storage, sizeof(rx.storage));
  check(r == fuzz::upgrade_verdict(data, size));
  return 0;
}
