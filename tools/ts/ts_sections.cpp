/*
 * Rebuilds sections from packets, with separate state for each PID. feed_packet checks the header
 * and the continuity counter, then passes payload bytes to take, which fills the PID's buffer up
 * to the length in the section header and then calls finish, which runs the handler. That handler
 * runs in the middle of a packet and may remove the PID being read, so feed_packet asks
 * still_reading before it goes on in the same packet.
 */
#include "ts_sections.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ts_crc.h"
#include "ts_packet.h"

namespace lt::ts {

void SectionReader::Pid::reset() {
  last_cc = -1;
  collecting = false;
  have = 0;
  need = 0;
  discard = false;
}

// The lower clamp leaves room in each buffer for the three header bytes that take stores before it
// knows the length.
SectionReader::SectionReader(Handler handler, size_t max_section)
    : handler_(std::move(handler)),
      max_section_(
          std::clamp(max_section, kMinSyntaxSectionSize, kMaxSectionSize)),
      by_pid_(std::make_unique<uint16_t[]>(kPidCount)) {}

SectionReader::Pid *SectionReader::find(uint16_t pid) {
  uint16_t at = pid < kPidCount ? by_pid_[pid] : 0;
  return at ? pids_[at - 1u].get() : nullptr;
}

const SectionReader::Pid *SectionReader::find(uint16_t pid) const {
  uint16_t at = pid < kPidCount ? by_pid_[pid] : 0;
  return at ? pids_[at - 1u].get() : nullptr;
}

bool SectionReader::has_pid(uint16_t pid) const { return find(pid) != nullptr; }

void SectionReader::add_pid(uint16_t pid) {
  if (pid >= kPidCount || find(pid)) return;
  size_t at = 0;
  while (at < pids_.size() && pids_[at]->active) at++;
  if (at == pids_.size()) pids_.push_back(std::make_unique<Pid>());
  Pid *s = pids_[at].get();
  s->reset();
  s->pid = pid;
  s->active = true;
  if (s->buffer.size() < max_section_) s->buffer.resize(max_section_);
  by_pid_[pid] = static_cast<uint16_t>(at + 1);
}

// The slot stays in pids_, marked inactive, so the pointer feed_packet holds outlives a handler
// that removes its own PID.
void SectionReader::remove_pid(uint16_t pid) {
  if (Pid *s = find(pid)) {
    s->reset();
    s->active = false;
    by_pid_[pid] = 0;
  }
}

void SectionReader::drop(Pid *s) {
  // A discarded section was already counted when its header was read.
  if (s->collecting && !s->discard) stats_.dropped++;
  s->collecting = false;
  s->have = 0;
  s->need = 0;
  s->discard = false;
}

void SectionReader::finish(Pid *s) {
  // Cleared before the handler runs, so that feed_packet sees this section as over and looks for
  // another behind it.
  s->collecting = false;
  if (s->discard) return;
  bool syntax = (s->buffer[1] & 0x80) != 0;
  if (syntax && crc32_mpeg(s->buffer.data(), s->need) != 0) {
    stats_.crc_errors++;
    return;
  }
  stats_.sections++;
  Section section;
  section.pid = s->pid;
  section.data = s->buffer.data();
  section.size = s->need;
  handler_(section);
}

size_t SectionReader::take(Pid *s, const uint8_t *data, size_t size) {
  size_t used = 0;
  if (s->need == 0) {
    // The length is in the first three bytes, which may themselves be
    // split between packets.
    size_t k = std::min(size, 3 - s->have);
    std::memcpy(s->buffer.data() + s->have, data, k);
    s->have += k;
    used = k;
    if (s->have < 3) return used;
    const uint8_t *header = s->buffer.data();
    // Length bytes B0 0D give 13, so 16 bytes in all.
    s->need = 3 + get12(header + 1);
    bool syntax = (header[1] & 0x80) != 0;
    if (!syntax) {
      stats_.no_syntax++;
      s->discard = !short_sections_ || s->need > max_section_;
    } else if (s->need < kMinSyntaxSectionSize) {
      stats_.malformed++;
      s->discard = true;
    } else if (s->need > max_section_) {
      stats_.too_long++;
      s->discard = true;
    }
  }
  size_t k = std::min(s->need - s->have, size - used);
  // A discarded section is counted to its end, where the next may start, but not stored: it can
  // reach 4098 bytes, more than the buffer holds.
  if (!s->discard) std::memcpy(s->buffer.data() + s->have, data + used, k);
  s->have += k;
  used += k;
  if (s->have == s->need) finish(s);
  return used;
}

void SectionReader::feed_packet(const uint8_t *packet) {
  if (!has_sync(packet)) return;
  uint16_t pid = pid_of(packet);
  Pid *s = find(pid);
  if (!s) return;
  if (transport_error(packet)) {
    // Its bytes cannot be trusted, so neither can the section they are in;
    // the counter is not either, so the next one is taken as it comes.
    drop(s);
    s->last_cc = -1;
    return;
  }
  // A packet without a payload does not step the counter.
  if (!has_payload(packet)) return;
  int cc = continuity_counter(packet);
  // After 15 comes 0; with no counter seen yet, nothing is a jump.
  bool jump = s->last_cc >= 0 && cc != ((s->last_cc + 1) & 0x0F);
  // With the discontinuity indicator set, an equal counter is not a repeat: the packet is read,
  // and a half-collected section dropped.
  if (jump && cc == s->last_cc && !discontinuity(packet)) {
    stats_.duplicates++;
    return;
  }
  s->last_cc = cc;
  if (jump) drop(s);

  Payload payload = payload_of(packet);
  if (!payload.valid) {
    stats_.malformed++;
    drop(s);
    return;
  }
  const uint8_t *d = payload.data;
  size_t n = payload.size;
  if (!unit_start(packet)) {
    if (s->collecting) take(s, d, n);
    return;
  }
  // The pointer field: how many bytes end the section before the first
  // one that starts here.
  size_t start = 1 + static_cast<size_t>(d[0]);
  if (start >= n) {
    stats_.malformed++;
    drop(s);
    return;
  }
  // With a pointer of 5, bytes 1 to 5 end the old section and the new one starts at 6.
  if (s->collecting) {
    take(s, d + 1, start - 1);
    if (!still_reading(s, pid)) return;
    if (s->collecting) drop(s);
  }
  size_t at = start;
  while (at < n && d[at] != 0xFF) {
    s->collecting = true;
    s->have = 0;
    s->need = 0;
    s->discard = false;
    at += take(s, d + at, n - at);
    // Still collecting means the packet ran out first; the PID's next packet continues the
    // section.
    if (!still_reading(s, pid) || s->collecting) return;
  }
  // 0xFF where a table id would be: the rest of the packet is stuffing.
}

void SectionReader::feed(const uint8_t *data, size_t size) {
  for (size_t at = 0; size - at >= kPacketSize; at += kPacketSize)
    feed_packet(data + at);
}

}  // namespace lt::ts
