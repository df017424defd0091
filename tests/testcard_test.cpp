// The emulator's video: each program's picture is a test card that names
// it and moves. A stock decoder (ffmpeg) reads the multiplex the box sends
// and the pictures it gives back are compared with the cards block by block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ts/ts_es.h"
#include "ts/ts_mux.h"

namespace {

namespace fs = std::filesystem;
using lumabox::BlockPicture;
using lumabox::kVideoHeight;
using lumabox::kVideoWidth;

constexpr size_t kFrameBytes = kVideoWidth * kVideoHeight * 3 / 2;  // yuv420p

bool have_ffmpeg() {
  return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                              std::istreambuf_iterator<char>());
}

// The 9 MHz multiplex of the built-in city: two programs on one frequency.
lumabox::TsMuxConfig city_mux() {
  lumabox::TsMuxConfig cfg;
  cfg.programs.clear();
  lumabox::TsProgram a;
  a.number = 1;
  a.pmt_pid = 0x110;
  a.video_pid = 0x111;
  a.audio_pid = 0x114;
  a.name = "RIVERTV";
  lumabox::TsProgram b = a;
  b.number = 2;
  b.pmt_pid = 0x120;
  b.video_pid = 0x121;
  b.audio_pid = 0x124;
  b.name = "RIVER-2";
  cfg.programs = {a, b};
  cfg.vchannels = {"9.1", "9.2"};
  return cfg;
}

class TestCard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    dir_ = fs::temp_directory_path() /
           ("lt_testcard_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Two seconds of the multiplex, as the box sends it.
  std::string write_mux(const lumabox::TsMuxConfig &cfg) {
    lumabox::TsMux mux(cfg);
    std::vector<uint8_t> ts(lumabox::kAtscBitRate * 2 / 8 / 188 * 188);
    for (size_t at = 0; at < ts.size(); at += 188) mux.next_packet(&ts[at]);
    std::string path = (dir_ / "mux.ts").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(ts.data()),
               static_cast<std::streamsize>(ts.size()));
    return path;
  }

  // The first `count` pictures of program `number`, decoded by ffmpeg.
  std::vector<std::vector<uint8_t>> decode(const std::string &ts, int number,
                                           int count) {
    std::string out = (dir_ / ("p" + std::to_string(number) + ".yuv")).string();
    std::string cmd =
        "ffmpeg -v error -y -i " + ts + " -map 0:p:" + std::to_string(number) +
        ":v:0 -frames:v " + std::to_string(count) +
        " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<uint8_t> all = read_file(out);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + kFrameBytes <= all.size(); at += kFrameBytes)
      frames.emplace_back(all.begin() + static_cast<long>(at),
                          all.begin() + static_cast<long>(at + kFrameBytes));
    return frames;
  }

  fs::path dir_;
};

// Mean of a square of the plane (stride w) at block (bx, by) of size n.
int block_mean(const uint8_t *plane, uint32_t w, uint32_t bx, uint32_t by,
               uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t y = 0; y < n; y++)
    for (uint32_t x = 0; x < n; x++)
      sum += plane[(by * n + y) * w + bx * n + x];
  return static_cast<int>(sum / (n * n));
}

// Blocks of the decoded picture that differ from the card by more than a
// few levels, from luma block row `from_row` down.
int mismatches(const std::vector<uint8_t> &frame, const BlockPicture &card,
               uint32_t from_row = 0) {
  const uint8_t *y = frame.data();
  const uint8_t *u = y + kVideoWidth * kVideoHeight;
  const uint8_t *v = u + kVideoWidth * kVideoHeight / 4;
  int bad = 0;
  for (uint32_t r = from_row; r < BlockPicture::kRows; r++)
    for (uint32_t c = 0; c < BlockPicture::kCols; c++) {
      bad += std::abs(block_mean(y, kVideoWidth, c, r, 8) - card.y[r][c]) > 3;
      if (r % 2 || c % 2) continue;
      bad += std::abs(block_mean(u, kVideoWidth / 2, c / 2, r / 2, 8) -
                      card.cb[r / 2][c / 2]) > 3;
      bad += std::abs(block_mean(v, kVideoWidth / 2, c / 2, r / 2, 8) -
                      card.cr[r / 2][c / 2]) > 3;
    }
  return bad;
}

// The frame number whose card the picture is (searched from 0), or -1.
int card_frame_number(const std::vector<uint8_t> &frame,
                      const std::string &label, const std::string &name) {
  for (int k = 0; k < 120; k++)
    if (mismatches(frame, lumabox::test_card(label, name, k)) == 0) return k;
  return -1;
}

TEST_F(TestCard, EachProgramDecodesToItsOwnMovingCard) {
  std::string ts = write_mux(city_mux());
  auto one = decode(ts, 1, 2);
  auto two = decode(ts, 2, 2);
  ASSERT_EQ(one.size(), 2u);
  ASSERT_EQ(two.size(), 2u);

  int k = card_frame_number(one[0], "9.1", "RIVERTV");
  ASSERT_GE(k, 0) << "program 1 is not its card";
  EXPECT_EQ(card_frame_number(one[1], "9.1", "RIVERTV"), k + 1)
      << "the next picture moved on by one frame";
  EXPECT_GE(card_frame_number(two[0], "9.2", "RIVER-2"), 0)
      << "program 2 is not its card";

  // The two programs differ where their names are, and only one card
  // fits each.
  EXPECT_NE(one[0], two[0]);
  auto card_one = lumabox::test_card("9.1", "RIVERTV", 0);
  EXPECT_GT(mismatches(two[0], card_one), 20);

  // Consecutive pictures differ in the moving part and nowhere else.
  auto still = lumabox::test_card("9.1", "RIVERTV", static_cast<uint64_t>(k));
  EXPECT_GT(mismatches(one[1], still, lumabox::kCardMovingRow), 0);
  size_t moving_from = lumabox::kCardMovingRow * 8 * kVideoWidth;
  EXPECT_TRUE(
      std::equal(one[0].begin(), one[0].begin() + moving_from, one[1].begin()));
}

TEST_F(TestCard, CardIsDrawnAsSpecified) {
  // What the decoder is compared with: bars, white letters on black, the
  // bar at its frame's macroblock column.
  BlockPicture c = lumabox::test_card("9.1", "RIVERTV", 50);
  EXPECT_EQ(c.y[0][0], 235);    // white bar
  EXPECT_EQ(c.cb[0][44], 240);  // blue bar
  EXPECT_EQ(c.y[lumabox::kCardMovingBarRow][2 * (50 % 45)], 235);
  EXPECT_EQ(c.y[lumabox::kCardMovingBarRow][0], 128);
  int white = 0;
  for (uint32_t r = lumabox::kCardChannelRow; r < lumabox::kCardNameRow; r++)
    for (uint32_t x = 0; x < BlockPicture::kCols; x++)
      white += c.y[r][x] == 235;
  // "9.1": 9 has 15 dots, . 4, 1 10; each dot two by two blocks.
  EXPECT_EQ(white, (15 + 4 + 10) * 4);
}

TEST_F(TestCard, MultiplexLayoutStaysFixed) {
  // Every video PES takes the same number of packets whatever its card
  // holds, so the rate of each PID is what the multiplex's budget says.
  lumabox::TsMuxConfig cfg = city_mux();
  lumabox::TsMux mux(cfg);
  std::map<uint16_t, uint64_t> per_pid;
  std::vector<uint64_t> pes_packets;
  uint64_t in_pes = 0;
  uint8_t p[188];
  for (int i = 0; i < 12894 * 3; i++) {
    mux.next_packet(p);
    uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    per_pid[pid]++;
    if (pid != 0x111) continue;
    if ((p[1] & 0x40) && in_pes) {
      pes_packets.push_back(in_pes);
      in_pes = 0;
    }
    in_pes++;
  }
  ASSERT_GT(pes_packets.size(), 60u);
  for (size_t i = 1; i < pes_packets.size(); i++)
    EXPECT_EQ(pes_packets[i], pes_packets[0]) << "PES " << i;
  EXPECT_NEAR(static_cast<double>(per_pid[0x111]),
              static_cast<double>(per_pid[0x121]), 200.0);
}

}  // namespace
