/*
 * Reads option texts by strict rules and measures requests before they are sent. parse_device_text
 * tries an identifier, then an address, then a host name, and the order decides texts that fit
 * more than one. Its helpers are of two kinds: some define the forms the tool accepts, while the
 * library_reads_ ones and saturating_decimal imitate the library's looser reader and have to stay
 * in step with it.
 */
#include "values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "lumatuner.h"
#include "texts.h"

namespace lt {

namespace {

bool all_digits(const std::string &s) {
  if (s.empty()) return false;
  // isdigit is undefined for negative values other than EOF, which bytes above 127 are where char
  // is signed; hence the cast.
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_hex_id_form(const std::string &s) {
  if (s.size() < 8) return false;
  for (int i = 0; i < 8; i++)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  if (s.size() == 8) return true;
  // For a text of 9 characters substr(9) is empty, not out of range, and all_digits refuses it:
  // "1234ABCD-" is no identifier.
  return s[8] == '-' && all_digits(s.substr(9));
}

// Splits "text-N" (N of 1 to 3 digits) into text and N; false when there
// is no such suffix.
bool split_tuner(const std::string &s, std::string *base, uint32_t *tuner) {
  // The last dash counts: "my-box-2" gives "my-box" and 2. A dash at the very front would leave no
  // base.
  size_t dash = s.rfind('-');
  if (dash == std::string::npos || dash == 0) return false;
  std::string digits = s.substr(dash + 1);
  // The limit on digits also keeps stoul below from throwing on a number too large.
  if (!all_digits(digits) || digits.size() > 3) return false;
  *base = s.substr(0, dash);
  *tuner = static_cast<uint32_t>(std::stoul(digits));
  return true;
}

// Only a first sieve: "1..2" passes here and is left to parse_ip, so that it is judged as an
// address and not as a host name.
bool digits_and_dots(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  return true;
}

// Whether the library's device-string reader takes text for an address
// ("a.b.c.d", each part an optional sign and digits), whatever follows
// it: it reads the address and ignores the rest, so "1.2.3.4-1234" would
// name tuner 0 of 1.2.3.4.
bool library_reads_address(const std::string &s) {
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    // The size is tested before s[i++], which steps over the dot in front of the second, third and
    // fourth parts.
    if (part > 0 && (i >= s.size() || s[i++] != '.')) return false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i])))
      return false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
  }
  return true;
}

// Whether the library takes text for an identifier with a tuner: eight
// hexadecimal digits, a dash and a number, whatever follows the number.
bool library_reads_identifier(const std::string &s) {
  // Ten characters are the eight digits, the dash and one more, so s[9] below exists.
  if (s.size() < 10 || s[8] != '-') return false;
  for (int i = 0; i < 8; i++)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  size_t i = 9;
  if (s[i] == '-' || s[i] == '+') i++;
  return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
}

// Decimal digits as the library reads a tuner: saturating at 32 bits.
uint32_t saturating_decimal(const std::string &digits) {
  uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so v is at most 4294967295 before the next step and ten times that
    // fits easily in 64 bits. "4294967296" gives 4294967295.
    if (v > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

bool parse_device_text(const std::string &text, DeviceText *out,
                       std::string *why) {
  DeviceText d;
  if (text.empty()) {
    *why = "empty device string";
    return false;
  }
  // Must come before the address test: "12345678" is digits only and would be refused there as a
  // bad address.
  if (is_hex_id_form(text)) {
    d.kind = DeviceText::Kind::kIdentifier;
    d.id = static_cast<uint32_t>(
        std::strtoul(text.substr(0, 8).c_str(), nullptr, 16));
    d.has_tuner = text.size() > 8;
    if (d.has_tuner) d.tuner = saturating_decimal(text.substr(9));
    *out = d;
    return true;
  }
  std::string base = text;
  uint32_t tuner = 0;
  if (digits_and_dots(text) ||
      (split_tuner(text, &base, &tuner) && digits_and_dots(base))) {
    uint32_t ip = 0;
    if (!parse_ip(base, &ip) || ip == 0) {
      *why = "\"" + text + "\" is not an address a.b.c.d (each part 0 to 255)";
      return false;
    }
    d.kind = DeviceText::Kind::kAddress;
    d.ip = ip;
    // base differs from text only when a tuner was split off.
    d.has_tuner = base != text;
    d.tuner = d.has_tuner ? tuner : 0;
    *out = d;
    return true;
  }
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' &&
        c != '_') {
      *why = "\"" + text +
             "\" is not a device identifier, an address or a host name";
      return false;
    }
  }
  // What the library would read as another device than the text says
  // (tuner 0, or the digits before a stray character) is refused here.
  if (text.back() == '-') {
    *why = "\"" + text +
           "\" ends in a dash: give the tuner after it (1 to 3 digits) or "
           "leave the dash out";
    return false;
  }
  if (library_reads_address(text)) {
    *why = "\"" + text +
           "\" is not an address a.b.c.d or a.b.c.d-N (N, the tuner, of 1 to "
           "3 digits)";
    return false;
  }
  if (library_reads_identifier(text)) {
    *why = "\"" + text +
           "\" is not an identifier XXXXXXXX or XXXXXXXX-N (N, the tuner, in "
           "digits)";
    return false;
  }
  if (!std::isalnum(static_cast<unsigned char>(text[0]))) {
    *why = "\"" + text +
           "\" is not a host name (it must begin with a letter "
           "or digit)";
    return false;
  }
  d.kind = DeviceText::Kind::kHostName;
  // Split again, as the try above was for addresses only. "tv-2" gives host_base "tv" and tuner 2;
  // "tv-box" leaves both unset.
  if (split_tuner(text, &base, &tuner)) {
    d.has_tuner = true;
    d.tuner = tuner;
    d.host_base = base;
  }
  *out = d;
  return true;
}

bool parse_tuner_list(const std::string &text, std::vector<uint32_t> *out) {
  // Filled as the items pass, so after a false return it may hold those before the bad one.
  out->clear();
  size_t at = 0;
  // The bound is <= so that a trailing comma is noticed: in "0," at becomes 2, the size, and the
  // empty item there is refused.
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string n = text.substr(at, end - at);
    if (n.empty() || n.size() > 2) return false;
    for (char c : n)
      if (c < '0' || c > '9') return false;
    uint32_t t = static_cast<uint32_t>(std::stoul(n));
    // Compared as numbers, so "1,01" is a repeat too.
    for (uint32_t have : *out)
      if (have == t) return false;
    out->push_back(t);
    at = end + 1;
  }
  return !out->empty();
}

bool parse_device_type(const std::string &text, uint32_t *type) {
  if (text == "any") {
    *type = 0xFFFFFFFFu;
    return true;
  }
  // strtoull accepts a minus sign and negates the value as unsigned, so a leading one is refused
  // first.
  if (text.empty() || text[0] == '-') return false;
  char *end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno || !end || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *type = static_cast<uint32_t>(v);
  return true;
}

size_t max_getset_request_bytes() {
  return PKT_STORAGE_SIZE - PKT_HEADROOM - 4;
}

size_t getset_request_bytes(const std::string &name, const std::string *value) {
  auto item = [](const std::string &text) {
    // The NUL counts towards the length: 10 characters make an item of 1 + 1 + 11 = 13 bytes,
    // while 127 characters have length 128, need two length bytes and make 131.
    size_t length = text.size() + 1;
    return 1 + (length <= 127 ? 1 : 2) + length;
  };
  return item(name) + (value ? item(*value) : 0);
}

bool getset_request_fits(const std::string &name, const std::string *value,
                         std::string *why) {
  size_t bytes = getset_request_bytes(name, value);
  size_t most = max_getset_request_bytes();
  if (bytes <= most) return true;
  *why = std::string(value ? "the name and value are" : "the name is") +
         " too long for one request to the box (" + std::to_string(bytes) +
         " bytes with their framing; at most " + std::to_string(most) + ")";
  return false;
}

// Checks the form by hand before converting, because strtod alone would also take hexadecimal,
// "inf", "nan" and leading spaces.
bool parse_seconds(const std::string &text, double *seconds) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
      i++;
    return i - from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
  // Counts the digits on both sides of the point together, so "5." and ".5" pass and "." does not.
  size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    i++;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  if (i != text.size()) return false;
  double v = std::strtod(text.c_str(), nullptr);
  // "1e999" has the right form but converts to infinity. A number too small for a double comes out
  // as 0 or close to it and passes.
  if (!std::isfinite(v)) return false;
  *seconds = v;
  return true;
}

}  // namespace lt
