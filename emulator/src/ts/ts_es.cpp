#include "ts/ts_es.h"

#include <cstdio>
#include <cstring>

namespace lumabox {

namespace {

class BitWriter {
 public:
  // Appends the low `bits` bits of value (at most 32), most significant
  // first.
  void put(uint32_t value, int bits) {
    uint64_t mask = (uint64_t{1} << bits) - 1;
    acc_ = (acc_ << bits) | (value & mask);
    n_ += bits;
    while (n_ >= 8) {
      n_ -= 8;
      out_.push_back(static_cast<uint8_t>(acc_ >> n_));
    }
  }
  // Zero bits up to the next byte boundary.
  void align() {
    if (n_ != 0) put(0, 8 - n_);
  }
  void start_code(uint8_t code) {
    align();
    put(0x000001, 24);
    put(code, 8);
  }
  std::vector<uint8_t> take() {
    align();
    return std::move(out_);
  }
  void reserve(size_t bytes) { out_.reserve(bytes); }

 private:
  std::vector<uint8_t> out_;
  uint64_t acc_ = 0;
  int n_ = 0;
};

// dct_dc_size VLCs (code, length) for sizes 0 to 11.
constexpr uint16_t kLumaDcCode[12][2] = {
    {0x4, 3},  {0x0, 2},  {0x1, 2},  {0x5, 3},  {0x6, 3},   {0xE, 4},
    {0x1E, 5}, {0x3E, 6}, {0x7E, 7}, {0xFE, 8}, {0x1FE, 9}, {0x1FF, 9}};
constexpr uint16_t kChromaDcCode[12][2] = {
    {0x0, 2},  {0x1, 2},  {0x2, 2},  {0x6, 3},   {0xE, 4},    {0x1E, 5},
    {0x3E, 6}, {0x7E, 7}, {0xFE, 8}, {0x1FE, 9}, {0x3FE, 10}, {0x3FF, 10}};

// One intra block with only a DC coefficient: its difference from the
// predictor, then end of block.
void put_dc_block(BitWriter &w, const uint16_t (*codes)[2], int *pred,
                  uint8_t value) {
  int diff = value - *pred;
  *pred = value;
  int magnitude = diff < 0 ? -diff : diff;
  int size = 0;
  while ((magnitude >> size) != 0) size++;
  w.put(codes[size][0], codes[size][1]);
  if (size > 0)
    w.put(static_cast<uint32_t>(diff < 0 ? diff + (1 << size) - 1 : diff),
          size);
  w.put(0x2, 2);  // end of block
}

// 5x7 glyphs, one row a byte, the leftmost dot in bit 4.
struct Glyph {
  char c;
  uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
};

const Glyph *find_glyph(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const Glyph &g : kFont)
    if (g.c == c) return &g;
  return nullptr;
}

constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;
constexpr uint8_t kNeutral = 128;

// Text centred on the card from luma block row `row`, `dot` blocks a dot;
// what does not fit is cut off at the right.
void draw_text(BlockPicture &p, const std::string &text, uint32_t row,
               uint32_t dot) {
  uint32_t advance = 6 * dot;
  size_t fit = BlockPicture::kCols / advance;
  size_t n = text.size() < fit ? text.size() : fit;
  uint32_t width = static_cast<uint32_t>(n) * advance - dot;
  uint32_t left = n ? (BlockPicture::kCols - width) / 2 : 0;
  for (size_t i = 0; i < n; i++) {
    const Glyph *g = find_glyph(text[i]);
    if (!g) continue;
    for (uint32_t gy = 0; gy < 7; gy++)
      for (uint32_t gx = 0; gx < 5; gx++) {
        if (!((g->rows[gy] >> (4 - gx)) & 1)) continue;
        for (uint32_t dy = 0; dy < dot; dy++)
          for (uint32_t dx = 0; dx < dot; dx++)
            p.y[row + gy * dot + dy][left + static_cast<uint32_t>(i) * advance +
                                     gx * dot + dx] = kWhite;
      }
  }
}

}  // namespace

BlockPicture grey_picture() {
  BlockPicture p;
  std::memset(p.y, kNeutral, sizeof(p.y));
  std::memset(p.cb, kNeutral, sizeof(p.cb));
  std::memset(p.cr, kNeutral, sizeof(p.cr));
  return p;
}

BlockPicture test_card(const std::string &label, const std::string &name,
                       uint64_t frame) {
  // 100% bars as Y, Cb, Cr: white, yellow, cyan, green, magenta, red, blue.
  static constexpr uint8_t kBars[7][3] = {
      {235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
      {106, 202, 222}, {81, 90, 240},  {41, 240, 110}};
  BlockPicture p = grey_picture();
  std::memset(p.y, kBlack, sizeof(p.y));
  constexpr uint32_t mb_cols = BlockPicture::kCols / 2;
  for (uint32_t mx = 0; mx < mb_cols; mx++) {
    const uint8_t *bar = kBars[mx * 7 / mb_cols];
    for (uint32_t r = 0; r < kCardBarsRows; r++) {
      p.y[r][2 * mx] = p.y[r][2 * mx + 1] = bar[0];
      p.cb[r / 2][mx] = bar[1];
      p.cr[r / 2][mx] = bar[2];
    }
  }
  draw_text(p, label, kCardChannelRow, 2);
  draw_text(p, name, kCardNameRow, 1);
  char counter[24];
  std::snprintf(counter, sizeof(counter), "%06llu",
                static_cast<unsigned long long>(frame % 1000000));
  draw_text(p, counter, kCardCounterRow, 1);
  uint32_t at = static_cast<uint32_t>(frame % mb_cols);
  for (uint32_t r = kCardMovingBarRow; r < kCardMovingBarRow + 4; r++)
    for (uint32_t c = 0; c < BlockPicture::kCols; c++)
      p.y[r][c] = c / 2 == at ? kWhite : kNeutral;
  return p;
}

std::vector<uint8_t> mpeg2_intra_frame(const BlockPicture &picture,
                                       uint64_t video_bit_rate) {
  BitWriter w;
  w.reserve(16384);
  uint64_t rate_units = (video_bit_rate + 399) / 400;
  if (rate_units > 0x3FFFF) rate_units = 0x3FFFF;
  w.start_code(0xB3);  // sequence header
  w.put(kVideoWidth, 12);
  w.put(kVideoHeight, 12);
  w.put(3, 4);  // 16:9
  w.put(4, 4);  // 29.97 Hz
  w.put(static_cast<uint32_t>(rate_units), 18);
  w.put(1, 1);         // marker
  w.put(112, 10);      // VBV buffer size
  w.put(0, 3);         // not constrained, default quantiser matrices
  w.start_code(0xB5);  // sequence extension
  w.put(1, 4);
  w.put(0x48, 8);      // main profile, main level
  w.put(1, 1);         // progressive sequence
  w.put(1, 2);         // 4:2:0
  w.put(0, 4);         // size extensions
  w.put(0, 12);        // bit rate extension
  w.put(1, 1);         // marker
  w.put(0, 8);         // VBV extension
  w.put(0, 1);         // low delay off
  w.put(0, 7);         // frame rate extension
  w.start_code(0xB8);  // GOP: time code 0 (with its marker bit), closed
  w.put(1u << 12, 25);
  w.put(1, 1);
  w.put(0, 1);
  w.start_code(0x00);  // picture header: temporal reference 0, I picture
  w.put(0, 10);
  w.put(1, 3);
  w.put(0xFFFF, 16);
  w.put(0, 1);         // no extra information
  w.start_code(0xB5);  // picture coding extension
  w.put(8, 4);
  w.put(0xFFFF, 16);  // f_codes unused in I pictures
  w.put(0, 2);        // 8-bit DC precision: the DC value is the pixel value
  w.put(3, 2);        // frame picture
  w.put(0, 1);        // top field first
  w.put(1, 1);        // frame prediction, frame DCT
  w.put(0, 4);        // concealment vectors, q scale type, intra VLC, scan
  w.put(0, 1);        // repeat first field
  w.put(1, 1);        // chroma 420 type
  w.put(1, 1);        // progressive frame
  w.put(0, 1);        // no composite display
  for (uint32_t row = 0; row < kVideoHeight / 16; row++) {
    w.start_code(static_cast<uint8_t>(row + 1));
    w.put(8, 5);  // quantiser scale code
    w.put(0, 1);  // no extra information
    // Each slice starts its predictors afresh at the middle level.
    int pred[3] = {128, 128, 128};
    for (uint32_t mb = 0; mb < kVideoWidth / 16; mb++) {
      w.put(1, 1);  // address increment 1
      w.put(1, 1);  // intra
      for (uint32_t b = 0; b < 4; b++)
        put_dc_block(w, kLumaDcCode, &pred[0],
                     picture.y[2 * row + b / 2][2 * mb + b % 2]);
      put_dc_block(w, kChromaDcCode, &pred[1], picture.cb[row][mb]);
      put_dc_block(w, kChromaDcCode, &pred[2], picture.cr[row][mb]);
    }
  }
  return w.take();
}

std::vector<uint8_t> mpeg2_grey_frame(uint64_t video_bit_rate) {
  return mpeg2_intra_frame(grey_picture(), video_bit_rate);
}

std::vector<uint8_t> mp2_silent_frame() {
  std::vector<uint8_t> f(kAudioFrameBytes, 0);
  f[0] = 0xFF;  // sync, MPEG-1, layer II, no CRC
  f[1] = 0xFD;
  f[2] = 0x84;  // 128 kbit/s, 48 kHz, no padding
  f[3] = 0x00;  // stereo
  return f;
}

size_t write_pes_header(uint8_t *out, uint8_t stream_id, uint64_t pts,
                        size_t payload_size) {
  size_t length = payload_size ? payload_size + 8 : 0;
  if (length > 0xFFFF) length = 0;
  out[0] = 0x00;
  out[1] = 0x00;
  out[2] = 0x01;
  out[3] = stream_id;
  out[4] = static_cast<uint8_t>(length >> 8);
  out[5] = static_cast<uint8_t>(length & 0xFF);
  out[6] = 0x80;  // MPEG-2 PES, not scrambled
  out[7] = 0x80;  // PTS only
  out[8] = 5;
  pts &= 0x1FFFFFFFFull;
  out[9] = static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E));
  out[10] = static_cast<uint8_t>(pts >> 22);
  out[11] = static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1);
  out[12] = static_cast<uint8_t>(pts >> 7);
  out[13] = static_cast<uint8_t>(((pts << 1) & 0xFE) | 1);
  return kPesHeaderBytes;
}

}  // namespace lumabox
