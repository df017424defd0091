// The line-up's other two forms: CSV, one row per program (documented in
// tools/lumatuner/lineup-format.md), and text for people, which may change.
#ifndef LUMATUNER_LINEUP_LINEUP_FORMATS_H
#define LUMATUNER_LINEUP_LINEUP_FORMATS_H

#include <string>

#include "lineup.h"

namespace lt {

std::string lineup_csv(const Lineup &lineup);
std::string lineup_text(const Lineup &lineup);

// A CSV field as RFC 4180 has it: quoted, with quotes doubled, when it
// holds a comma, a quote or a line break.
std::string csv_field(const std::string &s);

}  // namespace lt

#endif
