// Elementary streams that the multiplex carries, small but valid: MPEG-2
// intra pictures of one colour per block (a plain grey one, and a test card
// that names the program and moves from frame to frame), an MPEG-1 layer II
// audio frame of silence, and the PES header that wraps each.
#ifndef LUMABOX_TS_ES_H
#define LUMABOX_TS_ES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumabox {

constexpr uint32_t kVideoWidth = 720;
constexpr uint32_t kVideoHeight = 480;
// 29.97 frames per second: 3003 ticks of the 90 kHz clock per frame.
constexpr uint32_t kVideoFrameTicks = 3003;
// 1152 samples at 48 kHz: 24 ms, 2160 ticks of the 90 kHz clock.
constexpr uint32_t kAudioFrameTicks = 2160;
constexpr uint32_t kAudioFrameBytes = 384;  // 128 kbit/s
constexpr uint8_t kVideoStreamId = 0xE0;
constexpr uint8_t kAudioStreamId = 0xC0;

// A picture coarse enough to need only DC coefficients: one luma value per
// 8x8 block and one Cb and Cr value per 16x16 macroblock (BT.601 levels).
struct BlockPicture {
  static constexpr uint32_t kCols = kVideoWidth / 8;
  static constexpr uint32_t kRows = kVideoHeight / 8;
  uint8_t y[kRows][kCols];
  uint8_t cb[kRows / 2][kCols / 2];
  uint8_t cr[kRows / 2][kCols / 2];
};

// Where the test card puts things, in luma block rows: colour bars on top,
// the virtual channel in letters two blocks a dot, the name in letters one
// block a dot, then the frame counter and a bar that moves one macroblock
// a frame. Only the last two change from frame to frame.
constexpr uint32_t kCardBarsRows = 12;
constexpr uint32_t kCardChannelRow = 14;
constexpr uint32_t kCardNameRow = 32;
constexpr uint32_t kCardMovingRow = 42;  // counter and moving bar from here
constexpr uint32_t kCardCounterRow = 42;
constexpr uint32_t kCardMovingBarRow = 52;  // four block rows high

// The card of a program at frame number `frame`. label is the virtual
// channel (the program number stands in when it is empty); letters the
// 5x7 font lacks are left blank, lower case is drawn as upper case.
BlockPicture test_card(const std::string &label, const std::string &name,
                       uint64_t frame);
BlockPicture grey_picture();

// Sequence header and extension, closed GOP, I picture and one slice per
// row of intra macroblocks, each block coded by its DC difference alone;
// video_bit_rate goes into the sequence header.
std::vector<uint8_t> mpeg2_intra_frame(const BlockPicture &picture,
                                       uint64_t video_bit_rate);
std::vector<uint8_t> mpeg2_grey_frame(uint64_t video_bit_rate);

// Header and all-zero bit allocation: silence.
std::vector<uint8_t> mp2_silent_frame();

// PES header with a PTS; payload_size 0 writes an unbounded length (video
// only). Returns the header bytes (14).
size_t write_pes_header(uint8_t *out, uint8_t stream_id, uint64_t pts,
                        size_t payload_size);
constexpr size_t kPesHeaderBytes = 14;

}  // namespace lumabox

#endif
