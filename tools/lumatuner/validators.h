// CLI11 checks of the tool's option values, each with a message that says
// what the value should have been. Numeric bounds are printed as plain
// numbers ("0.5 to 60"), not as the full digits of a double.
#ifndef LUMATUNER_TOOL_VALIDATORS_H
#define LUMATUNER_TOOL_VALIDATORS_H

#include <CLI/CLI.hpp>

namespace lt {

// "a.b.c.d".
CLI::Validator ip_validator();
// 1 to 8 hexadecimal digits.
CLI::Validator hex_id_validator();
// "any" or a number (parse_device_type).
CLI::Validator device_type_validator();
// A number of seconds (parse_seconds) above 0.
CLI::Validator positive_seconds();
// A number of seconds (parse_seconds) from lo to hi.
CLI::Validator seconds_between(double lo, double hi);

// v in decimals, as few as read back as v: "0.5", "60", "0.001"; in
// exponent form only from 1e15 on or past 15 decimals.
std::string plain_number(double v);

}  // namespace lt

#endif
