// Cuts one program out of a transport stream: a PAT rewritten to name only
// that program, its PMT, and the PIDs that PMT lists (elementary streams
// and PCR). Everything else (other programs, SI tables, null packets) is
// left out, so a player sees one channel whatever the box sends.
//
// Thread safety: none; one filter per stream, fed by one thread.
#ifndef LUMATUNER_SERVE_PROGRAM_FILTER_H
#define LUMATUNER_SERVE_PROGRAM_FILTER_H

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>

namespace lumaserve {

constexpr size_t kTsPacket = 188;

class ProgramFilter {
 public:
  explicit ProgramFilter(uint16_t program_number);

  // Appends to out the packets of `size` bytes (whole packets) that belong
  // to the program; packets without the sync byte are dropped.
  void feed(const uint8_t *data, size_t size, std::string *out);

  uint16_t pmt_pid() const { return pmt_pid_; }
  // True once the program's PMT has been seen.
  bool ready() const { return pmt_seen_; }

 private:
  void on_pat(const uint8_t *packet, std::string *out);
  void on_pmt(const uint8_t *packet);

  uint16_t program_;
  uint16_t pmt_pid_ = 0;  // 0: not yet known (PID 0 is the PAT's own)
  bool pmt_seen_ = false;
  uint8_t pat_cc_ = 0;
  std::bitset<8192> pass_;  // PIDs the PMT lists
};

}  // namespace lumaserve

#endif
