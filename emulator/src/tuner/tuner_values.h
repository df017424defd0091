// The texts a tuner's writable variables accept, checked the way a box
// checks them before taking them.
#ifndef LUMABOX_TUNER_VALUES_H
#define LUMABOX_TUNER_VALUES_H

#include <cstdint>
#include <string>

namespace lumabox {

// Frequencies a tuner can be set to.
constexpr uint32_t kTunerMinHz = 40000000;
constexpr uint32_t kTunerMaxHz = 1002000000;

// True for "us-bcast", "us-cable", "us-hrc", "us-irc", "uk-bcast",
// "nz-bcast".
bool is_channel_map_name(const std::string &name);

// Frequency in Hz of channel number n of a plan; 0 when the plan has no
// such channel (or no such name).
uint32_t channel_map_frequency(const std::string &map, uint32_t n);

// A channel text: "none" (*hz = 0), "auto:<Hz>", "<map>:<n>", or a bare
// "<n>" in current_map. false with the box's error text in *error.
bool parse_channel(const std::string &text, const std::string &current_map,
                   uint32_t *hz, std::string *error);

// Items "0xHHHH" or "0xHHHH-0xHHHH" (first <= last, at most 0x1fff)
// separated by single spaces; the empty text passes nothing.
bool valid_filter(const std::string &text);

// "a.b.c.d:port" (port 1..65535) or "none" (*ip and *port 0).
bool parse_target(const std::string &text, uint32_t *ip, uint16_t *port);

// Unsigned decimal digits only, within 16 bits.
bool parse_program_number(const std::string &text, uint16_t *number);

}  // namespace lumabox

#endif
