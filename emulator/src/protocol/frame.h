// The box's side of the frame format that discovery, get/set and upgrade
// share: a big-endian u16 type and u16 payload length, the payload as
// tag-length-value items, then a CRC-32 of header and payload, least
// significant byte first. The emulator codes frames itself, so that a fault
// in a client's codec fails an exchange instead of cancelling out.
#ifndef LUMABOX_PROTOCOL_FRAME_H
#define LUMABOX_PROTOCOL_FRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumabox {

constexpr uint16_t kFrameDiscoverRequest = 2;
constexpr uint16_t kFrameDiscoverReply = 3;
constexpr uint16_t kFrameGetSetRequest = 4;
constexpr uint16_t kFrameGetSetReply = 5;
constexpr uint16_t kFrameUpgradeRequest = 6;
constexpr uint16_t kFrameUpgradeReply = 7;

constexpr uint8_t kTagDeviceType = 1;
constexpr uint8_t kTagDeviceId = 2;
constexpr uint8_t kTagVarName = 3;
constexpr uint8_t kTagVarValue = 4;
constexpr uint8_t kTagError = 5;

// A device type or identifier in a discovery request that matches any box.
constexpr uint32_t kAnyDevice = 0xFFFFFFFFu;
// The offset of the upload piece that ends an upgrade.
constexpr uint32_t kUpgradeEndOffset = 0xFFFFFFFFu;

// Bytes of header and CRC around a payload.
constexpr size_t kFrameOverhead = 8;

uint32_t get_u32(const uint8_t *p);

// Frame writer over a vector, so that replies can reuse its storage:
// begin_frame, any number of put_item, then end_frame.
void begin_frame(std::vector<uint8_t> *out);
// Values over 0x7FFF bytes are cut to that, the most the length can say.
void put_item(std::vector<uint8_t> *out, uint8_t tag, const void *data,
              size_t size);
void put_u32_item(std::vector<uint8_t> *out, uint8_t tag, uint32_t value);
void end_frame(std::vector<uint8_t> *out, uint16_t type);

struct Frame {
  uint16_t type = 0;
  const uint8_t *payload = nullptr;
  size_t size = 0;
};

// The frame at the start of data: false when the bytes are fewer than its
// header announces or its CRC is wrong. Bytes after it are ignored.
bool open_frame(const uint8_t *data, size_t size, Frame *frame);

struct Item {
  uint8_t tag = 0;
  const uint8_t *value = nullptr;
  size_t size = 0;
};

// The items of a payload in order; next is false at the end or at the
// first item whose length runs past it.
class ItemReader {
 public:
  ItemReader(const uint8_t *payload, size_t size) : p_(payload), n_(size) {}
  bool next(Item *item);

 private:
  const uint8_t *p_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace lumabox

#endif
