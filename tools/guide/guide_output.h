// The guide written out: XMLTV (the xmltv.dtd format that media servers
// read) and the JSON form documented in tools/lumatuner/guide-format.md.
#ifndef LUMATUNER_GUIDE_GUIDE_OUTPUT_H
#define LUMATUNER_GUIDE_GUIDE_OUTPUT_H

#include <string>

#include "guide.h"

namespace lt::guide {

// Version of the JSON document's layout.
constexpr int kGuideFormatVersion = 1;

// A <channel> per channel, a <programme> per event with known times
// (events without are left out; the notes say why), UTF-8 and escaped.
std::string to_xmltv(const Guide &guide);
std::string to_json(const Guide &guide);

// "YYYYMMDDhhmmss +0000".
std::string xmltv_time(int64_t utc);
// Text with &, <, >, " and ' escaped, and characters XML does not allow
// (controls other than tab and line breaks) left out.
std::string xml_escape(const std::string &text);

}  // namespace lt::guide

#endif
