// Firmware upload against the box emulator: the pieces and offsets that
// reach the box, its verdict, the retry of the end marker, and a large
// image compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "lumabox/box.h"
#include "lumabox/firmware_image.h"
#include "lumatuner.h"
#include "protocol/fast_crc.h"
#include "wire/crc.h"

namespace {

// An image in a temporary stream, positioned at its start.
class ImageFile {
 public:
  // The closing rewind does two jobs: C requires a positioning call between writing and reading
  // the same stream, and the upload reads from wherever the stream stands.
  explicit ImageFile(const std::vector<uint8_t> &bytes) : f_(std::tmpfile()) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f_);
    std::rewind(f_);
  }
  // A stream from tmpfile is deleted when it is closed, so the image must stay in scope until the
  // upload has returned.
  ~ImageFile() { std::fclose(f_); }
  FILE *get() const { return f_; }

 private:
  FILE *f_;
};

// Gives each test its own running box and a control handle aimed at it. The box has to start first
// because its address goes into the handle, and TearDown destroys the handle while the box, a
// member, still exists.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.start());
    cs_ = lumatuner_control_create(DEVICE_ID_ANY, box_.ip());
    ASSERT_NE(cs_, nullptr);
  }
  void TearDown() override { lumatuner_control_destroy(cs_); }

  // Passes the library's result through: the tests expect 1 for an accepted image, 0 for a refused
  // or empty one and -1 when the box can't be reached.
  int upgrade(const std::vector<uint8_t> &image) {
    ImageFile f(image);
    return lumatuner_control_upgrade(cs_, f.get());
  }

  lumabox::Box box_;
  lumatuner_control_t *cs_ = nullptr;
};

// A refused image gives 0 as well, so the counters are what show that no discovery, connection or
// end marker took place.
TEST_F(UpgradeTest, EmptyImageSendsNothingAndDoesNotConnect) {
  EXPECT_EQ(upgrade({}), 0);
  EXPECT_EQ(box_.discovery().requests(), 0u);
  EXPECT_EQ(box_.control().connections(), 0u);
  EXPECT_EQ(box_.upgrade().finished(), 0u);
}

struct PieceCase {
  const char *name;
  size_t size;
  std::vector<lumabox::UpgradeReceiver::Piece> pieces;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// PieceCase. Failures then print the case name.
void PrintTo(const PieceCase &c, std::ostream *os) { *os << c.name; }

class Pieces : public UpgradeTest,
               public ::testing::WithParamInterface<PieceCase> {};

// Each piece is one request and the end marker is one more. For 257 bytes the pieces are 256 at
// offset 0 and 1 at offset 256, so the box counts 3 requests. An image of exactly 256 bytes gives
// one piece, with no empty piece after it.
TEST_P(Pieces, OffsetsAndBytesAsSent) {
  const PieceCase &c = GetParam();
  std::vector<uint8_t> image = lumabox::make_firmware_image(c.size, 7);
  ASSERT_EQ(upgrade(image), 1);
  EXPECT_TRUE(box_.upgrade().last_accepted());
  EXPECT_EQ(box_.upgrade().last_image(), image);
  auto got = box_.upgrade().last_pieces();
  // Must be fatal, since the loop indexes both lists by the received count.
  ASSERT_EQ(got.size(), c.pieces.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].offset, c.pieces[i].offset) << "piece " << i;
    EXPECT_EQ(got[i].size, c.pieces[i].size) << "piece " << i;
  }
  EXPECT_EQ(box_.upgrade().finished(), 1u);
  EXPECT_EQ(box_.control().requests(), c.pieces.size() + 1);
  EXPECT_EQ(box_.control().connections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Pieces,
    ::testing::Values(
        PieceCase{"smallest", lumabox::kFirmwareOverhead, {{0, 12}}},
        PieceCase{"one_piece", 256, {{0, 256}}},
        PieceCase{"one_byte_over", 257, {{0, 256}, {256, 1}}},
        PieceCase{"three_pieces", 700, {{0, 256}, {256, 256}, {512, 188}}}),
    [](const ::testing::TestParamInfo<PieceCase> &i) { return i.param.name; });

// The 300 image bytes sit behind 100 filler bytes. An upload that rewound the stream would deliver
// the filler too and fail the comparison.
TEST_F(UpgradeTest, ImageIsReadFromTheStreamPosition) {
  std::vector<uint8_t> image = lumabox::make_firmware_image(300, 3);
  std::vector<uint8_t> file(100 + image.size(), 0xEE);
  std::copy(image.begin(), image.end(), file.begin() + 100);
  ImageFile f(file);
  ASSERT_EQ(std::fseek(f.get(), 100, SEEK_SET), 0);
  ASSERT_EQ(lumatuner_control_upgrade(cs_, f.get()), 1);
  EXPECT_EQ(box_.upgrade().last_image(), image);
}

TEST_F(UpgradeTest, RefusedImageGivesZero) {
  std::vector<uint8_t> image = lumabox::make_firmware_image(1000, 5);
  // One flipped bit in the body. The box must still hold exactly these damaged bytes, which shows
  // that the 0 comes from its verdict and not from a broken transfer.
  image[500] ^= 0x01;
  EXPECT_EQ(upgrade(image), 0);
  EXPECT_FALSE(box_.upgrade().last_accepted());
  EXPECT_EQ(box_.upgrade().last_image(), image);
  // Six bytes are fewer than the 12 of the smallest image.
  EXPECT_EQ(upgrade({'n', 'o', 't', ' ', 'f', 'w'}), 0);
}

TEST_F(UpgradeTest, ReplyWithoutAnErrorItemIsAcceptance) {
  box_.control_faults().no_tags = true;
  EXPECT_EQ(upgrade(lumabox::make_firmware_image(400, 9)), 1);
}

TEST_F(UpgradeTest, WrongReplyTypeSendsTheEndMarkerAgainOnANewConnection) {
  box_.control_faults().wrong_type = true;
  // Only the first reply is spoiled, so the second end marker gets a proper verdict. The pieces
  // aren't sent again, so the box has to keep them across the change of connection.
  box_.control_faults().faulty_replies = 1;
  std::vector<uint8_t> image = lumabox::make_firmware_image(600, 11);
  EXPECT_EQ(upgrade(image), 1);
  EXPECT_EQ(box_.upgrade().finished(), 2u);
  EXPECT_EQ(box_.control().connections(), 2u);
  // Three pieces and the end marker twice.
  EXPECT_EQ(box_.control().requests(), 5u);
  EXPECT_EQ(box_.upgrade().last_image(), image);
}

TEST_F(UpgradeTest, UnreachableBoxEndsTheUploadWithoutAnEndMarker) {
  ASSERT_TRUE(box_.control().set_refuse(lumabox::RefuseMode::kCloseListener));
  EXPECT_EQ(upgrade(lumabox::make_firmware_image(600, 2)), -1);
  EXPECT_EQ(box_.upgrade().finished(), 0u);
}

// An upload cut off before its end marker (the host went away) must not
// spoil the next one: neither with the bytes it left past the next
// image's end, nor with the gap it left.
TEST_F(UpgradeTest, InterruptedUploadLeavesTheNextOneWhole) {
  struct Case {
    const char *name;
    std::vector<uint32_t> offsets;  // 256-byte pieces of a larger image
  };
  // The next image has 600 bytes. The first case writes up to byte 1024, leaving 424 stale bytes
  // past that end; the second leaves 256 to 511 unwritten; the third never writes offset 0. Every
  // offset plus 256 must stay within the 2000 bytes of the larger image.
  const Case cases[] = {
      {"a_longer_start", {0, 256, 512, 768}},
      {"pieces_with_a_gap", {0, 512}},
      {"no_first_piece", {256, 512}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> other = lumabox::make_firmware_image(2000, 4);
    // The counter runs on through all cases, so the wait below needs this starting value. It polls
    // for at most 500 times 10 ms, about five seconds.
    uint32_t requests = box_.control().requests();
    lumatuner_control_t *cut =
        lumatuner_control_create(DEVICE_ID_ANY, box_.ip());
    ASSERT_NE(cut, nullptr);
    for (uint32_t offset : c.offsets) {
      lumatuner_pkt_t tx;
      lumatuner_pkt_reset(&tx);
      // A piece is its 32-bit offset followed by the raw bytes.
      lumatuner_pkt_write_u32(&tx, offset);
      lumatuner_pkt_write_mem(&tx, other.data() + offset, 256);
      ASSERT_EQ(
          lumatuner_control_send_recv(cut, &tx, nullptr, FRAME_UPGRADE_REQUEST),
          1);
    }
    lumatuner_control_destroy(cut);
    // The box has taken every piece of the cut upload before the next
    // upload begins on a connection of its own.
    for (int i = 0;
         i < 500 && box_.control().requests() < requests + c.offsets.size();
         i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::vector<uint8_t> image = lumabox::make_firmware_image(600, 8);
    EXPECT_EQ(upgrade(image), 1);
    EXPECT_TRUE(box_.upgrade().last_accepted());
    EXPECT_EQ(box_.upgrade().last_image(), image);
    // Counts only the 256, 256 and 88 byte pieces of this upload, none from the cut one.
    EXPECT_EQ(box_.upgrade().last_pieces().size(), 3u);
  }
}

TEST_F(UpgradeTest, FourMebibyteImageArrivesByteForByte) {
  std::vector<uint8_t> image = lumabox::make_firmware_image(4u << 20, 42);
  ASSERT_EQ(upgrade(image), 1);
  EXPECT_TRUE(box_.upgrade().last_accepted());
  std::vector<uint8_t> got = box_.upgrade().last_image();
  ASSERT_EQ(got.size(), image.size());
  // Comparing inside EXPECT_TRUE keeps the image bytes out of the failure message.
  EXPECT_TRUE(got == image);
  EXPECT_EQ(box_.upgrade().last_pieces().size(), (4u << 20) / 256);
  EXPECT_EQ(box_.control().connections(), 1u);
}

TEST(FirmwareImage, BoxChecksumEqualsTheLibrarys) {
  std::vector<uint8_t> data = lumabox::make_firmware_image(1031, 77);
  // The lengths cover empty input, both sides of a four-byte boundary, and 1031, which is no
  // multiple of four or eight and so leaves a tail.
  for (size_t n : {0, 1, 3, 4, 5, 8, 255, 1031})
    EXPECT_EQ(lumabox::fast_crc32(data.data(), n),
              lumatuner::crc32(data.data(), n))
        << n << " bytes";
}

// Each defect is made in a fresh copy of a good image, so one check alone should fail. The exact
// text comparison also shows that each failure replaces the earlier message in the shared string.
TEST(FirmwareImage, CheckFindsEachDefect) {
  std::vector<uint8_t> good = lumabox::make_firmware_image(64);
  EXPECT_TRUE(lumabox::check_firmware_image(good.data(), good.size()));
  std::string why;
  std::vector<uint8_t> magic = good;
  magic[0] = 'X';
  EXPECT_FALSE(lumabox::check_firmware_image(magic.data(), magic.size(), &why));
  EXPECT_EQ(why, "ERROR: not a firmware image");
  EXPECT_FALSE(
      lumabox::check_firmware_image(good.data(), good.size() - 1, &why));
  EXPECT_EQ(why, "ERROR: image length mismatch");
  std::vector<uint8_t> body = good;
  body[20] ^= 0x80;
  EXPECT_FALSE(lumabox::check_firmware_image(body.data(), body.size(), &why));
  EXPECT_EQ(why, "ERROR: image checksum mismatch");
  // Eleven bytes also contradict the image's length, so this message shows that the minimum size
  // is checked first.
  EXPECT_FALSE(lumabox::check_firmware_image(good.data(), 11, &why));
  EXPECT_EQ(why, "ERROR: image too short");
}

}  // namespace
