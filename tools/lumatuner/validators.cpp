/*
 * Wraps the tool's text parsers as CLI11 validators. Each check returns an empty string for a good
 * value and the message to show for a bad one; the number it parsed is dropped and the option's
 * text is left as it was. Bounds go through plain_number in both the messages and the help text.
 */
#include "validators.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "texts.h"
#include "values.h"

namespace lt {

namespace {

std::string in_quotes(const std::string &s) { return "\"" + s + "\""; }

}  // namespace

// Tries ever longer texts and takes the first that strtod reads back as exactly v: 0.5 fails
// without decimals and passes with one. The last resort, 17 significant digits, is enough for any
// finite double.
std::string plain_number(double v) {
  char buf[64];
  // The limit keeps the fixed form short enough for buf; infinity and NaN fail it too and go on to
  // the exponent form.
  if (std::fabs(v) < 1e15) {
    for (int decimals = 0; decimals <= 15; decimals++) {
      std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
      if (std::strtod(buf, nullptr) == v) return buf;
    }
  }
  for (int digits = 1; digits < 17; digits++) {
    std::snprintf(buf, sizeof(buf), "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) return buf;
  }
  std::snprintf(buf, sizeof(buf), "%.17g", v);
  return buf;
}

CLI::Validator ip_validator() {
  return CLI::Validator(
      [](std::string &s) -> std::string {
        uint32_t ip = 0;
        return parse_ip(s, &ip)
                   ? ""
                   : in_quotes(s) + " is not an IPv4 address a.b.c.d";
      },
      "");
}

CLI::Validator hex_id_validator() {
  return CLI::Validator(
      [](std::string &s) -> std::string {
        uint32_t id = 0;
        return parse_hex32(s, &id) ? ""
                                   : in_quotes(s) +
                                         " is not a device identifier (1 to 8 "
                                         "hexadecimal digits)";
      },
      "");
}

CLI::Validator device_type_validator() {
  return CLI::Validator(
      [](std::string &s) -> std::string {
        uint32_t type = 0;
        return parse_device_type(s, &type)
                   ? ""
                   : in_quotes(s) + " is not a device type (a number or any)";
      },
      "");
}

// The descriptions are the ones CLI11's own range checks give, so that
// --help reads as before.
CLI::Validator positive_seconds() {
  // Two messages tell the cases apart: "abc" is no number at all, "-1" is one out of range.
  return CLI::Validator(
      [](std::string &s) -> std::string {
        double v = 0;
        if (!parse_seconds(s, &v))
          return in_quotes(s) + " is not a number of seconds";
        if (!(v > 0)) return "Value " + s + " not in range: more than 0";
        return "";
      },
      "POSITIVE");
}

CLI::Validator seconds_between(double lo, double hi) {
  // The bounds are captured by value, because the check runs after this function has returned.
  return CLI::Validator(
      [lo, hi](std::string &s) -> std::string {
        double v = 0;
        if (!parse_seconds(s, &v))
          return in_quotes(s) + " is not a number of seconds";
        if (!(v >= lo && v <= hi))
          return "Value " + s + " not in range " + plain_number(lo) + " to " +
                 plain_number(hi);
        return "";
      },
      "FLOAT in [" + plain_number(lo) + " - " + plain_number(hi) + "]");
}

}  // namespace lt
