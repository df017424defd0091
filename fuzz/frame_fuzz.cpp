// Frame opening and the item walk over arbitrary received bytes, delivered
// in two pieces (the low seven bits of the first input byte pick the
// split). With its top bit set the harness first gives the bytes a length
// field and CRC that fit, so that the walk over payloads is reached at
// all. The bytes outside the received content are poisoned, so any read
// past end or into the headroom is caught; a frame that opens must seal
// back to the same bytes.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vector>

#include "fuzz_support.h"
#include "lumatuner.h"

namespace {

using fuzz::check;
using fuzz::make_frame;

void check_order(const lumatuner_pkt_t *p) {
  check(p->storage <= p->start && p->start <= p->pos && p->pos <= p->end &&
        p->end <= p->limit && p->limit == p->storage + PKT_STORAGE_SIZE);
}

// Copies what fits between end and limit and advances end.
void receive(lumatuner_pkt_t *p, const uint8_t *data, size_t size) {
  size_t room = static_cast<size_t>(p->limit - p->end);
  if (size > room) size = room;
  if (size) memcpy(p->end, data, size);
  p->end += size;
}

void poison_outside(lumatuner_pkt_t *p) {
  ASAN_POISON_MEMORY_REGION(p->storage, p->start - p->storage);
  ASAN_POISON_MEMORY_REGION(p->end, p->limit - p->end);
}

void unpoison(lumatuner_pkt_t *p) {
  ASAN_UNPOISON_MEMORY_REGION(p->storage, sizeof(p->storage));
}

int open(lumatuner_pkt_t *p, uint16_t *type) {
  uint8_t *start = p->start, *end = p->end;
  int r = lumatuner_pkt_open_frame(p, type);
  check_order(p);
  if (r != 1) {
    check(p->start == start && p->end == end);
    if (r == 0) check(p->pos == start);
  }
  return r;
}

void walk(lumatuner_pkt_t *p) {
  uint8_t *payload_end = p->end;
  for (;;) {
    uint8_t *at = p->pos;
    uint8_t tag;
    uint32_t length;
    uint8_t *next = lumatuner_pkt_read_tlv(p, &tag, &length);
    if (!next) break;
    check(next > at && next <= payload_end && p->pos + length == next);
    if (length == 4) lumatuner_pkt_read_u32(p);
    p->pos = next;
    check_order(p);
  }
}

// The opened payload sealed again gives the frame that was received.
void check_reseal(const uint8_t *frame, const lumatuner_pkt_t *opened,
                  uint16_t type) {
  static lumatuner_pkt_t q;
  lumatuner_pkt_reset(&q);
  size_t n = static_cast<size_t>(opened->end - opened->start);
  lumatuner_pkt_write_mem(&q, opened->start, static_cast<uint32_t>(n));
  lumatuner_pkt_seal_frame(&q, type);
  check(!q.overflow && static_cast<size_t>(q.end - q.start) == n + 8);
  check(memcmp(q.start, frame, n + 8) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static lumatuner_pkt_t *p = lumatuner_pkt_create();
  std::vector<uint8_t> input(data + 1, data + size);
  if (data[0] & 0x80) make_frame(input);
  const uint8_t *bytes = input.data();
  size_t len = input.size();
  size_t split = len * (data[0] & 0x7F) / 127;

  unpoison(p);
  lumatuner_pkt_reset(p);
  receive(p, bytes, split);
  poison_outside(p);
  uint16_t type = 0;
  int r = open(p, &type);
  if (r == 0) {
    unpoison(p);
    receive(p, bytes + split, len - split);
    poison_outside(p);
    r = open(p, &type);
  }
  if (r == 1) {
    // The frame's bytes are the first ones received; keep a copy before
    // the payload is walked.
    static uint8_t frame[PKT_STORAGE_SIZE];
    size_t n = static_cast<size_t>(p->end - p->start);
    check(n + 8 <= len && n == static_cast<size_t>(bytes[2] << 8 | bytes[3]));
    check(p->start == p->storage + PKT_HEADROOM + 4);
    memcpy(frame, bytes, n + 8);
    walk(p);
    check_reseal(frame, p, type);
  }
  unpoison(p);
  return 0;
}
