// Elementary streams that the multiplex carries, small but valid: an
// MPEG-2 video access unit that decodes to a mid-grey picture, an MPEG-1
// layer II audio frame of silence, and the PES header that wraps each.
#ifndef LUMABOX_TS_ES_H
#define LUMABOX_TS_ES_H

#include <cstddef>
#include <cstdint>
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

// Sequence header and extension, GOP, I picture and one slice per row of
// intra macroblocks with zero DC difference; video_bit_rate goes into the
// sequence header.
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
