/*
 * Renders a line-up as CSV or as text for people, building the whole result as one string. Box
 * texts go through utf8_text in both; the text form also masks control characters, while the CSV
 * form keeps them and quotes where needed. A frequency without programs gets no CSV row, and the
 * text form skips frequencies that heard() rejects, though its closing totals still cover the
 * whole line-up.
 */
#include "lineup_formats.h"

#include <cstdio>

#include "box_text.h"
#include "texts.h"

namespace lt {

namespace {

std::string channel_names(const LineupFrequency &f, const char *sep) {
  std::string out;
  for (const LineupChannel &c : f.channels) {
    if (!out.empty()) out += sep;
    out += c.map + ":" + std::to_string(c.number);
  }
  return out;
}

// Box text for a terminal: UTF-8, with control characters (which could
// move the cursor or change colours) shown as '?'.
std::string printable(const std::string &s) {
  // Converting first means that bytes of 0x80 and above belong to multi-byte UTF-8 characters, so
  // the loop can replace single bytes without breaking one.
  std::string out = utf8_text(s);
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// Rounds to whole seconds before splitting, so 59.6 gives "1:00" and not "0:60"; 3725 gives
// "1:02:05". Negative input shows as "0:00".
std::string clock_text(double seconds) {
  if (seconds < 0) seconds = 0;
  long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60,
                  s % 60);
  else
    std::snprintf(buf, sizeof(buf), "%ld:%02ld", s / 60, s % 60);
  return buf;
}

}  // namespace

// The text say "hi" comes out as "say ""hi""", with the outer quotes added last; a field with none
// of the special characters is returned as it is.
std::string csv_field(const std::string &s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string lineup_csv(const Lineup &lineup) {
  std::string out =
      "frequency,channels,lock,ss,snq,seq,program,virtual_channel,name,"
      "encrypted,line\n";
  for (const LineupFrequency &f : lineup.frequencies) {
    for (const LineupProgram &p : f.programs) {
      out += std::to_string(f.frequency) + "," +
             csv_field(channel_names(f, " ")) + "," +
             csv_field(utf8_text(f.lock)) + "," + std::to_string(f.ss) + "," +
             std::to_string(f.snq) + "," + std::to_string(f.seq) + "," +
             (p.number >= 0 ? std::to_string(p.number) : "") + "," +
             csv_field(utf8_text(p.virtual_channel)) + "," +
             csv_field(utf8_text(p.name)) + "," + (p.encrypted ? "yes" : "no") +
             "," + csv_field(utf8_text(p.line)) + "\n";
    }
  }
  return out;
}

std::string lineup_text(const Lineup &lineup) {
  std::string out;
  char buf[512];
  for (const LineupFrequency &f : lineup.frequencies) {
    if (!heard(f)) continue;
    std::snprintf(buf, sizeof(buf),
                  "%10u Hz  %-22s %-9s ss %3u  snq %3u  seq %3u\n", f.frequency,
                  channel_names(f, ", ").c_str(), printable(f.lock).c_str(),
                  f.ss, f.snq, f.seq);
    out += buf;
    for (const LineupProgram &p : f.programs) {
      // A line without a number is shown whole, as the box sent it apart from converted or masked
      // characters.
      if (p.number >= 0)
        std::snprintf(buf, sizeof(buf), "      program %5d  %-6s %s\n",
                      p.number, printable(p.virtual_channel).c_str(),
                      printable(p.name).c_str());
      else
        std::snprintf(buf, sizeof(buf), "      %s\n",
                      printable(p.line).c_str());
      out += buf;
    }
  }
  std::string tuners;
  // Tuner numbers can repeat across boxes, so with more than one box each number gets its box id
  // and a dash in front.
  bool several_boxes = lineup.devices.size() > 1;
  for (const LineupTuner &t : lineup.tuners)
    tuners += (tuners.empty() ? "" : ",") +
              (several_boxes ? hex_id(t.device_id) + "-" : std::string()) +
              std::to_string(t.tuner);
  std::snprintf(buf, sizeof(buf),
                "%zu frequencies scanned, %u with a signal, %u locked, %u "
                "programs (tuner%s %s, %s)\n",
                lineup.frequencies.size(), lineup.signals(), lineup.locks(),
                lineup.program_count(), lineup.tuners.size() == 1 ? "" : "s",
                tuners.c_str(), clock_text(lineup.seconds).c_str());
  out += buf;
  return out;
}

}  // namespace lt
