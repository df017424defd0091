// Packet buffer and frame codec. Every bound check compares byte counts,
// never pointers formed past the buffer, so a hostile length field cannot
// produce an out-of-range pointer.
#include <cstdlib>
#include <cstring>

#include "lumatuner.h"
#include "wire/crc.h"

namespace {

// Unread bytes between pos and end. With pos past end the difference would wrap to a huge size_t,
// so callers make sure that pos is not beyond end.
size_t remaining(const lumatuner_pkt_t *pkt) {
  return static_cast<size_t>(pkt->end - pkt->pos);
}

// Room for n more bytes at pos before limit; marks the buffer otherwise.
bool reserve(lumatuner_pkt_t *pkt, size_t n) {
  // The overflow mark is sticky: after one write that did not fit, even a smaller one that would
  // fit is refused, so a message never goes on with a hole in it. Only a reset clears the mark.
  if (pkt->overflow || static_cast<size_t>(pkt->limit - pkt->pos) < n) {
    pkt->overflow = 1;
    return false;
  }
  return true;
}

// Grows end when a write went past it. A write at a pos set back into existing data overwrites
// bytes and leaves end where it is.
void advance_end(lumatuner_pkt_t *pkt) {
  if (pkt->pos > pkt->end) pkt->end = pkt->pos;
}

}  // namespace

extern "C" {

lumatuner_pkt_t *lumatuner_pkt_create(void) noexcept {
  auto *pkt =
      static_cast<lumatuner_pkt_t *>(calloc(1, sizeof(lumatuner_pkt_t)));
  // calloc leaves the cursors null; the reset points them into the storage, which is part of the
  // same allocation.
  if (pkt) lumatuner_pkt_reset(pkt);
  return pkt;
}

void lumatuner_pkt_destroy(lumatuner_pkt_t *pkt) noexcept { free(pkt); }

void lumatuner_pkt_reset(lumatuner_pkt_t *pkt) noexcept {
  // The headroom stays free in front of the payload, so that sealing can put the frame header
  // there without moving any bytes.
  pkt->start = pkt->storage + PKT_HEADROOM;
  pkt->pos = pkt->start;
  pkt->end = pkt->start;
  pkt->limit = pkt->storage + PKT_STORAGE_SIZE;
  pkt->overflow = 0;
}

// The fixed-size reads check no bounds and move pos on: the caller must know that the bytes are
// there.
uint8_t lumatuner_pkt_read_u8(lumatuner_pkt_t *pkt) noexcept {
  return *pkt->pos++;
}

uint16_t lumatuner_pkt_read_u16(lumatuner_pkt_t *pkt) noexcept {
  uint16_t v = static_cast<uint16_t>((pkt->pos[0] << 8) | pkt->pos[1]);
  pkt->pos += 2;
  return v;
}

uint32_t lumatuner_pkt_read_u32(lumatuner_pkt_t *pkt) noexcept {
  // Each byte is widened first, since a byte of 0x80 or more shifted by 24 would not fit in an
  // int.
  uint32_t v = (static_cast<uint32_t>(pkt->pos[0]) << 24) |
               (static_cast<uint32_t>(pkt->pos[1]) << 16) |
               (static_cast<uint32_t>(pkt->pos[2]) << 8) |
               static_cast<uint32_t>(pkt->pos[3]);
  pkt->pos += 4;
  return v;
}

// One byte for 0 to 127; otherwise the low seven bits with 0x80 set, then the higher bits in a
// full second byte. 0xAC 0x02 gives 0x2C + (2 << 7) = 300. Returns -1 when the data ends early,
// with pos past whatever was read.
int32_t lumatuner_pkt_read_var_length(lumatuner_pkt_t *pkt) noexcept {
  if (pkt->pos >= pkt->end) return -1;
  uint32_t first = *pkt->pos++;
  if (!(first & 0x80)) return static_cast<int32_t>(first);
  if (pkt->pos >= pkt->end) return -1;
  uint32_t second = *pkt->pos++;
  return static_cast<int32_t>((first & 0x7F) | (second << 7));
}

uint8_t *lumatuner_pkt_read_tlv(lumatuner_pkt_t *pkt, uint8_t *tag,
                                uint32_t *length) noexcept {
  // The order matters: remaining() is only meaningful once pos is known not to exceed end.
  if (pkt->pos > pkt->end || remaining(pkt) < 2) return nullptr;
  *tag = lumatuner_pkt_read_u8(pkt);
  int32_t len = lumatuner_pkt_read_var_length(pkt);
  if (len < 0) return nullptr;
  *length = static_cast<uint32_t>(len);
  if (static_cast<size_t>(len) > remaining(pkt)) return nullptr;
  // Points just past the value, while pos stays at its first byte: the caller reads the value or
  // sets pos to this pointer to skip it.
  return pkt->pos + len;
}

void lumatuner_pkt_write_u8(lumatuner_pkt_t *pkt, uint8_t v) noexcept {
  if (!reserve(pkt, 1)) return;
  *pkt->pos++ = v;
  advance_end(pkt);
}

void lumatuner_pkt_write_u16(lumatuner_pkt_t *pkt, uint16_t v) noexcept {
  if (!reserve(pkt, 2)) return;
  pkt->pos[0] = static_cast<uint8_t>(v >> 8);
  pkt->pos[1] = static_cast<uint8_t>(v);
  pkt->pos += 2;
  advance_end(pkt);
}

void lumatuner_pkt_write_u32(lumatuner_pkt_t *pkt, uint32_t v) noexcept {
  if (!reserve(pkt, 4)) return;
  pkt->pos[0] = static_cast<uint8_t>(v >> 24);
  pkt->pos[1] = static_cast<uint8_t>(v >> 16);
  pkt->pos[2] = static_cast<uint8_t>(v >> 8);
  pkt->pos[3] = static_cast<uint8_t>(v);
  pkt->pos += 4;
  advance_end(pkt);
}

void lumatuner_pkt_write_var_length(lumatuner_pkt_t *pkt,
                                    uint32_t length) noexcept {
  // The two-byte form carries 7 + 8 = 15 bits; higher bits are dropped.
  length &= 0x7FFF;
  if (length <= 127) {
    lumatuner_pkt_write_u8(pkt, static_cast<uint8_t>(length));
    return;
  }
  if (!reserve(pkt, 2)) return;
  pkt->pos[0] = static_cast<uint8_t>(0x80 | (length & 0x7F));
  pkt->pos[1] = static_cast<uint8_t>(length >> 7);
  pkt->pos += 2;
  advance_end(pkt);
}

void lumatuner_pkt_write_mem(lumatuner_pkt_t *pkt, const void *mem,
                             uint32_t size) noexcept {
  if (!reserve(pkt, size)) return;
  // With size 0, mem may be null, which memcpy does not allow.
  if (size) memcpy(pkt->pos, mem, size);
  pkt->pos += size;
  advance_end(pkt);
}

// Checks the frame at start and narrows the buffer to its payload. Returns 1 on success, 0 while
// the frame is incomplete, and -1 when the CRC differs; start and end change only on success.
int lumatuner_pkt_open_frame(lumatuner_pkt_t *pkt,
                             uint16_t *frame_type) noexcept {
  pkt->pos = pkt->start;
  if (remaining(pkt) < 4) return 0;
  *frame_type = lumatuner_pkt_read_u16(pkt);
  size_t n = lumatuner_pkt_read_u16(pkt);
  // n counts the payload alone; the CRC takes four bytes more. Rewinding pos lets the call be
  // repeated once more bytes have been added.
  if (remaining(pkt) < n + 4) {
    pkt->pos = pkt->start;
    return 0;
  }
  pkt->pos += n;
  uint32_t computed =
      lumatuner::crc32(pkt->start, static_cast<size_t>(pkt->pos - pkt->start));
  // The CRC is stored low byte first, unlike the big-endian header fields, and covers header and
  // payload.
  uint32_t stored = static_cast<uint32_t>(pkt->pos[0]) |
                    (static_cast<uint32_t>(pkt->pos[1]) << 8) |
                    (static_cast<uint32_t>(pkt->pos[2]) << 16) |
                    (static_cast<uint32_t>(pkt->pos[3]) << 24);
  pkt->pos += 4;
  if (computed != stored) return -1;
  pkt->start += 4;
  // Cuts off the CRC and anything behind it, so that payload reads bounded by end stop at the
  // payload.
  pkt->end = pkt->start + n;
  pkt->pos = pkt->start;
  return 1;
}

// Wraps the bytes from start to end in place, wherever pos stands: a payload of 5 bytes becomes 4
// + 5 + 4 = 13. A refused frame keeps its cursors and gets the overflow mark.
void lumatuner_pkt_seal_frame(lumatuner_pkt_t *pkt,
                              uint16_t frame_type) noexcept {
  size_t n = static_cast<size_t>(pkt->end - pkt->start);
  // A payload must leave room for its CRC before limit and fit the u16
  // length field; one that does not is marked, never sent.
  if (pkt->overflow || pkt->start - pkt->storage < 4 || n > 0xFFFF ||
      static_cast<size_t>(pkt->limit - pkt->end) < 4) {
    pkt->overflow = 1;
    return;
  }
  pkt->start -= 4;
  pkt->pos = pkt->start;
  pkt->pos[0] = static_cast<uint8_t>(frame_type >> 8);
  pkt->pos[1] = static_cast<uint8_t>(frame_type);
  pkt->pos[2] = static_cast<uint8_t>(n >> 8);
  pkt->pos[3] = static_cast<uint8_t>(n);
  // Computed once the header is written and before end moves, so it covers exactly what the
  // opening side checks.
  uint32_t crc =
      lumatuner::crc32(pkt->start, static_cast<size_t>(pkt->end - pkt->start));
  pkt->end[0] = static_cast<uint8_t>(crc);
  pkt->end[1] = static_cast<uint8_t>(crc >> 8);
  pkt->end[2] = static_cast<uint8_t>(crc >> 16);
  pkt->end[3] = static_cast<uint8_t>(crc >> 24);
  pkt->end += 4;
  pkt->pos = pkt->start;
}

}  // extern "C"
