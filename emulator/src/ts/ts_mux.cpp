/*
 * Fills a constant-rate transport stream one slot at a time, with the packet counter as its clock.
 * The constructor builds the fixed sections once and splits the bit rate into a budget that sets
 * the size of a video frame. Each next_packet() call then offers its slot in a fixed order: queued
 * tables, guide, audio, video, and a null packet if nothing is due. Tables and guide wait as ready
 * packets in byte queues, while audio and video are cut from a Pes that start_pes() opens and
 * send_pes() drains.
 */
#include "ts/ts_mux.h"

#include <cstring>

#include "ts/ts_es.h"

namespace lumabox {

namespace {

constexpr uint64_t kTicksPerSecond = 27000000;  // the PCR clock
constexpr uint64_t kPsiPeriod = kTicksPerSecond / 10;
// How often the guide's timers are looked at.
constexpr uint64_t kGuideTick = kTicksPerSecond / 100;
// The guide takes at most one packet in this many, so that a schedule's
// burst never holds back the audio and video.
constexpr uint64_t kGuideSlot = 4;
constexpr uint64_t kPcrPeriod = kTicksPerSecond * 30 / 1000;
// Times 300 turns 90 kHz timestamp ticks into the 27 MHz units that next_packet() compares with.
constexpr uint64_t kVideoFramePeriod = uint64_t{kVideoFrameTicks} * 300;
constexpr uint64_t kAudioFramePeriod = uint64_t{kAudioFrameTicks} * 300;
// Presentation 700 ms after arrival, in 90 kHz ticks.
constexpr uint64_t kPtsDelay = 63000;
constexpr double kFramesPerSecond = 30000.0 / 1001.0;
// Two packets hold 368 bytes, so 398 need three, even when a PCR takes 8 of them: 125 packets a
// second.
constexpr double kAudioPacketsPerSecond = 3 * 1000.0 / 24;  // 398-byte PES

}  // namespace

TsMux::TsMux(TsMuxConfig config) : config_(std::move(config)) {
  // now_27mhz() divides by the rate, so it must not stay zero.
  if (config_.bit_rate == 0) config_.bit_rate = kAtscBitRate;
  if (config_.null_percent > 90) config_.null_percent = 90;
  pat_ = pat_section(config_.transport_stream_id, config_.programs);
  bool dvb = config_.guide == TsGuideKind::kDvb;
  sdt_ = sdt_section(config_.transport_stream_id, config_.original_network_id,
                     config_.provider, config_.programs, dvb);
  double guide_packets_per_s = 0;
  if (config_.guide != TsGuideKind::kNone) {
    TsGuideConfig g;
    g.kind = config_.guide;
    g.transport_stream_id = config_.transport_stream_id;
    g.original_network_id = config_.original_network_id;
    g.modulation_mode = config_.guide == TsGuideKind::kAtscCable
                            ? (config_.bit_rate > 30000000 ? 0x03 : 0x02)
                            : 0x04;
    for (size_t i = 0; i < config_.programs.size(); i++) {
      const TsProgram &p = config_.programs[i];
      TsGuideProgram gp;
      gp.number = p.number;
      gp.vchannel = i < config_.vchannels.size() ? config_.vchannels[i] : "";
      gp.name = p.name;
      gp.pcr_pid = p.pcr_pid();
      gp.video_pid = p.video_pid;
      gp.audio_pid = p.audio_pid;
      if (i < config_.schedules.size()) gp.schedule = config_.schedules[i];
      g.programs.push_back(std::move(gp));
    }
    guide_ = std::make_unique<TsGuide>(std::move(g));
    guide_packets_per_s = guide_->packets_per_second(utc_now(0) / 1000);
  }
  size_t with_video = 0, with_audio = 0;
  for (const auto &p : config_.programs) {
    // pmts_ and programs_ grow together, so queue_psi() can pair them by index.
    pmts_.push_back(pmt_section(p));
    Program prog;
    prog.def = p;
    prog.video.pid = p.video_pid;
    prog.audio.pid = p.audio_pid;
    programs_.push_back(prog);
    with_video += p.video_pid ? 1 : 0;
    with_audio += p.audio_pid ? 1 : 0;
  }
  // The video takes what the tables, the audio and the null share leave,
  // less 3% so that a frame is always sent before the next one is due.
  double packets_per_s = static_cast<double>(config_.bit_rate) / 1504.0;
  // A packet is 1504 bits, and each table counts as one packet ten times a second. With the
  // default configuration that is 12894 packets a second, 11604 after the 10% null share, and
  // 11449 after 30 for PAT, SDT and one PMT and 125 for audio. It gives 370 whole packets, or
  // 68080 bytes, per frame.
  double budget = packets_per_s * (100 - config_.null_percent) / 100.0 -
                  10.0 * static_cast<double>(2 + programs_.size()) -
                  guide_packets_per_s -
                  kAudioPacketsPerSecond * static_cast<double>(with_audio);
  double per_program =
      with_video ? budget / static_cast<double>(with_video) : 0;
  double frame_packets = per_program * 0.97 / kFramesPerSecond;
  video_bit_rate_ =
      static_cast<uint64_t>(frame_packets > 0 ? frame_packets : 0) *
      kTsPayloadBytes * 8 * 30000 / 1001;
  video_es_ = mpeg2_grey_frame(video_bit_rate_);
  audio_es_ = mp2_silent_frame();
  video_pes_bytes_ = frame_packets > 0
                         ? static_cast<size_t>(frame_packets) * kTsPayloadBytes
                         : 0;
  // The PES must hold at least the grey picture, because card_frame() falls back to it.
  if (video_pes_bytes_ < kPesHeaderBytes + video_es_.size())
    video_pes_bytes_ = kPesHeaderBytes + video_es_.size();
  video_packets_per_s_ =
      static_cast<uint64_t>(per_program > 1 ? per_program : 1);
}

int64_t TsMux::utc_now(uint64_t stream_ms) const {
  if (config_.utc_ms) return config_.utc_ms();
  return config_.start_utc_ms + static_cast<int64_t>(stream_ms);
}

// Works from the absolute offset, so rounding errors don't add up from packet to packet. The
// product needs 128 bits: at 19392658 bit/s a 64-bit one would overflow after about 9.8 hours.
uint64_t TsMux::now_27mhz(uint64_t byte_offset) const {
  unsigned __int128 bits = static_cast<unsigned __int128>(byte_offset) * 8;
  return static_cast<uint64_t>(bits * kTicksPerSecond / config_.bit_rate);
}

// Drops what has been sent and appends a new round, so unsent packets keep their place. The
// counters live outside the call because continuity has to run on from one round to the next.
void TsMux::queue_psi() {
  psi_queue_.erase(psi_queue_.begin(),
                   psi_queue_.begin() + static_cast<long>(psi_pos_));
  psi_pos_ = 0;
  auto add = [&](uint16_t pid, const std::vector<uint8_t> &s, uint8_t *cc) {
    std::vector<uint8_t> p = section_packets(pid, s.data(), s.size(), cc);
    psi_queue_.insert(psi_queue_.end(), p.begin(), p.end());
  };
  add(kPatPid, pat_, &pat_cc_);
  for (size_t i = 0; i < programs_.size(); i++)
    add(programs_[i].def.pmt_pid, pmts_[i], &programs_[i].pmt_cc);
  add(kSdtPid, sdt_, &sdt_cc_);
}

// prog must be an element of programs_, since its index is taken from its address. The result
// refers to prog.video_es, which send_pes() reads until the frame is out, so call this only when a
// new frame starts.
const std::vector<uint8_t> &TsMux::card_frame(Program &prog) {
  const TsProgram &d = prog.def;
  size_t i = static_cast<size_t>(&prog - programs_.data());
  std::string label = i < config_.vchannels.size() ? config_.vchannels[i] : "";
  if (label.empty()) label = std::to_string(d.number);
  prog.video_es = mpeg2_intra_frame(test_card(label, d.name, prog.video.frame),
                                    video_bit_rate_);
  // A card too big for the frame's share of the multiplex would change its
  // rate and layout; the grey picture always fits.
  if (kPesHeaderBytes + prog.video_es.size() > video_pes_bytes_)
    prog.video_es = video_es_;
  return prog.video_es;
}

void TsMux::start_pes(Pes &pes, uint8_t stream_id, uint64_t pts, size_t es_size,
                      size_t pes_bytes) {
  // Length 0 leaves the PES open-ended, which MPEG-2 allows for video in a transport stream.
  size_t length = stream_id == kVideoStreamId ? 0 : es_size;
  write_pes_header(pes.head, stream_id, pts + kPtsDelay, length);
  pes.size = pes_bytes;
  pes.sent = 0;
}

void TsMux::send_pes(Program &prog, Pes &pes, const std::vector<uint8_t> &es,
                     uint8_t *out, uint64_t now) {
  bool pcr = pes.pid == prog.def.pcr_pid() && now >= prog.next_pcr;
  size_t n = pes.size - pes.sent;
  // A PCR costs 8 bytes: adaptation length, flags and the 6-byte PCR itself.
  size_t cap = pcr ? kTsPayloadBytes - 8 : kTsPayloadBytes;
  if (n > cap) n = cap;
  uint8_t payload[kTsPayloadBytes];
  for (size_t i = 0; i < n; i++) {
    size_t at = pes.sent + i;
    if (at < kPesHeaderBytes)
      payload[i] = pes.head[at];
    else if (at - kPesHeaderBytes < es.size())
      payload[i] = es[at - kPesHeaderBytes];
    else
      payload[i] = 0;  // stuffing before the next start code
  }
  int64_t pcr_value = -1;
  if (pcr) {
    // A PCR states the arrival time of the byte with the last bit of its base. That is byte 10 of
    // the packet, as the five base bytes start at byte 6, after header, length and flags.
    pcr_value = static_cast<int64_t>(now_27mhz(packet_ * kTsPacketBytes + 10));
    prog.next_pcr = now + kPcrPeriod;
  }
  write_ts_packet(out, pes.pid, pes.sent == 0, pes.cc, pcr_value, payload, n);
  pes.cc = static_cast<uint8_t>((pes.cc + 1) & 0x0F);
  pes.sent += n;
  // Size 0 marks the Pes idle, and the higher frame index moves both the due time and the
  // timestamp of the next one.
  if (pes.sent == pes.size) {
    pes.size = 0;
    pes.frame++;
  }
}

void TsMux::next_packet(uint8_t *out) {
  uint64_t now = now_27mhz(packet_ * kTsPacketBytes);
  // Adding the period to the old due time, not to now, keeps the rounds on a 100 ms grid. Both
  // start at 0, so the tables open the stream.
  if (now >= next_psi_) {
    queue_psi();
    next_psi_ += kPsiPeriod;
  }
  if (psi_pos_ < psi_queue_.size()) {
    std::memcpy(out, psi_queue_.data() + psi_pos_, kTsPacketBytes);
    psi_pos_ += kTsPacketBytes;
    packet_++;
    return;
  }
  if (guide_ && now >= next_guide_) {
    // The queue is reset only once drained, as guide_pos_ must stay valid for packets still
    // waiting.
    if (guide_pos_ == guide_queue_.size()) {
      guide_queue_.clear();
      guide_pos_ = 0;
    }
    uint64_t ms = now / (kTicksPerSecond / 1000);
    guide_->due(ms, utc_now(ms) / 1000, &guide_queue_);
    next_guide_ += kGuideTick;
  }
  if (guide_pos_ < guide_queue_.size() && packet_ % kGuideSlot == 0) {
    std::memcpy(out, guide_queue_.data() + guide_pos_, kTsPacketBytes);
    guide_pos_ += kTsPacketBytes;
    packet_++;
    return;
  }
  size_t count = programs_.size();
  // Audio is tried before video, so a large picture can't delay it. The search starts behind the
  // program served last, which gives the programs turns.
  for (size_t k = 0; k < count; k++) {
    Program &prog = programs_[(next_program_ + k) % count];
    Pes &a = prog.audio;
    if (!a.pid) continue;
    if (a.size == 0 && now >= a.frame * kAudioFramePeriod)
      start_pes(a, kAudioStreamId, a.frame * kAudioFrameTicks, audio_es_.size(),
                kPesHeaderBytes + audio_es_.size());
    if (a.size == 0) continue;
    send_pes(prog, a, audio_es_, out, now);
    next_program_ = (next_program_ + k + 1) % count;
    packet_++;
    return;
  }
  double seconds = static_cast<double>(now) / kTicksPerSecond;
  for (size_t k = 0; k < count; k++) {
    Program &prog = programs_[(next_program_ + k) % count];
    Pes &v = prog.video;
    if (!v.pid) continue;
    if (v.size == 0 && now >= v.frame * kVideoFramePeriod)
      start_pes(v, kVideoStreamId, v.frame * kVideoFrameTicks,
                card_frame(prog).size(), video_pes_bytes_);
    if (v.size == 0) continue;
    // Spread each frame over its period instead of sending it at once.
    double allowed = seconds * static_cast<double>(video_packets_per_s_) + 1;
    // The count runs from the start of the stream. At 10 ms and 11449 packets a second allowed is
    // 115.49, so a program with 115 sent may send another, and one with 116 must wait.
    if (static_cast<double>(v.packets) > allowed) continue;
    send_pes(prog, v, prog.video_es, out, now);
    v.packets++;
    next_program_ = (next_program_ + k + 1) % count;
    packet_++;
    return;
  }
  write_null_packet(out);
  packet_++;
}

}  // namespace lumabox
