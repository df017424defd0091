/*
 * Turns addresses, identifiers and frequencies into text, and text back into numbers. Each parser
 * takes the whole text or returns false, and it writes through the caller's pointer only on
 * success, so a refused text leaves the old value in place.
 */
#include "texts.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lt {

namespace {

bool all_digits(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::string ip_text(uint32_t ip) {
  char buf[20];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255,
                (ip >> 8) & 255, ip & 255);
  return buf;
}

bool parse_ip(const std::string &text, uint32_t *ip) {
  uint32_t v = 0;
  size_t at = 0;
  for (int i = 0; i < 4; i++) {
    // The last part runs to the end of the text, so a fifth part as in "1.2.3.4.5" leaves "4.5"
    // here, which is not all digits.
    size_t end = i < 3 ? text.find('.', at) : text.size();
    if (end == std::string::npos) return false;
    std::string part = text.substr(at, end - at);
    // Only one to three digits reach std::stoul, which would throw on an empty text or a number
    // too large for it.
    if (!all_digits(part) || part.size() > 3) return false;
    unsigned long n = std::stoul(part);
    if (n > 255) return false;
    v = v << 8 | static_cast<uint32_t>(n);
    at = end + 1;
  }
  *ip = v;
  return true;
}

bool parse_hex32(const std::string &text, uint32_t *value) {
  std::string s = text;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    s = s.substr(2);
  if (s.empty() || s.size() > 8) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  *value = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 16));
  return true;
}

bool parse_frequency(const std::string &text, uint32_t *hz) {
  std::string s;
  for (char c : text)
    if (c != '_') s += c;
  size_t i = 0;
  while (i < s.size() &&
         (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.'))
    i++;
  std::string number = s.substr(0, i);
  std::string unit = s.substr(i);
  for (char &c : unit) c = static_cast<char>(std::tolower(c));
  double scale = 0;
  if (unit.empty() || unit == "hz")
    scale = 1;
  else if (unit == "k" || unit == "khz")
    scale = 1e3;
  else if (unit == "m" || unit == "mhz")
    scale = 1e6;
  else if (unit == "g" || unit == "ghz")
    scale = 1e9;
  if (scale == 0 || number.empty() || number == "." ||
      number.find('.') != number.rfind('.'))
    return false;
  // Plain hertz must be whole: "473.5" is refused, while "473.25M" gives 473.25 * 1e6 = 473250000.
  if (scale == 1 && number.find('.') != std::string::npos) return false;
  errno = 0;
  double v = std::strtod(number.c_str(), nullptr) * scale;
  // The upper bound keeps the rounded value within uint32_t; the lower one refuses "0" and
  // fractions of a hertz such as "0.0001k".
  if (errno || v < 1 || v > 4294967295.0) return false;
  *hz = static_cast<uint32_t>(std::llround(v));
  return true;
}

std::string hex_id(uint32_t id) {
  char buf[12];
  std::snprintf(buf, sizeof(buf), "%08X", id);
  return buf;
}

}  // namespace lt
