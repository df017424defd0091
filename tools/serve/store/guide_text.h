// An event's genres and ratings as the guide tables keep them: JSON
// arrays in a text column (["News","Weather"], [["VCHIP","TV-G"]]). The
// text is compared to tell whether an event changed, so one list always
// gives the same text.
#ifndef LUMATUNER_SERVE_GUIDE_TEXT_H
#define LUMATUNER_SERVE_GUIDE_TEXT_H

#include <string>
#include <vector>

#include "guide.h"

namespace lumaserve {

std::string genres_text(const std::vector<std::string> &genres);
std::string ratings_text(const std::vector<lt::guide::Rating> &ratings);

// What does not parse, or is not of the list's kind, is left out.
std::vector<std::string> genres_of(const std::string &text);
std::vector<lt::guide::Rating> ratings_of(const std::string &text);

}  // namespace lumaserve

#endif
