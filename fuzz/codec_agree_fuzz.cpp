// The library's frame codec and the emulator's own, which share no code,
// over the same bytes. Opening: any bytes (with the first byte's top bit
// set, given a length field and CRC that fit) must open in both or in
// neither, to the same type and payload, and their item walks must give
// the same items. Writing: the input read as items (tag, a length byte,
// the value) must be framed to the same bytes by both writers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "lumatuner.h"
#include "protocol/frame.h"

namespace {

using fuzz::check;
using fuzz::make_frame;

void compare_open(const std::vector<uint8_t> &bytes) {
  static lumatuner_pkt_t pkt;
  lumatuner_pkt_reset(&pkt);
  size_t room = static_cast<size_t>(pkt.limit - pkt.end);
  if (bytes.size() > room) return;
  if (!bytes.empty()) std::memcpy(pkt.end, bytes.data(), bytes.size());
  pkt.end += bytes.size();
  uint16_t type = 0;
  int mine = lumatuner_pkt_open_frame(&pkt, &type);
  lumabox::Frame frame;
  bool theirs = lumabox::open_frame(bytes.data(), bytes.size(), &frame);
  check((mine == 1) == theirs);
  if (!theirs) return;
  check(type == frame.type);
  check(static_cast<size_t>(pkt.end - pkt.start) == frame.size);
  check(std::memcmp(pkt.start, frame.payload, frame.size) == 0);

  lumabox::ItemReader reader(frame.payload, frame.size);
  for (;;) {
    uint8_t tag = 0;
    uint32_t length = 0;
    uint8_t *next = lumatuner_pkt_read_tlv(&pkt, &tag, &length);
    lumabox::Item item;
    bool more = reader.next(&item);
    check((next != nullptr) == more);
    if (!more) break;
    check(tag == item.tag && length == item.size);
    check(pkt.pos == pkt.start + (item.value - frame.payload));
    pkt.pos = next;
  }
}

void compare_write(const uint8_t *data, size_t size) {
  static lumatuner_pkt_t pkt;
  lumatuner_pkt_reset(&pkt);
  std::vector<uint8_t> theirs;
  lumabox::begin_frame(&theirs);
  size_t at = 0;
  while (size - at >= 2) {
    uint8_t tag = data[at];
    // Lengths past one byte come from the second byte scaled, so that
    // two-byte length fields are written too.
    size_t len =
        data[at + 1] & 0x80 ? (data[at + 1] & 0x7F) * 9u : data[at + 1];
    at += 2;
    std::vector<uint8_t> value(len);
    for (size_t i = 0; i < len; i++)
      value[i] = at + i < size ? data[at + i] : static_cast<uint8_t>(i);
    at += len < size - at ? len : size - at;
    lumatuner_pkt_write_u8(&pkt, tag);
    lumatuner_pkt_write_var_length(&pkt, static_cast<uint32_t>(len));
    lumatuner_pkt_write_mem(&pkt, value.data(), static_cast<uint32_t>(len));
    lumabox::put_item(&theirs, tag, value.data(), len);
  }
  uint16_t type = size ? data[0] : 5;
  lumatuner_pkt_seal_frame(&pkt, type);
  lumabox::end_frame(&theirs, type);
  // A payload that leaves no room for the CRC in the library's buffer is
  // refused there, and only then.
  size_t payload = theirs.size() - lumabox::kFrameOverhead;
  check((pkt.overflow != 0) ==
        (payload > static_cast<size_t>(PKT_STORAGE_SIZE - PKT_HEADROOM) - 4));
  if (pkt.overflow) return;
  size_t n = static_cast<size_t>(pkt.end - pkt.start);
  check(n == theirs.size() && std::memcmp(pkt.start, theirs.data(), n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (data[0] & 0x80) make_frame(bytes);
  compare_open(bytes);
  compare_write(data + 1, size - 1);
  return 0;
}
