// A section back into packets, as a multiplexer sends tables: the first
// packet starts it (unit start, pointer field 0) and the last is stuffed
// with 0xFF.
#ifndef LUMATUNER_TS_PACKETIZE_H
#define LUMATUNER_TS_PACKETIZE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace lt::ts {

size_t section_packet_count(size_t section_size);

// Writes section_packet_count(size) packets to out; *cc is the PID's
// continuity counter, the next packet's, and is advanced for each.
void write_section_packets(uint16_t pid, const uint8_t *section, size_t size,
                           uint8_t *cc, uint8_t *out);

// The same, appended to a string.
void append_section_packets(uint16_t pid, const uint8_t *section, size_t size,
                            uint8_t *cc, std::string *out);

}  // namespace lt::ts

#endif
