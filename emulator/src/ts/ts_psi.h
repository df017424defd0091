// MPEG-2 transport-stream building blocks: packet headers with adaptation
// fields, and the PSI/SI sections (PAT, PMT, SDT) with their CRC-32/MPEG.
#ifndef LUMABOX_TS_PSI_H
#define LUMABOX_TS_PSI_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumabox {

constexpr size_t kTsPacketBytes = 188;
constexpr size_t kTsPayloadBytes = 184;
constexpr size_t kTsDatagramBytes = 1316;  // seven packets
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kSdtPid = 0x0011;
constexpr uint16_t kNullPid = 0x1FFF;

// Stream types written into a PMT.
constexpr uint8_t kStreamTypeMpeg2Video = 0x02;
constexpr uint8_t kStreamTypeMpeg1Audio = 0x03;

// One program of a multiplex, as a PMT and the SDT announce it.
struct TsProgram {
  uint16_t number = 1;
  uint16_t pmt_pid = 0x0030;
  uint16_t video_pid = 0x0031;  // 0: no video (the PCR rides on the audio)
  uint16_t audio_pid = 0x0034;  // 0: no audio
  std::string name = "LUMA 1";
  // PCR carrier: the video PID, else the audio PID.
  uint16_t pcr_pid() const { return video_pid ? video_pid : audio_pid; }
};

// CRC-32/MPEG-2: polynomial 0x04C11DB7, not reflected, initial value
// 0xFFFFFFFF, no final complement.
uint32_t crc32_mpeg(const uint8_t *data, size_t size);

// Writes one packet: header with the given PID, unit-start flag and
// continuity counter; an adaptation field when pcr_27mhz is given (>= 0) or
// when size is below 184, stuffed so the payload ends the packet. size may
// be at most 184, or 176 with a PCR. Returns false when it does not fit.
bool write_ts_packet(uint8_t *out, uint16_t pid, bool unit_start, uint8_t cc,
                     int64_t pcr_27mhz, const uint8_t *payload, size_t size);

// A null packet (PID 0x1FFF, payload of 0xFF).
void write_null_packet(uint8_t *out);

// Whole sections, CRC included.
std::vector<uint8_t> pat_section(uint16_t transport_stream_id,
                                 const std::vector<TsProgram> &programs);
std::vector<uint8_t> pmt_section(const TsProgram &program);
// eit: the services' EIT schedule and present/following flags are set.
std::vector<uint8_t> sdt_section(uint16_t transport_stream_id,
                                 uint16_t original_network_id,
                                 const std::string &provider,
                                 const std::vector<TsProgram> &programs,
                                 bool eit = false);

// The packets carrying one section: pointer field 0 in the first, the rest
// filled with 0xFF. cc is advanced for each packet.
std::vector<uint8_t> section_packets(uint16_t pid, const uint8_t *section,
                                     size_t size, uint8_t *cc);

}  // namespace lumabox

#endif
