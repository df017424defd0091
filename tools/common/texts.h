// Texts the tools read and print for addresses, identifiers and
// frequencies, written once so that the tool, the gateway and their files
// agree.
#ifndef LUMATUNER_TOOLS_TEXTS_H
#define LUMATUNER_TOOLS_TEXTS_H

#include <cstdint>
#include <string>

namespace lt {

// "192.168.1.40" from a host-order address.
std::string ip_text(uint32_t ip);
// Host-order address of a strict "a.b.c.d"; false otherwise.
bool parse_ip(const std::string &text, uint32_t *ip);
// "1E4D2AB5": 8 upper-case hexadecimal digits.
std::string hex_id(uint32_t id);
// 1 to 8 hexadecimal digits, "0x" allowed; false otherwise.
bool parse_hex32(const std::string &text, uint32_t *value);
// A frequency in Hz: "473000000", "473000000Hz", "473MHz", "473.25M",
// "473000k". false when the text is none or it is 0 or above 4294967295.
bool parse_frequency(const std::string &text, uint32_t *hz);

}  // namespace lt

#endif
