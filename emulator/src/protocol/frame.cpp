/*
 * Writes and reads the box's frames. A writer reserves the header, appends items and lets
 * end_frame fill in type and length before it adds the CRC. A reader goes the other way:
 * open_frame checks length and CRC, then ItemReader walks the payload. Nothing is copied on
 * reading, so frames and items point into the caller's buffer and must not outlive it.
 */
#include "protocol/frame.h"

#include "protocol/fast_crc.h"

namespace lumabox {

uint32_t get_u32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void begin_frame(std::vector<uint8_t> *out) { out->assign(4, 0); }

void put_item(std::vector<uint8_t> *out, uint8_t tag, const void *data,
              size_t size) {
  if (size > 0x7FFF) size = 0x7FFF;
  out->push_back(tag);
  if (size <= 127) {
    out->push_back(static_cast<uint8_t>(size));
  } else {
    // Long lengths put the low seven bits first, with the top bit as a flag: 200 becomes 0xC8
    // 0x01, and next reads 0x48 + (1 << 7) = 200.
    out->push_back(static_cast<uint8_t>(0x80 | (size & 0x7F)));
    out->push_back(static_cast<uint8_t>(size >> 7));
  }
  const auto *p = static_cast<const uint8_t *>(data);
  out->insert(out->end(), p, p + size);
}

void put_u32_item(std::vector<uint8_t> *out, uint8_t tag, uint32_t value) {
  const uint8_t be[4] = {
      static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
      static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  put_item(out, tag, be, sizeof(be));
}

void end_frame(std::vector<uint8_t> *out, uint16_t type) {
  size_t n = out->size() - 4;
  (*out)[0] = static_cast<uint8_t>(type >> 8);
  (*out)[1] = static_cast<uint8_t>(type);
  (*out)[2] = static_cast<uint8_t>(n >> 8);
  (*out)[3] = static_cast<uint8_t>(n);
  // The CRC covers the header too, so type and length must be final by now.
  uint32_t crc = fast_crc32(out->data(), out->size());
  for (int i = 0; i < 4; i++)
    out->push_back(static_cast<uint8_t>(crc >> (8 * i)));
}

bool open_frame(const uint8_t *data, size_t size, Frame *frame) {
  if (size < kFrameOverhead) return false;
  size_t n = (static_cast<size_t>(data[2]) << 8) | data[3];
  // The announced length comes from the sender; this keeps the CRC and payload reads within the
  // data.
  if (size < n + kFrameOverhead) return false;
  const uint8_t *c = data + 4 + n;
  uint32_t stored =
      static_cast<uint32_t>(c[0]) | (static_cast<uint32_t>(c[1]) << 8) |
      (static_cast<uint32_t>(c[2]) << 16) | (static_cast<uint32_t>(c[3]) << 24);
  if (stored != fast_crc32(data, 4 + n)) return false;
  frame->type = static_cast<uint16_t>((data[0] << 8) | data[1]);
  frame->payload = data + 4;
  frame->size = n;
  return true;
}

bool ItemReader::next(Item *item) {
  if (pos_ + 2 > n_) return false;
  uint8_t tag = p_[pos_++];
  size_t len = p_[pos_++];
  if (len & 0x80) {
    if (pos_ >= n_) return false;
    len = (len & 0x7F) | (static_cast<size_t>(p_[pos_++]) << 7);
  }
  // Comparing with the bytes left avoids a sum past the end. Moving pos_ to the end makes later
  // calls fail as well.
  if (len > n_ - pos_) {
    pos_ = n_;
    return false;
  }
  item->tag = tag;
  item->value = p_ + pos_;
  item->size = len;
  pos_ += len;
  return true;
}

}  // namespace lumabox
