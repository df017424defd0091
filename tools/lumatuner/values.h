// The values the tool reads from its command line that no other program
// shares: device strings, tuner lists, device types and numbers of
// seconds. Pure functions of their text, without the library, so that
// tests and the fuzz target call them alone. Frequencies, addresses and
// identifiers are in tools/common/texts.h, plan lists in
// tools/lineup/plans.h.
#ifndef LUMATUNER_TOOL_VALUES_H
#define LUMATUNER_TOOL_VALUES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lt {

// What a device string names, before any handle is made or name resolved.
struct DeviceText {
  enum class Kind { kIdentifier, kAddress, kHostName };
  Kind kind = Kind::kIdentifier;
  uint32_t id = 0;  // kIdentifier
  uint32_t ip = 0;  // kAddress, host order, never 0
  // "-N" given: the tuner of an identifier or address; for a host name,
  // the tuner of the second reading (host_base).
  bool has_tuner = false;
  uint32_t tuner = 0;
  // kHostName: the name without its "-N", tried when the whole text does
  // not resolve (host names may end in a dash and digits themselves);
  // empty when the text has no such ending.
  std::string host_base;
};

// "1234ABCD" or "1234ABCD-1" (8 hexadecimal digits, the tuner's digits
// read as the library reads them, saturating at 4294967295), "a.b.c.d" or
// "a.b.c.d-N" (N of 1 to 3 digits), else a host name of letters, digits,
// '-', '.' and '_' that begins with a letter or digit. False with the
// reason in *why for anything else, an address part above 255, the
// address 0.0.0.0, a text that ends in a dash, and a text that the
// library would read as an address or an identifier with a tuner though
// it is neither ("1.2.3.4-1234", "1234ABCD-1x"), lest it name tuner 0 or
// another device than it says.
bool parse_device_text(const std::string &text, DeviceText *out,
                       std::string *why);

// Tuner numbers separated by commas, "0,1,3": one or two digits each, no
// number twice, none empty. "all" is the caller's to read. False for
// anything else.
bool parse_tuner_list(const std::string &text, std::vector<uint32_t> *out);

// "any" (0xFFFFFFFF) or a number of 0 to 0xFFFFFFFF, decimal, 0x
// hexadecimal or 0 octal; false otherwise.
bool parse_device_type(const std::string &text, uint32_t *type);

// Bytes of items that one get or set request can carry: the library's
// packet buffer (PKT_STORAGE_SIZE less PKT_HEADROOM) less the frame's CRC.
// A longer request is never sent, and the library reports it as no
// answer.
size_t max_getset_request_bytes();
// Bytes of items of a request for name and, for a set, value (null for a
// get): each a tag, a length of one or two bytes and the text with its
// NUL.
size_t getset_request_bytes(const std::string &name, const std::string *value);
// Whether such a request can be sent; false with the reason in *why.
bool getset_request_fits(const std::string &name, const std::string *value,
                         std::string *why);

// A number of seconds as --seconds takes it: decimal digits with an
// optional sign, fraction and exponent ("2", "0.5", "1e3", "-1"). False
// for anything else (hexadecimal, "inf", "nan", spaces) and for a number
// too large for a double; the range is the option's to check.
bool parse_seconds(const std::string &text, double *seconds);

}  // namespace lt

#endif
