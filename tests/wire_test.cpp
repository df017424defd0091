/*
 * Exercises the packet buffer and its wire encodings: integers, variable lengths, tagged items and
 * CRC-sealed frames. Each test works on a packet whose bytes lie between start and end, with pos
 * as the cursor and limit as the hard stop. Outgoing data is written, then sealed, which puts a
 * header in front of start and a CRC behind end. Incoming bytes are placed at end, then opened,
 * which narrows start and end to the payload. A packet has to be reset before use, because its
 * pointers and overflow flag are set there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lumatuner.h"
#include "wire/crc.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame_bytes(const lumatuner_pkt_t &p) { return Bytes(p.start, p.end); }

// Acts as a receive: the bytes go in at end while pos stays at start, so a reader begins at the
// first one. Nothing checks the size, so b must fit in the 2050 bytes between start and limit. The
// empty test keeps a possibly null data() away from memcpy.
void load(lumatuner_pkt_t *p, const Bytes &b) {
  lumatuner_pkt_reset(p);
  if (!b.empty()) std::memcpy(p->end, b.data(), b.size());
  p->end += b.size();
}

struct SealCase {
  const char *name;
  uint16_t type;
  Bytes payload;
  // Full wire image: two bytes of type and two of payload length, both high byte first, then the
  // payload and four CRC bytes.
  Bytes frame;
};

// GoogleTest finds this by argument lookup and prints the case name in failures; without it the
// struct would be dumped as raw bytes.
void PrintTo(const SealCase &c, std::ostream *os) { *os << c.name; }

class SealTest : public ::testing::TestWithParam<SealCase> {};

TEST_P(SealTest, SealsAndOpensBack) {
  const SealCase &c = GetParam();
  lumatuner_pkt_t p;
  lumatuner_pkt_reset(&p);
  if (!c.payload.empty())
    lumatuner_pkt_write_mem(&p, c.payload.data(),
                            static_cast<uint32_t>(c.payload.size()));
  lumatuner_pkt_seal_frame(&p, c.type);
  EXPECT_EQ(frame_bytes(p), c.frame);
  EXPECT_EQ(p.pos, p.start);

  lumatuner_pkt_t r;
  // Opens the expected bytes in a second packet rather than p, so a fault shared by sealing and
  // opening can't cancel itself out.
  load(&r, c.frame);
  uint16_t type = 0;
  ASSERT_EQ(lumatuner_pkt_open_frame(&r, &type), 1);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(Bytes(r.start, r.end), c.payload);
  EXPECT_EQ(r.pos, r.start);
}

// The length counts the closing zero: "/tuner0/channel" has 15 characters, so the length byte is
// 16 (0x10) and the item takes 18 bytes. Only the one-byte length form is built, so s may have at
// most 126 characters.
Bytes name_item(const std::string &s) {
  Bytes b{TAG_VAR_NAME, static_cast<uint8_t>(s.size() + 1)};
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, SealTest,
    ::testing::Values(
        SealCase{"discover_any",
                 FRAME_DISCOVER_REQUEST,
                 {1, 4, 0xFF, 0xFF, 0xFF, 0xFF, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF},
                 {0x00, 0x02, 0x00, 0x0C, 0x01, 0x04, 0xFF, 0xFF, 0xFF, 0xFF,
                  0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x73, 0xCC, 0x7D, 0x8F}},
        SealCase{"empty_getset_reply",
                 FRAME_GETSET_REPLY,
                 {},
                 {0x00, 0x05, 0x00, 0x00, 0xF7, 0x1D, 0x8F, 0x27}},
        SealCase{"upgrade_end",
                 FRAME_UPGRADE_REQUEST,
                 {0xFF, 0xFF, 0xFF, 0xFF},
                 {0x00, 0x06, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x70, 0x6C,
                  0xC9, 0x2D}},
        SealCase{"get_channel",
                 FRAME_GETSET_REQUEST,
                 name_item("/tuner0/channel"),
                 {0x00, 0x04, 0x00, 0x12, 0x03, 0x10, 0x2F, 0x74, 0x75,
                  0x6E, 0x65, 0x72, 0x30, 0x2F, 0x63, 0x68, 0x61, 0x6E,
                  0x6E, 0x65, 0x6C, 0x00, 0xC8, 0x46, 0xE3, 0xD3}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Crc, MatchesStandardCheckValue) {
  const char *s = "123456789";
  EXPECT_EQ(lumatuner::crc32(reinterpret_cast<const uint8_t *>(s), 9),
            0xCBF43926u);
  EXPECT_EQ(lumatuner::crc32(nullptr, 0), 0u);
}

struct VarLenCase {
  uint32_t value;
  Bytes bytes;
};

// Values up to 127 take one byte. Larger ones put the low seven bits first with the top bit set,
// then the rest: 300 is 0x2C plus 2 * 128, giving AC 02. Only 15 bits survive, so 32768 becomes 0
// and 0x10081 becomes 0x81, or 129.
TEST(VarLength, WritesAndReadsEdgeValues) {
  const VarLenCase cases[] = {{0, {0x00}},
                              {127, {0x7F}},
                              {128, {0x80, 0x01}},
                              {300, {0xAC, 0x02}},
                              {32767, {0xFF, 0xFF}},
                              {32768, {0x00}},
                              {0x10081, {0x81, 0x01}}};
  for (const auto &c : cases) {
    lumatuner_pkt_t p;
    lumatuner_pkt_reset(&p);
    lumatuner_pkt_write_var_length(&p, c.value);
    EXPECT_EQ(frame_bytes(p), c.bytes) << c.value;
    p.pos = p.start;
    EXPECT_EQ(lumatuner_pkt_read_var_length(&p),
              static_cast<int32_t>(c.value & 0x7FFF))
        << c.value;
    EXPECT_EQ(p.pos, p.end);
  }
}

// The reader doesn't insist on the shortest form: 0x85 gives 5 and asks for a second byte, which
// adds 0 * 128.
TEST(VarLength, TwoByteFormOfSmallValueIsAccepted) {
  lumatuner_pkt_t p;
  load(&p, {0x85, 0x00});
  EXPECT_EQ(lumatuner_pkt_read_var_length(&p), 5);
}

TEST(VarLength, RunsOutOfBytes) {
  lumatuner_pkt_t p;
  load(&p, {});
  EXPECT_EQ(lumatuner_pkt_read_var_length(&p), -1);
  load(&p, {0x80});
  EXPECT_EQ(lumatuner_pkt_read_var_length(&p), -1);
  // The failed read has still consumed the first byte, so a caller that wants to retry must
  // restore pos itself.
  EXPECT_EQ(p.pos, p.start + 1);
}

TEST(Integers, BigEndianRoundTrip) {
  lumatuner_pkt_t p;
  lumatuner_pkt_reset(&p);
  lumatuner_pkt_write_u8(&p, 0xAB);
  lumatuner_pkt_write_u16(&p, 0x1234);
  lumatuner_pkt_write_u32(&p, 0xDEADBEEF);
  EXPECT_EQ(frame_bytes(p), (Bytes{0xAB, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF}));
  p.pos = p.start;
  EXPECT_EQ(lumatuner_pkt_read_u8(&p), 0xAB);
  EXPECT_EQ(lumatuner_pkt_read_u16(&p), 0x1234);
  EXPECT_EQ(lumatuner_pkt_read_u32(&p), 0xDEADBEEFu);
}

// end marks the furthest byte written, so going back to patch an earlier field keeps what follows
// it.
TEST(Writers, WriteBeforeEndDoesNotLowerEnd) {
  lumatuner_pkt_t p;
  lumatuner_pkt_reset(&p);
  lumatuner_pkt_write_u32(&p, 1);
  p.pos = p.start;
  lumatuner_pkt_write_u8(&p, 9);
  EXPECT_EQ(p.end, p.start + 4);
}

TEST(Writers, RefuseToPassLimitAndMarkOverflow) {
  lumatuner_pkt_t p;
  lumatuner_pkt_reset(&p);
  std::vector<uint8_t> big(2046, 0x41);
  lumatuner_pkt_write_mem(&p, big.data(), 2046);
  EXPECT_FALSE(p.overflow);
  uint8_t *end = p.end;
  // Four bytes are left of 2050, so five don't fit; the write is refused whole instead of being
  // cut short.
  lumatuner_pkt_write_mem(&p, big.data(), 5);
  EXPECT_TRUE(p.overflow);
  EXPECT_EQ(p.end, end);
  // 2046 bytes leave exactly the CRC's room, but the buffer is marked.
  lumatuner_pkt_seal_frame(&p, 4);
  // A successful seal would have moved start back over the header, so an unmoved start shows that
  // the seal was refused.
  EXPECT_EQ(p.start, p.storage + PKT_HEADROOM);
  lumatuner_pkt_reset(&p);
  EXPECT_FALSE(p.overflow);
}

TEST(Writers, EachWidthStopsAtLimit) {
  for (int width : {1, 2, 4}) {
    lumatuner_pkt_t p{};  // zeroed, so the byte compared below is defined
    lumatuner_pkt_reset(&p);
    // Leaves one byte less than the write needs, for example three bytes for a u32.
    p.pos = p.limit - (width - 1);
    p.end = p.pos;
    uint8_t before = p.limit[-1];
    if (width == 1) {
      p.pos = p.limit;
      p.end = p.limit;
      lumatuner_pkt_write_u8(&p, 7);
    } else if (width == 2) {
      lumatuner_pkt_write_u16(&p, 7);
    } else {
      lumatuner_pkt_write_u32(&p, 7);
    }
    EXPECT_TRUE(p.overflow) << width;
    EXPECT_LE(p.end, p.limit);
    // Catches a writer that stores part of the value before noticing the limit.
    EXPECT_EQ(p.limit[-1], before);
  }
}

TEST(Seal, PayloadOf2046BytesFillsToLimit) {
  lumatuner_pkt_t p;
  lumatuner_pkt_reset(&p);
  std::vector<uint8_t> big(2046, 0x5A);
  lumatuner_pkt_write_mem(&p, big.data(), 2046);
  lumatuner_pkt_seal_frame(&p, 4);
  EXPECT_FALSE(p.overflow);
  EXPECT_EQ(p.end, p.limit);
  // 4 header + 2046 payload + 4 CRC bytes; the header lies in the headroom before start and takes
  // nothing from the 2050.
  EXPECT_EQ(p.end - p.start, 2054);
}

// The payload itself fits, but leaves three bytes for a four-byte CRC, so it is sealing that sets
// the flag.
TEST(Seal, PayloadOf2047BytesIsRefused) {
  lumatuner_pkt_t p;
  lumatuner_pkt_reset(&p);
  std::vector<uint8_t> big(2047, 0x5A);
  lumatuner_pkt_write_mem(&p, big.data(), 2047);
  lumatuner_pkt_seal_frame(&p, 4);
  EXPECT_TRUE(p.overflow);
}

// An incomplete frame returns 0 and leaves the pointers as they were, so a receiver can append
// bytes and simply call again.
TEST(Open, IncompleteThenCompletedByTheSameCall) {
  const Bytes frame{0x00, 0x06, 0x00, 0x04, 0xFF, 0xFF,
                    0xFF, 0xFF, 0x70, 0x6C, 0xC9, 0x2D};
  lumatuner_pkt_t p;
  lumatuner_pkt_reset(&p);
  uint8_t *start = p.start;
  for (size_t n = 0; n < frame.size(); n++) {
    uint16_t type = 0;
    ASSERT_EQ(lumatuner_pkt_open_frame(&p, &type), 0) << n;
    EXPECT_EQ(p.pos, p.start);
    EXPECT_EQ(p.start, start);
    EXPECT_EQ(p.end, start + n);
    *p.end++ = frame[n];
  }
  uint16_t type = 0;
  ASSERT_EQ(lumatuner_pkt_open_frame(&p, &type), 1);
  EXPECT_EQ(type, 6);
  EXPECT_EQ(p.end - p.start, 4);
}

TEST(Open, FlippedBitsFailTheCrc) {
  const Bytes frame{0x00, 0x06, 0x00, 0x04, 0xFF, 0xFF,
                    0xFF, 0xFF, 0x70, 0x6C, 0xC9, 0x2D};
  for (size_t byte = 0; byte < frame.size(); byte++) {
    // With 0x10 flipped, byte 3 would announce 20 payload bytes, and the call would wait for more
    // instead of reporting a bad CRC.
    if (byte == 2 || byte == 3) continue;  // length bytes change the framing
    Bytes b = frame;
    b[byte] ^= 0x10;
    lumatuner_pkt_t p;
    load(&p, b);
    uint8_t *start = p.start, *end = p.end;
    uint16_t type;
    EXPECT_EQ(lumatuner_pkt_open_frame(&p, &type), -1) << byte;
    EXPECT_EQ(p.start, start);
    EXPECT_EQ(p.end, end);
  }
}

TEST(Open, TrailingBytesAreLeftOutside) {
  Bytes b{0x00, 0x05, 0x00, 0x00, 0xF7, 0x1D, 0x8F, 0x27, 0xAA, 0xBB};
  lumatuner_pkt_t p;
  load(&p, b);
  uint16_t type;
  ASSERT_EQ(lumatuner_pkt_open_frame(&p, &type), 1);
  // Opening pulls end down to the end of the payload, so a caller that needs the bytes after the
  // frame must save the old end first.
  EXPECT_EQ(p.start, p.end);
  EXPECT_EQ(p.end[0], 0xF7);  // the CRC still lies behind the payload
}

// A length of 65535 counts as still waiting, not as an error, though the buffer could never hold
// it.
TEST(Open, HugeLengthFieldStaysIncomplete) {
  lumatuner_pkt_t p;
  load(&p, {0x00, 0x05, 0xFF, 0xFF, 1, 2, 3});
  uint16_t type;
  EXPECT_EQ(lumatuner_pkt_open_frame(&p, &type), 0);
  EXPECT_EQ(p.pos, p.start);
}

// 4 + 2043 + 4 is 2051, one more than the buffer holds. Even when full the answer stays 0, so a
// receive loop must itself notice that no room is left.
TEST(Open, FrameLongerThanTheBufferNeverCompletes) {
  lumatuner_pkt_t p;
  lumatuner_pkt_reset(&p);
  p.end[0] = 0;
  p.end[1] = 5;
  p.end[2] = (2043 >> 8);
  p.end[3] = (2043 & 0xFF);
  p.end = p.limit;  // the buffer is full
  uint16_t type;
  EXPECT_EQ(lumatuner_pkt_open_frame(&p, &type), 0);
}

struct TlvCase {
  const char *name;
  Bytes bytes;
  // When false, only the null result is checked, and tag and length below are ignored.
  bool ok;
  uint8_t tag;
  uint32_t length;
};

void PrintTo(const TlvCase &c, std::ostream *os) { *os << c.name; }

class TlvTest : public ::testing::TestWithParam<TlvCase> {};

TEST_P(TlvTest, ReadsOneItem) {
  const TlvCase &c = GetParam();
  lumatuner_pkt_t p;
  load(&p, c.bytes);
  // Filler values that no case expects, so an output left unwritten shows up.
  uint8_t tag = 0xEE;
  uint32_t length = 0xEEEE;
  uint8_t *next = lumatuner_pkt_read_tlv(&p, &tag, &length);
  if (!c.ok) {
    EXPECT_EQ(next, nullptr);
    return;
  }
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(tag, c.tag);
  EXPECT_EQ(length, c.length);
  // pos is left on the first value byte, and the returned pointer is just past the value.
  EXPECT_EQ(next, p.pos + c.length);
  EXPECT_LE(next, p.end);
}

INSTANTIATE_TEST_SUITE_P(
    Items, TlvTest,
    ::testing::Values(
        TlvCase{"empty", {}, false, 0, 0},
        TlvCase{"one_byte_left", {4}, false, 0, 0},
        TlvCase{"length_cut_after_first_byte", {4, 0x80}, false, 0, 0},
        TlvCase{"length_past_end", {4, 3, 'a', 'b'}, false, 0, 0},
        TlvCase{"two_byte_length_past_end", {4, 0xFF, 0xFF, 'a'}, false, 0, 0},
        TlvCase{"zero_length", {5, 0}, true, 5, 0},
        TlvCase{"exact", {4, 2, 'o', 'k'}, true, 4, 2},
        TlvCase{"two_byte_length", {4, 0x81, 0x00, 'x'}, true, 4, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// The third item claims five bytes but has one, so the walk ends after tags 1 and 2. Setting pos
// to next is what skips each value.
TEST(Tlv, WalkStopsAtFirstIncompleteItem) {
  lumatuner_pkt_t p;
  load(&p, {1, 1, 'a', 2, 0, 3, 5, 'b'});
  std::vector<uint8_t> tags;
  for (;;) {
    uint8_t tag;
    uint32_t len;
    uint8_t *next = lumatuner_pkt_read_tlv(&p, &tag, &len);
    if (!next) break;
    tags.push_back(tag);
    p.pos = next;
  }
  EXPECT_EQ(tags, (std::vector<uint8_t>{1, 2}));
}

TEST(Pkt, CreateGivesResetZeroedBuffer) {
  lumatuner_pkt_t *p = lumatuner_pkt_create();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->start, p->storage + PKT_HEADROOM);
  EXPECT_EQ(p->pos, p->start);
  EXPECT_EQ(p->end, p->start);
  EXPECT_EQ(p->limit, p->storage + PKT_STORAGE_SIZE);
  EXPECT_EQ(p->limit - p->start, 2050);
  // The first storage byte lies in the headroom, before start, so this checks the zeroing outside
  // the payload area too.
  EXPECT_EQ(p->storage[0], 0);
  lumatuner_pkt_destroy(p);
}

}  // namespace
