// A constant-rate MPEG-2 transport-stream multiplex, made packet by packet:
// PAT, a PMT per program and an SDT with the program names every 100 ms, a
// PCR on each program's PCR PID every 30 ms, an MPEG-2 video PES per frame
// (29.97 Hz, each program's test card, padded to a fixed size) and an MPEG-1
// layer II audio PES per 24 ms per program, the program guide of the channel's
// kind (ts_guide.h) where it has one, and null packets in the slots left
// over. Time is the packet's position at the configured bit rate, so the output
// is the same however fast it is read.
//
// Thread safety: none; one TsMux is used by one thread.
#ifndef LUMABOX_TS_MUX_H
#define LUMABOX_TS_MUX_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ts/ts_guide.h"
#include "ts/ts_psi.h"

namespace lumabox {

constexpr uint64_t kAtscBitRate = 19392658;  // 8-VSB payload
constexpr uint64_t kQamBitRate = 38810748;   // 256-QAM payload

struct TsMuxConfig {
  std::vector<TsProgram> programs = {TsProgram{}};
  // The virtual channel ("9.1") that each program's test card shows, in
  // the order of programs; where none is given, the program number.
  std::vector<std::string> vchannels;
  uint16_t transport_stream_id = 1;
  uint16_t original_network_id = 1;
  std::string provider = "lumabox";
  uint64_t bit_rate = kAtscBitRate;
  // Share of the packets, in percent, that stays null at the least.
  uint32_t null_percent = 10;
  // The guide: its kind, and each program's daily schedule in the order
  // of programs (none: no guide tables for it).
  TsGuideKind guide = TsGuideKind::kNone;
  std::vector<std::vector<RfShow>> schedules;
  // The box's time in UTC milliseconds, which the guide's contents follow;
  // empty: start_utc_ms and the stream's own time since.
  std::function<int64_t()> utc_ms;
  int64_t start_utc_ms = 1736899200000;  // 2025-01-15 00:00 UTC
};

class TsMux {
 public:
  explicit TsMux(TsMuxConfig config);

  // Writes the next 188-byte packet of the multiplex.
  void next_packet(uint8_t *out);
  uint64_t packets() const { return packet_; }
  const TsMuxConfig &config() const { return config_; }

 private:
  struct Pes {
    uint16_t pid = 0;
    uint8_t cc = 0;
    uint64_t frame = 0;  // index of the frame being sent
    size_t size = 0;     // bytes of the current PES, 0 when idle
    size_t sent = 0;
    uint64_t packets = 0;           // sent since the start
    uint8_t head[kTsPayloadBytes];  // PES header of the current frame
  };
  struct Program {
    TsProgram def;
    uint8_t pmt_cc = 0;
    uint64_t next_pcr = 0;  // 27 MHz ticks
    Pes video;
    Pes audio;
    std::vector<uint8_t> video_es;  // the picture of video.frame
  };

  uint64_t now_27mhz(uint64_t byte_offset) const;
  void queue_psi();
  void send_pes(Program &prog, Pes &pes, const std::vector<uint8_t> &es,
                uint8_t *out, uint64_t now);
  const std::vector<uint8_t> &card_frame(Program &prog);
  void start_pes(Pes &pes, uint8_t stream_id, uint64_t pts, size_t es_size,
                 size_t pes_bytes);

  int64_t utc_now(uint64_t stream_ms) const;

  TsMuxConfig config_;
  std::unique_ptr<TsGuide> guide_;
  std::vector<uint8_t> guide_queue_;
  size_t guide_pos_ = 0;
  uint64_t next_guide_ = 0;  // 27 MHz ticks
  std::vector<Program> programs_;
  std::vector<uint8_t> pat_, sdt_;
  std::vector<std::vector<uint8_t>> pmts_;
  std::vector<uint8_t> psi_queue_;
  size_t psi_pos_ = 0;
  uint8_t pat_cc_ = 0, sdt_cc_ = 0;
  uint64_t next_psi_ = 0;
  std::vector<uint8_t> video_es_, audio_es_;
  size_t video_pes_bytes_ = 0;  // header, picture and stuffing per frame
  uint64_t video_bit_rate_ = 0;
  uint64_t video_packets_per_s_ = 0;
  uint64_t packet_ = 0;
  size_t next_program_ = 0;
};

}  // namespace lumabox

#endif
