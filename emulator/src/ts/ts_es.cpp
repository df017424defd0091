#include "ts/ts_es.h"

namespace lumabox {

namespace {

class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; i--) {
      acc_ = static_cast<uint8_t>((acc_ << 1) | ((value >> i) & 1));
      if (++n_ == 8) {
        out_.push_back(acc_);
        acc_ = 0;
        n_ = 0;
      }
    }
  }
  // Zero bits up to the next byte boundary.
  void align() {
    while (n_ != 0) put(0, 1);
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

 private:
  std::vector<uint8_t> out_;
  uint8_t acc_ = 0;
  int n_ = 0;
};

}  // namespace

std::vector<uint8_t> mpeg2_grey_frame(uint64_t video_bit_rate) {
  BitWriter w;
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
  w.put(0, 2);        // 8-bit DC precision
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
    for (uint32_t mb = 0; mb < kVideoWidth / 16; mb++) {
      w.put(1, 1);                                 // address increment 1
      w.put(1, 1);                                 // intra
      for (int b = 0; b < 4; b++) w.put(0x12, 5);  // DC size 0, end of block
      for (int b = 0; b < 2; b++) w.put(0x2, 4);   // DC size 0, end of block
    }
  }
  return w.take();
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
