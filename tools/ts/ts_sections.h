// Sections out of transport-stream packets, whatever their table: a
// section may span packets, several may share one, a pointer field says
// where the first new one starts and 0xFF stuffs the rest of a packet.
// Sections with the syntax indicator (and so a CRC) are handed on whole
// and with their CRC checked; those without it (the DVB time tables) only
// when the reader is asked for them, whole and unchecked. The guide tables
// of either family are read through this as the PAT and PMT are.
//
// A packet lost (a continuity counter that jumps) drops the section being
// collected, and the next one to start is taken; a packet repeated (the
// same counter twice) is ignored. Each PID keeps a buffer of the largest
// section allowed, made when the PID is added, so reading allocates
// nothing once the PIDs are set.
//
// Thread safety: none; one reader per stream, fed by one thread. The
// handler may add and remove PIDs, its own included.
#ifndef LUMATUNER_TS_SECTIONS_H
#define LUMATUNER_TS_SECTIONS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ts_bytes.h"

namespace lt::ts {

// The largest section with the syntax indicator: a private one, 4093
// bytes after the three of the header.
constexpr size_t kMaxSectionSize = 4096;
// Header (table id to last section number) and CRC.
constexpr size_t kMinSyntaxSectionSize = 12;

// A whole section as it came, from the table id to the CRC. The bytes are
// the reader's and valid only while the handler runs.
struct Section {
  uint16_t pid = 0;
  const uint8_t *data = nullptr;
  size_t size = 0;

  uint8_t table_id() const { return data[0]; }
  // false: a short section (see accept_short_sections), of which only the
  // table id and the bytes after the three of the header mean anything.
  bool syntax() const { return (data[1] & 0x80) != 0; }
  // The program number of a PMT, the stream id of a PAT, the service or
  // source of a guide table.
  uint16_t table_id_extension() const { return get16(data + 3); }
  uint8_t version() const { return (data[5] >> 1) & 0x1F; }
  bool current() const { return (data[5] & 0x01) != 0; }
  uint8_t section_number() const { return data[6]; }
  uint8_t last_section_number() const { return data[7]; }
  // Between the header and the CRC.
  const uint8_t *body() const { return data + 8; }
  size_t body_size() const { return size - kMinSyntaxSectionSize; }
};

struct SectionStats {
  uint64_t sections = 0;    // handed to the handler
  uint64_t crc_errors = 0;  // whole but failing the CRC
  uint64_t dropped = 0;     // given up: a packet lost or in error, or the
                            // next section started before this one ended
  uint64_t too_long = 0;    // longer than the reader's limit
  uint64_t malformed = 0;   // a pointer field or adaptation field past the
                            // packet, or a syntax section shorter than 12
  uint64_t no_syntax = 0;   // sections without the syntax indicator,
                            // skipped unless asked for
  uint64_t duplicates = 0;  // packets ignored as repeats
};

class SectionReader {
 public:
  using Handler = std::function<void(const Section &)>;

  // max_section: sections longer than this are dropped (at most 4096).
  explicit SectionReader(Handler handler, size_t max_section = kMaxSectionSize);

  // Starts reading a PID (its state fresh); a no-op for one being read.
  void add_pid(uint16_t pid);
  void remove_pid(uint16_t pid);
  bool has_pid(uint16_t pid) const;

  // Hands on sections without the syntax indicator too (from 3 bytes,
  // their CRC, if any, left to the handler); off at first.
  void accept_short_sections(bool on) { short_sections_ = on; }

  // One 188-byte packet; packets without the sync byte or of PIDs not
  // added are ignored.
  void feed_packet(const uint8_t *packet);
  // Whole packets; a tail shorter than a packet is ignored.
  void feed(const uint8_t *data, size_t size);

  const SectionStats &stats() const { return stats_; }

 private:
  struct Pid {
    uint16_t pid = 0;
    bool active = false;
    int last_cc = -1;  // -1: none seen yet
    bool collecting = false;
    size_t have = 0;       // bytes of the section collected
    size_t need = 0;       // its whole size; 0 until the header is in
    bool discard = false;  // one not handed on: read past, not kept
    std::vector<uint8_t> buffer;
    void reset();
  };

  Pid *find(uint16_t pid);
  const Pid *find(uint16_t pid) const;
  // Takes bytes into the section being collected; returns how many it
  // used. Hands the section on when it is whole.
  size_t take(Pid *s, const uint8_t *data, size_t size);
  void finish(Pid *s);
  void drop(Pid *s);
  bool still_reading(const Pid *s, uint16_t pid) const {
    return s->active && s->pid == pid;
  }

  Handler handler_;
  size_t max_section_;
  bool short_sections_ = false;
  // Owned one by one so that a PID added by the handler cannot move the
  // one being read; removed PIDs keep their buffers for the next added.
  std::vector<std::unique_ptr<Pid>> pids_;
  // Each PID's place in pids_ plus one while it is read, else 0: every
  // packet of the stream is looked up here, so finding it must not depend
  // on how many PIDs are read (a week of guide tables is over a hundred).
  // 16 KiB a reader; there are at most 8192 places.
  std::unique_ptr<uint16_t[]> by_pid_;
  SectionStats stats_;
};

}  // namespace lt::ts

#endif
