// The tools' program guide: the text conversions as tables of named cases,
// the section bookkeeping, the ATSC and DVB decoders and the collector on
// streams laid out by hand (fed whole and packet by packet, and damaged
// in the ways a broadcast is), the emulator's guide tables through them,
// the XMLTV and JSON writers, then the broadcast captures with their
// reference decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "guide.h"
#include "guide_output.h"
#include "psip.h"
#include "section_set.h"
#include "si.h"
#include "support/allocation_count.h"
#include "text.h"
#include "ts/ts_mux.h"
#include "ts_crc.h"
#include "ts_packet.h"
#include "ts_packetize.h"
#include "tuner/rf_schedules.h"

namespace {

namespace fs = std::filesystem;
namespace g = lt::guide;
namespace ts = lt::ts;
using Bytes = std::vector<uint8_t>;

// Copies the characters as they are. A string literal passed here ends at its first zero byte, so
// inputs with a 0x00 inside, such as the selector 0x10 0x00 0x02, have to be written as brace
// lists and joined on with operator+.
Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Takes the left side by value and appends to that copy, so a chain such as a + b + c leaves its
// operands unchanged and keeps the bytes in the order written.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- Text --------------------------------------------------------------

struct TextCase {
  // When ok is false, out is still compared, and the refused cases below expect it to be empty.
  const char *name;
  Bytes in;
  bool ok;
  const char *out;
};

// Covers both ways a text names its character table: a single leading byte, or 0x10 with two more
// bytes. In the default table an accent byte comes before its letter, while Unicode puts a
// combining mark after it, so 0xCF 'q' has to come out as q followed by U+030C.
TEST(DvbText, ConvertsEachCharacterTable) {
  // A hex escape swallows each hex digit that follows it, so a literal is split where the next
  // character is one: "\x15a" would be read as a single escape. The invalid UTF-8 case expects one
  // U+FFFD for each stray byte: 0xC0 and 0x80 give two, and the cut-off 0xE2 gives a third.
  const TextCase cases[] = {
      {"empty", {}, true, ""},
      {"ascii in the default table", bytes("News at 6"), true, "News at 6"},
      {"6937 accents join their letter",
       {'Z', 0xC2, 'a', 'z', 0xC2, 'a', 'k', 0xC2, 'y'},
       true,
       "Zázáký"},
      {"6937 accent on a letter Unicode has no precomposed form of",
       {0xCF, 'q'},
       true,
       "q\xCC\x8C"},
      {"6937 accent cut off at the end", {'a', 0xC8}, true, "a"},
      {"6937 euro, pound, quotes and the ohm sign",
       {0xA4, 0xA3, 0xAA, 'x', 0xBA, 0xE0},
       true,
       "€£“x”\u2126"},
      {"CR/LF is a line break, emphasis nothing",
       {'a', 0x86, 'b', 0x87, 0x8A, 'c'},
       true,
       "ab\nc"},
      {"0x01 selects ISO 8859-5", {0x01, 0xB0, 0xD0}, true, "Аа"},
      {"0x05 selects ISO 8859-9", {0x05, 0xDD, 0xFE}, true, "İş"},
      {"0x0B selects ISO 8859-15", {0x0B, 0xA4, 0xBC}, true, "€Œ"},
      {"0x10 0x00 0x02 selects ISO 8859-2",
       {0x10, 0x00, 0x02, 'p', 0xF8, 0xED, 'r', 'o', 'd', 'y'},
       true,
       "přírody"},
      {"0x10 0x00 0x01 selects ISO 8859-1",
       {0x10, 0x00, 0x01, 0xE9},
       true,
       "é"},
      {"control codes in a selected table",
       {0x10, 0x00, 0x01, 'a', 0x8A, 'b'},
       true,
       "a\nb"},
      {"0x11 is UCS-2",
       {0x11, 0x01, 0x01, 0x00, 'x', 0xE0, 0x8A, 0x00, 'y'},
       true,
       "āx\ny"},
      {"0x15 is UTF-8", bytes("\x15M\xC4\x81ori"), true, "Māori"},
      {"UTF-8 control code U+E08A",
       bytes("\x15"
             "a\xEE\x82\x8A"
             "b"),
       true, "a\nb"},
      {"invalid UTF-8 becomes U+FFFD",
       {0x15, 'a', 0xC0, 0x80, 'b', 0xE2},
       true,
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"0x08 would be ISO 8859-12, which does not exist",
       {0x08, 'a'},
       false,
       ""},
      {"0x0C reserved", {0x0C, 'a'}, false, ""},
      {"0x12 Korean not converted", {0x12, 'a'}, false, ""},
      {"0x1F encoding type id not converted", {0x1F, 0x01, 'a'}, false, ""},
      {"0x10 cut short", {0x10, 0x00}, false, ""},
      {"0x10 0x00 0x0C", {0x10, 0x00, 0x0C, 'a'}, false, ""},
      {"0x10 0x01 0x02", {0x10, 0x01, 0x02, 'a'}, false, ""},
  };
  for (const TextCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from junk shows that dvb_text replaces the output, also when it refuses the input.
    // That differs from append_dvb_text, which the next test expects to leave the text alone on a
    // refusal.
    std::string out = "junk";
    EXPECT_EQ(g::dvb_text(c.in.data(), c.in.size(), &out), c.ok);
    EXPECT_EQ(out, c.out);
  }
}

// A long text may be spread over several descriptors, and each piece starts with its own table
// selector. The selector must be read afresh for each piece and must not show up in the joined
// text.
TEST(DvbText, TextsJoinAcrossPiecesEachWithItsTable) {
  std::string out;
  Bytes a = {0x10, 0x00, 0x02, 'J', 'a', 'n', ' '};
  Bytes b = {0x10, 0x00, 0x02, 0xC8, 'e', 'n', 's', 'k', 0xFD};
  ASSERT_TRUE(g::append_dvb_text(a.data(), a.size(), &out));
  ASSERT_TRUE(g::append_dvb_text(b.data(), b.size(), &out));
  EXPECT_EQ(out, "Jan Čenský");
  // A lead byte the converter refuses. The piece is handed the text already joined from a and b,
  // so a partial append would be seen.
  Bytes bad = {0x0D, 'x'};
  EXPECT_FALSE(g::append_dvb_text(bad.data(), bad.size(), &out));
  EXPECT_EQ(out, "Jan Čenský") << "a piece refused leaves the text as it was";
}

// A multiple-string structure: (language, [(compression, mode, bytes)]).
struct Segment {
  // The two bytes ahead of a segment's length. Nonzero compression marks coded text; in an
  // uncompressed segment, mode gives the high byte of each character, or 0x3F for UTF-16.
  uint8_t compression, mode;
  Bytes data;
};
// Writes the string count, then for each string its language and segment count, then for each
// segment compression, mode, byte count and data. The language must be three letters, since no
// length goes with it, and each count has to fit in one byte. Nothing is checked here, so a test
// can also build odd values such as compression 7.
Bytes mss(const std::vector<std::pair<std::string, std::vector<Segment>>> &s) {
  Bytes out = {static_cast<uint8_t>(s.size())};
  for (const auto &[lang, segments] : s) {
    out = out + bytes(lang);
    out.push_back(static_cast<uint8_t>(segments.size()));
    for (const Segment &g : segments) {
      out.push_back(g.compression);
      out.push_back(g.mode);
      out.push_back(static_cast<uint8_t>(g.data.size()));
      out = out + g.data;
    }
  }
  return out;
}
// One uncompressed segment in mode 0, where each byte is a Latin-1 code point: accented text is
// passed as "\xE9", not as UTF-8. The structure adds eight bytes, so "Hi" becomes 1, 'e', 'n',
// 'g', 1, 0, 0, 2, 'H', 'i', ten bytes in all.
Bytes mss1(const std::string &text, const std::string &lang = "eng") {
  return mss({{lang, {{0, 0, bytes(text)}}}});
}

struct StringsCase {
  const char *name;
  Bytes in;
  bool ok;
  std::vector<std::string>
      texts;  // "lang:text", "*" compressed, "?" undecodable
};

// Flattens each string into one line of text, so that a whole result can be compared with a list
// in one expectation. A Huffman-coded string has no text and shows as "eng:*".
std::vector<std::string> shown(const std::vector<g::AtscString> &strings) {
  std::vector<std::string> out;
  for (const g::AtscString &s : strings)
    out.push_back(s.language + ":" + s.text + (s.compressed ? "*" : "") +
                  (s.undecodable ? "?" : ""));
  return out;
}

// Mode 0x01 puts 0x01 above each byte, so 0x01 0x7E reads as U+0101 and U+017E, the "āž" expected
// after "Part ". Coding the decoder doesn't know is not an error in the structure: those strings
// are accepted and flagged, while lengths that run past the end refuse the whole input.
TEST(AtscStrings, DecodesEachModeAndRefusesWhatRunsPast) {
  const StringsCase cases[] = {
      {"none", {0}, true, {}},
      {"one, Latin-1", mss1("Caf\xE9"), true, {"eng:Café"}},
      {"two languages",
       mss({{"eng", {{0, 0, bytes("English title")}}},
            {"spa", {{0, 0, bytes("T\xEDtulo")}}}}),
       true,
       {"eng:English title", "spa:Título"}},
      {"segments join",
       mss({{"eng", {{0, 0, bytes("Part ")}, {0, 0x01, {0x01, 0x7E}}}}}),
       true,
       {"eng:Part āž"}},
      {"UTF-16 mode",
       mss({{"eng", {{0, 0x3F, {0x00, 'H', 0x20, 0xAC}}}}}),
       true,
       {"eng:H€"}},
      {"Huffman-coded text is marked, not decoded",
       mss({{"eng", {{1, 0xFF, {0x12, 0x34}}}}}),
       true,
       {"eng:*"}},
      {"an unknown compression",
       mss({{"eng", {{7, 0, bytes("x")}}}}),
       true,
       {"eng:?"}},
      {"an unknown mode",
       mss({{"eng", {{0, 0x3E, bytes("x")}}}}),
       true,
       {"eng:?"}},
      {"empty input", {}, false, {}},
      {"a string count past the end", {2, 'e', 'n', 'g', 0}, false, {}},
      {"a segment length past the end",
       {1, 'e', 'n', 'g', 1, 0, 0, 9, 'a', 'b'},
       false,
       {}},
      {"a segment header cut short", {1, 'e', 'n', 'g', 1, 0, 0}, false, {}},
  };
  for (const StringsCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Begins with three stale entries, so the comparison fails unless atsc_strings replaces the
    // list. The case with no strings depends on this.
    std::vector<g::AtscString> out(3);
    size_t used = 0;
    bool ok = g::atsc_strings(c.in.data(), c.in.size(), &out, &used);
    EXPECT_EQ(ok, c.ok);
    // After a refusal the test makes no demand on out or used, so callers shouldn't rely on them
    // either.
    if (!ok) continue;
    EXPECT_EQ(shown(out), c.texts);
    // Each accepted input holds exactly one structure, so the bytes used must equal its size. A
    // caller needs this count to find what follows the strings in a section.
    EXPECT_EQ(used, c.in.size());
  }
}

// --- Sections ----------------------------------------------------------

TEST(SectionSet, CompleteOnceEverySectionOfOneVersionIsIn) {
  using Take = g::SectionSet::Take;
  // One section offered to the set, with the answer expected and whether the table is then whole.
  // A segment_last of -1 stands for a table that has no segments.
  struct Step {
    uint8_t version, number, last;
    int segment_last;
    Take take;
    bool complete;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  };
  // The segmented cases turn on segments of eight section numbers. With last 9, sections 0 and 1
  // (segment last 1) and 8 and 9 (segment last 9) make the table whole, and 2 to 7 are not waited
  // for. Without section 0, section 1 still shows that 0 is due. In the invalid cases 3 is past
  // segment last 1, section 2 can't have a segment last of 9 as its segment ends at 7, and segment
  // last 12 is past the table's last, 9.
  const Case cases[] = {
      {"one section", {{1, 0, 0, -1, Take::kNew, true}}},
      {"repeated section",
       {{1, 0, 1, -1, Take::kNew, false},
        {1, 0, 1, -1, Take::kHave, false},
        {1, 1, 1, -1, Take::kNew, true}}},
      {"out of order",
       {{3, 2, 2, -1, Take::kNew, false},
        {3, 0, 2, -1, Take::kNew, false},
        {3, 1, 2, -1, Take::kNew, true}}},
      {"section number past the last",
       {{1, 2, 1, -1, Take::kInvalid, false},
        {1, 0, 1, -1, Take::kNew, false}}},
      {"a version change between sections starts again",
       {{1, 0, 1, -1, Take::kNew, false},
        {2, 1, 1, -1, Take::kRestarted, false},
        {2, 0, 1, -1, Take::kNew, true}}},
      {"a change of last section starts again",
       {{1, 0, 2, -1, Take::kNew, false},
        {1, 1, 1, -1, Take::kRestarted, false},
        {1, 0, 1, -1, Take::kNew, true}}},
      {"segments end at their own last",
       {{1, 0, 9, 1, Take::kNew, false},
        {1, 1, 9, 1, Take::kNew, false},
        {1, 8, 9, 9, Take::kNew, false},
        {1, 9, 9, 9, Take::kNew, true}}},
      {"a segment whose first section is missing",
       {{1, 1, 9, 1, Take::kNew, false},
        {1, 8, 9, 9, Take::kNew, false},
        {1, 9, 9, 9, Take::kNew, false}}},
      {"a section past its segment's last",
       {{1, 3, 9, 1, Take::kInvalid, false},
        {1, 2, 9, 9, Take::kInvalid, false},
        {1, 9, 9, 12, Take::kInvalid, false}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set for each case; the steps within a case build on each other. A restart keeps the
    // section that caused it: after version 2's section 1 restarts the set, section 0 alone
    // completes it.
    g::SectionSet set;
    for (const Step &s : c.steps) {
      SCOPED_TRACE("section " + std::to_string(s.number));
      EXPECT_EQ(set.take(s.version, s.number, s.last, s.segment_last), s.take);
      EXPECT_EQ(set.complete(), s.complete);
    }
  }
}

// --- Building tables ---------------------------------------------------

Bytes u16(uint32_t v) {
  // High byte first, as the tables need: 0x1234 gives 0x12, 0x34. Bits above the lowest sixteen
  // are dropped.
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
// The high half goes first, so the four bytes are in network order as well.
Bytes u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xFFFF); }

// A section with the syntax indicator around body, its CRC computed.
Bytes section(uint8_t table_id, uint16_t extension, uint8_t version,
              const Bytes &body, uint8_t number = 0, uint8_t last = 0) {
  // The length field counts what comes after it: five bytes of extension, version, number and
  // last, then the body, then four bytes of CRC. A body of 10 bytes gives length 19 and a section
  // of 22 bytes. The field has twelve bits, so 4095 is the most it can tell.
  size_t length = 5 + body.size() + 4;
  Bytes s = {table_id, static_cast<uint8_t>(0xF0 | (length >> 8 & 0x0F)),
             static_cast<uint8_t>(length)};
  s = s + u16(extension);
  // Two reserved bits, five bits of version, and the bit that says the table applies now. Version
  // 2 gives 0xC5, and version 32 would wrap round to 0.
  s.push_back(static_cast<uint8_t>(0xC1 | (version & 0x1F) << 1));
  s.push_back(number);
  s.push_back(last);
  s = s + body;
  // Makes room for the CRC, which is computed over all the bytes before it. It has to be the last
  // step: a test that changes a byte afterwards must call put_section_crc again, or the section is
  // refused for its CRC and not for the fault under test.
  s.resize(s.size() + 4);
  ts::put_section_crc(s.data(), s.size());
  return s;
}

// The length is a single byte, so data may hold at most 255 bytes; a longer one would be written
// whole under a length that is too small.
Bytes descriptor(uint8_t tag, const Bytes &data) {
  return Bytes{tag, static_cast<uint8_t>(data.size())} + data;
}

// A descriptor loop with a twelve-bit length under four reserved bits. The OR gives the right
// value only while the descriptors stay below 4096 bytes.
Bytes loop12(const Bytes &descriptors) {
  return u16(0xF000 | descriptors.size()) + descriptors;
}

// ATSC: PSIP tables from simple values.
constexpr uint16_t kEit0Pid = 0x1D00;
// The two PIDs have a meaning only through an MGT that lists them, as table types 0x0100 and
// 0x0200 in atsc_stream. A test using them is expected to send such an MGT on the base PID.
constexpr uint16_t kEtt0Pid = 0x1E00;

// Takes (table type, PID) pairs. Each entry is written with version 0 and a size of 100 bytes
// whatever the table it names is like, so the tests count on the collector reading the PIDs here
// and not holding the tables to those two fields.
Bytes mgt(uint8_t version,
          const std::vector<std::pair<uint16_t, uint16_t>> &tables) {
  Bytes body = {0};
  body = body + u16(static_cast<uint32_t>(tables.size()));
  for (auto [type, pid] : tables)
    body = body + u16(type) + u16(0xE000 | pid) + Bytes{0xE0} + u32(100) +
           u16(0xF000);
  body = body + u16(0xF000);
  return section(g::kMgtTableId, 0, version, body);
}

// One virtual channel. The source number is what ties it to its events: atsc_eit carries the same
// number as its table extension.
struct VctEntry {
  const char *short_name;
  uint16_t major, minor, program, source;
  uint8_t etm = 0;
};

// The transport stream id is written twice, as the section's extension and inside each channel. It
// is the first number of the channel ids the tests expect: 0x0801 shows up as 2049 in
// "atsc.2049.7".
Bytes vct(uint16_t tsid, const std::vector<VctEntry> &channels,
          uint8_t version = 1, bool cable = false) {
  Bytes body = {0, static_cast<uint8_t>(channels.size())};
  for (const VctEntry &c : channels) {
    std::string name = c.short_name;
    // The name field is exactly seven 16-bit characters. A shorter name is filled with zeros,
    // which must not turn up in the decoded name, and a longer one is cut.
    name.resize(7, '\0');
    // The cast to uint8_t keeps a character above 0x7F from being sign-extended before it is
    // widened to 16 bits.
    for (char ch : name) body = body + u16(static_cast<uint8_t>(ch));
    // Four reserved bits, then ten bits each of major and minor number, in three bytes. Channel
    // 3.1 is 0xF00000 | 0xC00 | 1 = 0xF00C01.
    uint32_t numbers = 0xF00000 | c.major << 10 | c.minor;
    body.push_back(static_cast<uint8_t>(numbers >> 16));
    body.push_back(static_cast<uint8_t>(numbers >> 8));
    body.push_back(static_cast<uint8_t>(numbers));
    body.push_back(0x04);  // 8-VSB
    body = body + u32(0) + u16(tsid) + u16(c.program);
    // The two bits of etm say where the channel's own extended text is. The bits for access
    // control, hidden and hidden from the guide are left at zero, so the channel counts as one to
    // be shown.
    body.push_back(static_cast<uint8_t>(c.etm << 6 | 0x0D));
    body.push_back(0xC2);  // digital television
    body = body + u16(c.source) + u16(0xFC00);
  }
  body = body + u16(0xFC00);
  return section(cable ? g::kCvctTableId : g::kTvctTableId, tsid, version,
                 body);
}

// One event for atsc_eit. Start is in GPS seconds, so tests pass UTC times through gps() first. A
// nonzero etm announces an extended text for the event, which ett() then has to supply.
struct EitEntry {
  uint16_t event_id;
  uint32_t start_gps, duration;
  Bytes title;  // a multiple-string structure
  Bytes descriptors = {};
  uint8_t etm = 0;
};

// The extension carries the source number and so decides whose events these are. number and last
// let a test spread one table over several sections; by default the table is whole in a single
// one.
Bytes atsc_eit(uint16_t source, const std::vector<EitEntry> &events,
               uint8_t version = 1, uint8_t number = 0, uint8_t last = 0) {
  Bytes body = {0, static_cast<uint8_t>(events.size())};
  for (const EitEntry &e : events) {
    body = body + u16(0xC000 | e.event_id) + u32(e.start_gps);
    // Two reserved bits, two bits of etm and twenty of duration, in three bytes. With etm 1 and
    // 1800 seconds that is 0xD00708. A duration of 2^20 seconds or more would spill into etm.
    uint32_t length = 0xC00000 | e.etm << 20 | e.duration;
    body.push_back(static_cast<uint8_t>(length >> 16));
    body.push_back(static_cast<uint8_t>(length >> 8));
    body.push_back(static_cast<uint8_t>(length));
    // One byte of length for the whole string structure, so a title with its eight bytes of
    // overhead has to stay within 255.
    body.push_back(static_cast<uint8_t>(e.title.size()));
    body = body + e.title + loop12(e.descriptors);
  }
  return section(g::kAtscEitTableId, source, version, body, number, last);
}

// etm_id in the body is what ties the text to an event; tests get it from event_etm_id with the
// same source and event numbers as in the EIT. The text is a multiple-string structure like a
// title.
Bytes ett(uint16_t extension, uint32_t etm_id, const Bytes &text,
          uint8_t version = 1) {
  return section(g::kEttTableId, extension, version,
                 Bytes{0} + u32(etm_id) + text);
}

// Carries the GPS second and the leap-second offset that turns it into UTC. Both are needed to
// give ATSC events a UTC time, as their starts are in GPS seconds too. The last two bytes are the
// daylight-saving field, left at zero.
Bytes stt(uint32_t gps, uint8_t offset) {
  return section(g::kSttTableId, 0, 0,
                 Bytes{0} + u32(gps) + Bytes{offset} + u16(0));
}

// DVB: SI tables.
Bytes bcd_time(int64_t utc) {
  // Splits the time into whole days and the seconds of the day. Plain division is enough because
  // the tests use times after 1970.
  int64_t days = utc / 86400, s = utc % 86400;
  auto bcd = [](int v) { return static_cast<uint8_t>(v / 10 << 4 | v % 10); };
  // Day number 40587 is 1 January 1970 in the Modified Julian count that DVB uses. kNoon is day
  // 20103 since then, so 60690 or 0xED12, and the five bytes are ED 12 12 00 00: the date in
  // binary, the time in BCD.
  return u16(static_cast<uint32_t>(days + 40587)) +
         Bytes{bcd(static_cast<int>(s / 3600)),
               bcd(static_cast<int>(s / 60 % 60)),
               bcd(static_cast<int>(s % 60))};
}
// Hours, minutes and seconds as two decimal digits each: 4250 seconds is 1:10:50, written 01 10
// 50. Works for durations below 100 hours, where the hours still fit two digits.
Bytes bcd_duration(uint32_t d) {
  auto bcd = [](uint32_t v) {
    return static_cast<uint8_t>(v / 10 << 4 | v % 10);
  };
  return {bcd(d / 3600), bcd(d / 60 % 60), bcd(d % 60)};
}

// The lengths of name and text count their character-table selector as well. The language is three
// letters with no length of its own.
Bytes short_event(const std::string &lang, const Bytes &name,
                  const Bytes &text) {
  return descriptor(0x4D, bytes(lang) +
                              Bytes{static_cast<uint8_t>(name.size())} + name +
                              Bytes{static_cast<uint8_t>(text.size())} + text);
}

// One piece of a longer text. The first byte has this piece's number in its upper half and the
// last piece's number in its lower, so piece 1 of 0 to 2 is 0x12. items holds pairs of
// length-prefixed texts, a label and its value, ready made by the caller.
Bytes extended_event(uint8_t number, uint8_t last, const Bytes &items,
                     const Bytes &text) {
  return descriptor(
      0x4E, Bytes{static_cast<uint8_t>(number << 4 | last)} + bytes("cze") +
                Bytes{static_cast<uint8_t>(items.size())} + items +
                Bytes{static_cast<uint8_t>(text.size())} + text);
}

// One event for dvb_eit. The start is given as raw bytes, not as a time, so that a test can hand
// in one that is not valid BCD.
struct DvbEntry {
  uint16_t event_id;
  Bytes start;  // five bytes
  uint32_t duration;
  Bytes descriptors;
};

// table is used both as the section's table id and as the last table id, so each table built here
// claims to be the only one of its schedule. Transport stream 0x0111 and network 0x20CB are fixed,
// and return as 273 and 8395 in ids such as "dvb.8395.273.257".
Bytes dvb_eit(uint8_t table, uint16_t service,
              const std::vector<DvbEntry> &events, uint8_t version = 1,
              uint8_t number = 0, uint8_t last = 0, uint8_t segment_last = 0) {
  Bytes body = u16(0x0111) + u16(0x20CB) + Bytes{segment_last, table};
  // The 0x8000 above the twelve bits of descriptor length is a running status of 4 with the
  // scrambling bit clear. Descriptors therefore have to stay below 4096 bytes here.
  for (const DvbEntry &e : events)
    body = body + u16(e.event_id) + e.start + bcd_duration(e.duration) +
           u16(0x8000 | e.descriptors.size()) + e.descriptors;
  return section(table, service, version, body, number, last);
}

// The network id must be the one dvb_eit writes, as service names and events are matched by
// network, transport stream and service together. Callers pass tsid 0x0111 for the same reason.
Bytes sdt(uint16_t tsid,
          const std::vector<std::pair<uint16_t, Bytes>> &services,
          uint8_t version = 1) {
  Bytes body = u16(0x20CB) + Bytes{0xFF};
  for (const auto &[id, name] : services) {
    Bytes provider = bytes("\x15ČT");
    Bytes d = descriptor(
        0x48, Bytes{0x01, static_cast<uint8_t>(provider.size())} + provider +
                  Bytes{static_cast<uint8_t>(name.size())} + name);
    body = body + u16(id) + Bytes{0xFF} + u16(0x8000 | d.size()) + d;
  }
  return section(g::kSdtActualTableId, tsid, version, body);
}

// A short section: the syntax bit is clear, so there is no extension, version or CRC, just three
// bytes of header and five of time. A reader that accepts only long sections would pass it over,
// and with it the clock.
Bytes tdt(int64_t utc) {
  return Bytes{g::kTdtTableId, 0x70, 0x05} + bcd_time(utc);
}

// Sections into packets on a PID, each starting a packet.
struct Stream {
  // Grows with each add and holds ready transport packets, so data can be fed to a collector or
  // copied at any point between two sections.
  Bytes data;
  // The continuity counter of each PID, starting at 0 on first use. It has to live as long as the
  // stream, and a test that continues one stream in another copies it over.
  std::map<uint16_t, uint8_t> cc;
  // Returns the stream itself, so that several sections can be added in one expression.
  Stream &add(uint16_t pid, const Bytes &section) {
    std::string out;
    ts::append_section_packets(pid, section.data(), section.size(), &cc[pid],
                               &out);
    data.insert(data.end(), out.begin(), out.end());
    return *this;
  }
};

// How the collector is fed: all at once, a packet at a time, and in
// pieces that cut packets (as a socket hands them over).
enum class Feed { kWhole, kPackets };
// Uses the caller's collector if there is one, otherwise one that lives just for this call.
// Running the same bytes through both entry points shows that they give the same guide. In packet
// mode a remainder shorter than a packet is not fed.
g::Guide collect(const Bytes &stream, Feed how,
                 g::GuideCollector *c = nullptr) {
  g::GuideCollector own;
  if (!c) c = &own;
  if (how == Feed::kWhole) {
    c->feed(stream.data(), stream.size());
  } else {
    for (size_t at = 0; at + ts::kPacketSize <= stream.size();
         at += ts::kPacketSize)
      c->feed_packet(stream.data() + at);
  }
  return c->guide();
}

// Looks by event number alone and returns the first match on whatever channel, so it suits guides
// where the number is unique. The pointer goes into the guide passed in and is good only while
// that guide lives unchanged.
const g::Event *find_event(const g::Guide &guide, uint32_t id) {
  for (const g::Event &e : guide.events)
    if (e.event_id == id) return &e;
  return nullptr;
}

// The GPS second of a UTC time, with the offset of these years.
constexpr uint8_t kLeap = 18;
// GPS time starts at its own epoch and takes no leap seconds, so it runs 18 seconds ahead of UTC
// here. The collector has to undo both steps, with the offset from the STT, to get back to the
// time passed in.
uint32_t gps(int64_t utc) {
  return static_cast<uint32_t>(utc - g::kGpsEpochUnix + kLeap);
}
constexpr int64_t kNoon = 1736942400;  // 2025-01-15 12:00:00 UTC

// The count has five bits under three reserved ones. In the tests, 0x23 and 0x9B have to come out
// as "News" and "News-Local", in the order given.
Bytes genre(std::initializer_list<uint8_t> codes) {
  return descriptor(
      0xAB, Bytes{static_cast<uint8_t>(0xE0 | codes.size())} + Bytes(codes));
}

// A content advisory for one region with one rated dimension, followed by its description as a
// string structure. The tests expect the rating's value to be that description, such as "TV-G".
Bytes advisory(const std::string &text) {
  Bytes desc = mss1(text);
  return descriptor(0x87, Bytes{0xC1, 0x01, 0x01, 0x00, 0xF3,
                                static_cast<uint8_t>(desc.size())} +
                              desc);
}

// One ATSC channel with two events, one with its text in an ETT.
Bytes atsc_stream(bool with_stt = true) {
  // The MGT goes first, so the PIDs of the EIT and ETT are announced before their packets come.
  // The channel's source 7 appears again in the EIT's extension and in event_etm_id(7, 1), and
  // without that match the parts would not join.
  Stream s;
  s.add(g::kPsipBasePid,
        mgt(1, {{0x0000, 0x1FFB}, {0x0100, kEit0Pid}, {0x0200, kEtt0Pid}}));
  s.add(g::kPsipBasePid, vct(0x0801, {{"KBOX", 3, 1, 3, 7, 0}}));
  if (with_stt) s.add(g::kPsipBasePid, stt(gps(kNoon), kLeap));
  // The first event has etm 1 and its text follows in the ETT; the second has etm 0 and no text to
  // wait for. So the guide can be complete with a single ETT.
  s.add(kEit0Pid, atsc_eit(7, {{1, gps(kNoon), 1800, mss1("Noon News"),
                                genre({0x23, 0x9B}) + advisory("TV-G"), 1},
                               {2, gps(kNoon + 1800), 3600,
                                mss1("Movie & <Popcorn>"), genre({0x22}), 0}}));
  s.add(kEtt0Pid,
        ett(1, g::event_etm_id(7, 1), mss1("Headlines and weather.")));
  return s.data;
}

TEST(Guide, AtscEventsTakeUtcFromTheStt) {
  // The same expectations are checked for both ways of feeding, each with a new collector.
  for (Feed how : {Feed::kWhole, Feed::kPackets}) {
    SCOPED_TRACE(how == Feed::kWhole ? "whole" : "packet by packet");
    g::Guide guide = collect(atsc_stream(), how);
    ASSERT_EQ(guide.channels.size(), 1u);
    const g::Channel &c = guide.channels[0];
    EXPECT_EQ(c.id, "atsc.2049.7");
    EXPECT_EQ(c.number, "3.1");
    EXPECT_EQ(c.name, "KBOX");
    EXPECT_EQ(c.program, 3);
    ASSERT_EQ(guide.events.size(), 2u);
    const g::Event &news = guide.events[0];
    EXPECT_EQ(news.title, "Noon News");
    EXPECT_TRUE(news.times_known);
    EXPECT_EQ(news.start, kNoon) << "GPS start less the 18 s offset";
    EXPECT_EQ(news.end, kNoon + 1800);
    EXPECT_EQ(news.description, "Headlines and weather.");
    EXPECT_EQ(news.genres, (std::vector<std::string>{"News", "News-Local"}));
    ASSERT_EQ(news.ratings.size(), 1u);
    EXPECT_EQ(news.ratings[0].system, "VCHIP");
    EXPECT_EQ(news.ratings[0].value, "TV-G");
    EXPECT_EQ(news.language, "eng");
    EXPECT_EQ(guide.events[1].title, "Movie & <Popcorn>");
    ASSERT_TRUE(guide.clock);
    EXPECT_EQ(guide.clock->source, "STT");
    EXPECT_EQ(guide.clock->utc, kNoon);
    EXPECT_EQ(guide.clock->gps_utc_offset, 18);
    // Complete here means that the tables announced by the MGT, the STT and the one announced text
    // are all in, and with nothing missing there is nothing to note.
    EXPECT_TRUE(guide.complete);
    EXPECT_TRUE(guide.notes.empty());
  }
}

// Leaves out only the STT. The events are still listed with their GPS start, but no UTC time may
// be worked out from a guessed offset.
TEST(Guide, WithoutAClockAtscTimesAreNotInvented) {
  g::Guide guide = collect(atsc_stream(false), Feed::kWhole);
  ASSERT_EQ(guide.events.size(), 2u);
  for (const g::Event &e : guide.events) {
    EXPECT_FALSE(e.times_known);
    EXPECT_NE(e.start_gps, 0u);
  }
  EXPECT_FALSE(guide.clock);
  EXPECT_FALSE(guide.complete) << "complete waits for the STT";
  // Joined into one string so that the searches don't depend on how many notes there are or in
  // which order.
  std::string notes;
  for (const std::string &n : guide.notes) notes += n + "\n";
  EXPECT_NE(notes.find("no clock"), std::string::npos) << notes;
  EXPECT_NE(notes.find("2 ATSC events have no UTC time"), std::string::npos)
      << notes;
  // The two writers treat such events differently: XMLTV leaves out a programme whose times are
  // unknown, while JSON keeps the event and gives its start as null.
  std::string xml = g::to_xmltv(guide);
  EXPECT_EQ(xml.find("<programme"), std::string::npos) << xml;
  nlohmann::json j = nlohmann::json::parse(g::to_json(guide));
  EXPECT_TRUE(j["clock"].is_null());
  EXPECT_TRUE(j["events"][0]["start"].is_null());
}

// One event with everything the decoder joins: three extended pieces numbered 0 to 2, the first
// two in ISO 8859-2 and the third in UTF-8, with an item in the first only. The genre bytes 0x31
// and 0x10 are each followed by a user byte, and the parental rating 0x09 means age 12, as three
// is added to the value.
Bytes dvb_event_descriptors() {
  Bytes iso2 = {0x10, 0x00, 0x02};
  return short_event("cze", iso2 + bytes("Z\xE1zraky p\xF8\xEDrody"),
                     iso2 + bytes("Show")) +
         extended_event(0, 2,
                        Bytes{5} + bytes("Genre") + Bytes{4} + bytes("quiz"),
                        iso2 + bytes("First part, ")) +
         extended_event(1, 2, {}, iso2 + bytes("second \xE8\xE1st, ")) +
         extended_event(2, 2, {}, bytes("\x15third.")) +
         descriptor(0x54, {0x31, 0x00, 0x10, 0x00}) +
         descriptor(0x55, bytes("CZE") + Bytes{0x09});
}

// The two events sit in sections 0 and 1 of one table, with last and segment last both 1, so both
// sections are needed. The second event starts when the first one ends, 4250 seconds after kNoon.
Bytes dvb_stream() {
  Stream s;
  s.add(g::kSdtPid, sdt(0x0111, {{0x0101, bytes("\x15\xC4\x8CT1 HD")}}));
  s.add(g::kDvbEitPid,
        dvb_eit(0x4E, 0x0101,
                {{0x4B2B, bcd_time(kNoon), 4250, dvb_event_descriptors()}}, 1,
                0, 1, 1));
  s.add(g::kDvbEitPid, dvb_eit(0x4E, 0x0101,
                               {{0x4B2C, bcd_time(kNoon + 4250), 600,
                                 short_event("cze", bytes("Later"), {})}},
                               1, 1, 1, 1));
  s.add(g::kTdtPid, tdt(kNoon + 60));
  return s.data;
}

// The short text and the joined extended text must stay in separate fields, and the pieces must
// join without their table selectors and with no break added between them.
TEST(Guide, DvbEventsWithExtendedTextJoinedInOrder) {
  for (Feed how : {Feed::kWhole, Feed::kPackets}) {
    g::Guide guide = collect(dvb_stream(), how);
    ASSERT_EQ(guide.channels.size(), 1u);
    EXPECT_EQ(guide.channels[0].id, "dvb.8395.273.257");
    EXPECT_EQ(guide.channels[0].name, "ČT1 HD");
    EXPECT_EQ(guide.channels[0].provider, "ČT");
    ASSERT_EQ(guide.events.size(), 2u);
    const g::Event &e = guide.events[0];
    EXPECT_EQ(e.title, "Zázraky přírody");
    EXPECT_EQ(e.start, kNoon);
    EXPECT_EQ(e.end, kNoon + 4250);
    EXPECT_EQ(e.description, "Show");
    EXPECT_EQ(e.extended, "First part, second část, third.");
    ASSERT_EQ(e.items.size(), 1u);
    EXPECT_EQ(e.items[0].first, "Genre");
    EXPECT_EQ(e.items[0].second, "quiz");
    EXPECT_EQ(e.genres, (std::vector<std::string>{"game show/quiz/contest",
                                                  "movie/drama (general)"}));
    ASSERT_EQ(e.ratings.size(), 1u);
    EXPECT_EQ(e.ratings[0].system, "CZE");
    EXPECT_EQ(e.ratings[0].value, "12");
    EXPECT_EQ(e.language, "cze");
    ASSERT_TRUE(guide.clock);
    EXPECT_EQ(guide.clock->source, "TDT");
    EXPECT_EQ(guide.clock->utc, kNoon + 60);
  }
}

// Replacing the table section by section would mix two versions. The old version is shown until
// the new one has all its sections, and only then are they exchanged.
TEST(Guide, NewVersionReplacesTheOldOnceWhole) {
  // last is fixed at 1, so one call makes just half of a table. The section number also moves the
  // start by an hour, which keeps the events in a known order.
  auto eit = [](uint8_t version, uint8_t number, uint16_t id,
                const char *title) {
    return atsc_eit(7, {{id, gps(kNoon + number * 3600), 600, mss1(title)}},
                    version, number, 1);
  };
  Stream s;
  s.add(g::kPsipBasePid, mgt(1, {{0x0100, kEit0Pid}}));
  s.add(g::kPsipBasePid, stt(gps(kNoon), kLeap));
  s.add(kEit0Pid, eit(1, 0, 1, "Old A")).add(kEit0Pid, eit(1, 1, 2, "Old B"));
  // One collector takes all three feeds, and guide() is asked in between: reading the guide must
  // not disturb what is being collected.
  g::GuideCollector c;
  c.feed(s.data.data(), s.data.size());
  EXPECT_EQ(c.guide().events.size(), 2u);
  // Half of version 2: the whole version 1 still stands.
  Stream more;
  // Carries the counters on from the first stream. With a new map they would start again at 0 and
  // look like lost or repeated packets.
  more.cc = s.cc;
  more.add(kEit0Pid, eit(2, 0, 3, "New A"));
  c.feed(more.data.data(), more.data.size());
  g::Guide half = c.guide();
  ASSERT_EQ(half.events.size(), 2u);
  EXPECT_EQ(half.events[0].title, "Old A");
  Stream rest;
  rest.cc = more.cc;
  rest.add(kEit0Pid, eit(2, 1, 4, "New B"));
  c.feed(rest.data.data(), rest.data.size());
  g::Guide whole = c.guide();
  ASSERT_EQ(whole.events.size(), 2u);
  EXPECT_EQ(whole.events[0].title, "New A");
  EXPECT_EQ(whole.events[1].title, "New B");
  // The change counts once, when the first section of version 2 arrives, and not again for its
  // second section.
  EXPECT_EQ(whole.stats.version_changes, 1u);
}

// A damaged copy of a stream: one thing wrong, the rest intact.
struct BadCase {
  // stat may be null, for faults where the test names no counter and checks just the surviving
  // events.
  const char *name;
  Bytes stream;
  size_t events;     // what survives
  const char *stat;  // the counter that says why
};

// Looks a counter up by name, so that the table of cases can hold it as text. An unknown name
// gives 0, which makes the check for at least 1 fail, so a misspelt name doesn't pass unnoticed.
uint64_t stat(const g::GuideStats &s, const std::string &name) {
  if (name == "crc_errors") return s.crc_errors;
  if (name == "bad_sections") return s.bad_sections;
  if (name == "invalid_numbers") return s.invalid_numbers;
  if (name == "text_errors") return s.text_errors;
  if (name == "bad_events") return s.bad_events;
  if (name == "version_changes") return s.version_changes;
  return 0;
}

TEST(Guide, BadInputDropsThePartAndKeepsTheRest) {
  // A good ATSC channel beside each fault, so that the rest is seen kept.
  Stream base;
  // The good event is number 1 on source 1. The faults use source 2 or DVB service 9, so a damaged
  // section can't be confused with a new version of the good table.
  base.add(g::kPsipBasePid, mgt(1, {{0x0100, kEit0Pid}}));
  base.add(g::kPsipBasePid, stt(gps(kNoon), kLeap));
  base.add(kEit0Pid, atsc_eit(1, {{1, gps(kNoon), 60, mss1("Kept")}}));
  // Works on a copy of base, counters included, so the cases don't affect each other and the added
  // section follows on correctly in its PID.
  auto with = [&](uint16_t pid, const Bytes &section) {
    Stream s = base;
    s.add(pid, section);
    return s.data;
  };
  Bytes bad_crc = atsc_eit(2, {{2, gps(kNoon), 60, mss1("Lost")}});
  // Byte 12 is the top byte of the event's start: eight bytes of header, two ahead of the events
  // and two of event number come first. The section still reads as well formed, so only the CRC
  // shows that the start is wrong.
  bad_crc[12] ^= 0x40;
  // The title's own length byte is right; it is the segment inside that claims 200 bytes and has
  // one. atsc_eit computes a good CRC over it, so the fault reaches the string decoder.
  Bytes long_title = atsc_eit(
      2, {{2, gps(kNoon), 60,
           Bytes{1} + bytes("eng") + Bytes{1, 0, 0, 200} + bytes("x")}});
  Bytes cut_events = atsc_eit(2, {{2, gps(kNoon), 60, mss1("Lost")}});
  // Byte 9 is the event count, the second byte of the body.
  cut_events[9] = 5;  // five events announced, one there
  // Without a new CRC the section would be dropped as a CRC error and the count would not be
  // looked at.
  ts::put_section_crc(cut_events.data(), cut_events.size());
  // The header announces a length of 0xFFF, so 4098 bytes with the first three, and only 200 of
  // them follow. The good channel must come through although this section is not finished.
  Bytes oversized = Bytes{0xCB, 0xFF, 0xFF} + Bytes(200, 0);
  Bytes bad_table = Bytes{0x0D, 'x'};
  Bytes iso2 = {0x10, 0x00, 0x02};
  Bytes bad_bcd = bcd_time(kNoon);
  // Byte 2 is the hour, after two bytes of date. Its lower half is 0xA, which is no decimal digit.
  bad_bcd[2] = 0x2A;
  // The number in each row is how many events survive, the kept one included. It is 2 where the
  // fault costs only a text, or one of two events in a section, and 1 where the whole section or
  // its sole event goes.
  const BadCase cases[] = {
      {"a CRC that fails", with(kEit0Pid, bad_crc), 1, "crc_errors"},
      {"a title's lengths run past the section", with(kEit0Pid, long_title), 1,
       "bad_sections"},
      {"more events announced than the section holds", with(kEit0Pid, cut_events), 1,
       "bad_sections"},
      {"a section number past the last",
       with(kEit0Pid, atsc_eit(2, {{2, gps(kNoon), 60, mss1("Lost")}}, 1, 3, 1)), 1,
       "invalid_numbers"},
      {"a section too long for the reader", with(kEit0Pid, oversized), 1, nullptr},
      {"a truncated section (the stream ends inside it)",
       [&] {
         // The padding makes the section 185 bytes long. A packet has room for 183 after its
         // header and pointer field, so two bytes go into a second packet.
         Bytes s = with(kEit0Pid, atsc_eit(2, {{2, gps(kNoon), 60, Bytes(150, 0) + mss1("x")}}));
         // Takes off exactly that second packet, so the stream ends two bytes short of a whole
         // section.
         s.resize(s.size() - 188);
         return s;
       }(),
       1, nullptr},
      {"an invalid character-table byte keeps the event, without its text",
       with(g::kDvbEitPid,
            dvb_eit(0x4E, 9, {{5, bcd_time(kNoon), 60, short_event("cze", bad_table, iso2 + bytes("ok"))}})),
       2, "text_errors"},
      {"a start time not in BCD drops that event",
       with(g::kDvbEitPid,
            dvb_eit(0x4E, 9, {{5, bad_bcd, 60, {}}, {6, bcd_time(kNoon), 60, {}}})),
       2, "bad_events"},
      {"extended descriptors out of order drop that event",
       with(g::kDvbEitPid,
            dvb_eit(0x4E, 9, {{5, bcd_time(kNoon), 60,
                               extended_event(1, 1, {}, bytes("b")) +
                                   extended_event(0, 1, {}, bytes("a"))}})),
       1, "bad_events"},
      {"a descriptor loop past its event",
       [&] {
         // The event begins after eight bytes of header and six of DVB fields, and its descriptor
         // length comes ten bytes in, after number, start and duration. The two bytes set below
         // turn that length into 255, where the section has eight bytes of descriptors. The CRC is
         // then made good again so that the length is the only fault.
         Bytes s = dvb_eit(0x4E, 9, {{5, bcd_time(kNoon), 60, short_event("cze", bytes("T"), {})}});
         s[8 + 6 + 10] = 0x80;
         s[8 + 6 + 11] = 0xFF;
         ts::put_section_crc(s.data(), s.size());
         return with(g::kDvbEitPid, s);
       }(),
       1, "bad_sections"},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.name);
    for (Feed how : {Feed::kWhole, Feed::kPackets}) {
      g::Guide guide = collect(c.stream, how);
      EXPECT_EQ(guide.events.size(), c.events);
      // Checked for each fault and both ways of feeding, as the count alone could be right with
      // the wrong event kept.
      EXPECT_NE(find_event(guide, 1), nullptr) << "the good channel is kept";
      if (c.stat) {
        // At least one, not exactly one: the cases fix which counter shows the fault, not how
        // often it is raised.
        EXPECT_GE(stat(guide.stats, c.stat), 1u) << c.stat;
      }
    }
  }
}

// Unlike NewVersionReplacesTheOldOnceWhole, there is no complete older version to fall back on.
// Section 0 of version 1 is given up when version 2 arrives, as sections of two versions must not
// be shown together.
TEST(Guide, VersionChangeBetweenSectionsOfOneTable) {
  Stream s;
  s.add(g::kPsipBasePid, stt(gps(kNoon), kLeap));
  s.add(g::kPsipBasePid, mgt(1, {{0x0100, kEit0Pid}}));
  s.add(kEit0Pid, atsc_eit(1, {{1, gps(kNoon), 60, mss1("v1 s0")}}, 1, 0, 1));
  s.add(kEit0Pid,
        atsc_eit(1, {{2, gps(kNoon + 60), 60, mss1("v2 s1")}}, 2, 1, 1));
  g::Guide guide = collect(s.data, Feed::kPackets);
  EXPECT_EQ(guide.stats.version_changes, 1u);
  // Version 1 never became whole; what there is of version 2 is shown.
  ASSERT_EQ(guide.events.size(), 1u);
  EXPECT_EQ(guide.events[0].title, "v2 s1");
}

TEST(Guide, StreamWithoutGuideSaysSo) {
  Bytes stream;
  for (int i = 0; i < 50; i++) {
    // A packet built by hand with sync byte, unit start on PID 0x100 and payload only. The
    // continuity counter is the low four bits of byte 3 and wraps after 15. The payload opens with
    // 00 00 01, as a video or audio stream would, so there are valid packets but no tables.
    Bytes p(188, 0);
    p[0] = 0x47;
    p[1] = 0x41;  // unit start, PID 0x100
    p[2] = 0x00;
    p[3] = static_cast<uint8_t>(0x10 | (i & 15));
    p[4] = 0;
    p[5] = 0;
    p[6] = 1;  // a PES start code
    stream = stream + p;
  }
  g::Guide guide = collect(stream, Feed::kWhole);
  EXPECT_TRUE(guide.channels.empty());
  EXPECT_TRUE(guide.events.empty());
  EXPECT_FALSE(guide.complete);
  // An empty guide has to explain itself: the exact count makes sure no other notes creep in, and
  // the second is the one about missing tables.
  ASSERT_EQ(guide.notes.size(), 2u);
  EXPECT_NE(guide.notes[1].find("no guide tables"), std::string::npos);
}

// The MGT here lists no tables at all, and even the tables that belong on the base PID come on
// 0xC8. The collector has to recognise them by their content.
TEST(Guide, TablesOnAnUnannouncedPidAreFound) {
  Stream s;
  for (const Bytes &section :
       {mgt(1, {}), stt(gps(kNoon), kLeap), vct(5, {{"ONE", 2, 1, 1, 1}}),
        atsc_eit(1, {{1, gps(kNoon), 60, mss1("Found")}})})
    s.add(0xC8, section);
  g::Guide guide = collect(s.data, Feed::kPackets);
  ASSERT_EQ(guide.events.size(), 1u);
  EXPECT_EQ(guide.events[0].title, "Found");
  EXPECT_EQ(guide.events[0].channel, "atsc.5.1");
}

// Tables repeat many times a minute in a broadcast, so a repeat must be recognised without
// touching the heap. The ATSC and DVB streams are fed together, to cover the tables of both.
TEST(Guide, SteadyStateAllocatesNothing) {
  if (!lttest::allocations_counted())
    GTEST_SKIP() << "sanitizer build: allocations are not counted";
  Bytes stream = atsc_stream() + dvb_stream();
  g::GuideCollector c;
  // The first round sets the tables up; the same tables again are only
  // recognised.
  c.feed(stream.data(), stream.size());
  Stream again;
  Bytes once = stream;
  // Read after the first feed and after the copy of the stream was made, so neither is counted.
  size_t before = lttest::allocations();
  for (int i = 0; i < 20; i++)
    for (size_t at = 0; at + 188 <= once.size(); at += 188) {
      // Continuity counters step on, as a multiplex's repeat would.
      once[at + 3] = static_cast<uint8_t>((once[at + 3] & 0xF0) |
                                          ((once[at + 3] + 1) & 0x0F));
      c.feed_packet(once.data() + at);
    }
  EXPECT_EQ(lttest::allocations() - before, 0u);
  // Two events from the ATSC stream and two from the DVB one: the twenty repeats added nothing and
  // lost nothing.
  EXPECT_EQ(c.guide().events.size(), 4u);
}

// --- The emulator's guide --------------------------------------------

// A multiplex of the emulator with a guide of the kind, run for seconds of
// its own time from a fixed UTC time.
struct MuxRun {
  // The raw packets are kept beside the collector because layout() later goes over the same bytes
  // to see how the sections were packed.
  Bytes stream;
  g::GuideCollector collector;
  double complete_at = -1;  // seconds of stream when the guide was whole
};

constexpr int64_t kMuxStartMs = 1736942400000;  // 2025-01-15 12:00 UTC

// Programmes, virtual channels and schedules are three lists that belong together by position, so
// each pass of the loop adds one entry to each. The network id 0x233A and stream id 491 return in
// the DVB channel ids, such as "dvb.9018.491.3".
lumabox::TsMuxConfig mux_config(lumabox::TsGuideKind kind, uint64_t bit_rate) {
  lumabox::TsMuxConfig cfg;
  // Drops whatever programmes a new configuration starts with, so that the lists line up from
  // position 0.
  cfg.programs.clear();
  cfg.bit_rate = bit_rate;
  cfg.guide = kind;
  cfg.start_utc_ms = kMuxStartMs;
  cfg.transport_stream_id = 491;
  cfg.original_network_id = 0x233A;
  const char *names[] = {"KBOX-HD", "KBOX-SD", "TAIAO"};
  const char *vch[] = {"3.1", "3.2", "3.3"};
  lumabox::ScheduleStyle styles[] = {lumabox::ScheduleStyle::kStation,
                                     lumabox::ScheduleStyle::kMovies,
                                     lumabox::ScheduleStyle::kMaori};
  bool dvb = kind == lumabox::TsGuideKind::kDvb;
  for (uint16_t i = 0; i < 3; i++) {
    lumabox::TsProgram p;
    p.number = static_cast<uint16_t>(3 + i);
    // Programmes 3, 4 and 5 get PMT PIDs 0x130, 0x140 and 0x150. The sixteen PIDs between them
    // leave room for video at +1 and audio at +4 without overlap.
    p.pmt_pid = static_cast<uint16_t>(0x100 + 16 * p.number);
    p.video_pid = static_cast<uint16_t>(p.pmt_pid + 1);
    p.audio_pid = static_cast<uint16_t>(p.pmt_pid + 4);
    p.name = names[i];
    cfg.programs.push_back(p);
    cfg.vchannels.push_back(vch[i]);
    std::vector<lumabox::RfShow> day =
        lumabox::daily_schedule(styles[i], names[i], dvb);
    // For DVB the cooking shows of the first programme get a title with é and a description with
    // €. ISO 8859-1 has the first but not the second, so the test can check that two different
    // character tables are chosen and read back.
    if (i == 0 && dvb)
      for (lumabox::RfShow &show : day)
        if (show.genre == "cooking") {
          show.title = "Café Society";
          show.description = "A prize of €500 for the best recipe.";
        }
    cfg.schedules.push_back(day);
  }
  return cfg;
}

void run_mux(const lumabox::TsMuxConfig &cfg, double seconds, MuxRun *run) {
  lumabox::TsMux mux(cfg);
  // A packet is 188 bytes or 1504 bits, so 12 seconds at 19392658 bit/s are 154728 packets. Time
  // is counted in packets and not by a real clock, which makes each run repeatable.
  uint64_t packets = static_cast<uint64_t>(
      seconds * static_cast<double>(cfg.bit_rate) / 1504.0);
  uint8_t p[188];
  for (uint64_t i = 0; i < packets; i++) {
    mux.next_packet(p);
    run->stream.insert(run->stream.end(), p, p + 188);
    run->collector.feed_packet(p);
    // Asks only at every 64th packet to keep the run quick, so complete_at may be late by up to 64
    // packets, about 5 ms at 19392658 bit/s. Once set it stays, and it is still -1 if the guide
    // did not become whole.
    if (run->complete_at < 0 && i % 64 == 0 && run->collector.complete())
      run->complete_at =
          static_cast<double>(i) * 1504.0 / static_cast<double>(cfg.bit_rate);
  }
}

// Packets of the guide's PIDs where a section ends and another starts (a
// pointer field past 0), and the longest section seen.
struct Layout {
  int shared_packets = 0;
  size_t longest = 0;
};
// Runs a separate section reader over the recorded packets, so the layout is judged apart from the
// collector.
Layout layout(const Bytes &stream, const std::set<uint16_t> &pids) {
  Layout l;
  ts::SectionReader reader(
      [&](const ts::Section &s) { l.longest = std::max(l.longest, s.size); });
  // The DVB clock tables have no syntax part or CRC, and the reader has to be told to take them.
  reader.accept_short_sections(true);
  for (uint16_t pid : pids) reader.add_pid(pid);
  for (size_t at = 0; at + 188 <= stream.size(); at += 188) {
    const uint8_t *p = stream.data() + at;
    // Byte 4 is the pointer field in a packet that starts a section and has no adaptation field.
    // Above 0 it means that the end of an earlier section comes first in the same packet.
    if (pids.count(ts::pid_of(p)) && ts::unit_start(p) && p[4] > 0)
      l.shared_packets++;
    reader.feed_packet(p);
  }
  return l;
}

TEST(EmulatorGuide, AtscPsipGivesTheSchedulesOfTheMultiplex) {
  for (auto kind : {lumabox::TsGuideKind::kAtscTerrestrial,
                    lumabox::TsGuideKind::kAtscCable}) {
    bool cable = kind == lumabox::TsGuideKind::kAtscCable;
    SCOPED_TRACE(cable ? "cable" : "terrestrial");
    lumabox::TsMuxConfig cfg = mux_config(kind, cable ? 38810748 : 19392658);
    MuxRun run;
    run_mux(cfg, 12, &run);
    EXPECT_GT(run.complete_at, 0) << "whole within 12 s";
    // The last of the far EITs and ETTs first goes out 9.8 s in: the guide
    // is whole only with all 56 of each.
    EXPECT_GT(run.complete_at, 9.7) << "whole before every table was in";
    EXPECT_LT(run.complete_at, 11) << "the far EITs come every 10 s";
    g::Guide guide = run.collector.guide();
    ASSERT_TRUE(guide.clock);
    EXPECT_EQ(guide.clock->gps_utc_offset, 18);
    // The clock is that of the last STT received before the run ended at 12 seconds, so anything
    // from 9.5 to 12.5 seconds after the start will do.
    EXPECT_NEAR(static_cast<double>(guide.clock->utc), kMuxStartMs / 1000 + 11,
                1.5);
    ASSERT_EQ(guide.channels.size(), 3u);
    EXPECT_EQ(guide.channels[0].number, "3.1");
    EXPECT_EQ(guide.channels[0].name, "KBOX-HD");
    EXPECT_EQ(guide.channels[0].description, "KBOX-HD on 3.1");
    // Seven days of each schedule (EIT-0..55) from 12:00.
    for (size_t i = 0; i < 3; i++) {
      // The expected events come from the emulator's own schedule, not from its tables, so an
      // error in writing the tables can't hide itself in the comparison.
      std::vector<lumabox::TsEvent> want = lumabox::schedule_events(
          cfg.schedules[i], kMuxStartMs / 1000, kMuxStartMs / 1000 + 7 * 86400);
      // Pointers into guide.events, kept in the guide's order. The comparison below goes by
      // position, so it also requires each channel's events to be in the order of the schedule.
      std::vector<const g::Event *> got;
      for (const g::Event &e : guide.events)
        if (e.channel == guide.channels[i].id) got.push_back(&e);
      // An event across a window's edge is in both windows' tables.
      ASSERT_EQ(got.size(), want.size()) << guide.channels[i].name;
      for (size_t k = 0; k < want.size(); k++) {
        EXPECT_EQ(got[k]->start, want[k].start);
        EXPECT_EQ(got[k]->end - got[k]->start, want[k].duration);
        EXPECT_EQ(got[k]->title, want[k].show->title);
        EXPECT_EQ(got[k]->description, want[k].show->description);
        EXPECT_FALSE(got[k]->genres.empty());
      }
    }
    const g::Event *news = nullptr;
    for (const g::Event &e : guide.events)
      if (e.title == "KBOX-HD News at Noon") news = &e;
    ASSERT_NE(news, nullptr);
    EXPECT_EQ(news->genres, std::vector<std::string>{"News"});
    ASSERT_EQ(news->ratings.size(), 1u);
    EXPECT_EQ(news->ratings[0].value, "TV-G");
    // The base PID with the EIT-0 and ETT-0 PIDs. A packet has 184 bytes of payload, so a longer
    // section must run over several; both that and shared packets have to occur, or the run would
    // not test the reassembly.
    Layout l = layout(run.stream, {0x1FFB, 0x1D00, 0x1E00});
    EXPECT_GT(l.shared_packets, 0) << "several sections in one packet";
    EXPECT_GT(l.longest, 184u) << "a section over several packets";
    EXPECT_EQ(guide.stats.crc_errors + guide.stats.bad_sections, 0u);
  }
}

// DVB gives starts in UTC, so no offset comes in here. What is tested instead is that a schedule
// spread over two table ids is joined, with texts in different character tables.
TEST(EmulatorGuide, DvbSiGivesScheduleTextsAndClock) {
  lumabox::TsMuxConfig cfg = mux_config(lumabox::TsGuideKind::kDvb, 24128342);
  MuxRun run;
  run_mux(cfg, 12, &run);
  EXPECT_GT(run.complete_at, 0);
  // Table 0x51 first goes out 2.6 s in; 0x50 alone is not the whole guide
  // when both name 0x51 as the last.
  EXPECT_GT(run.complete_at, 2.6) << "whole without table 0x51";
  EXPECT_LT(run.complete_at, 4);
  g::Guide guide = run.collector.guide();
  ASSERT_TRUE(guide.clock);
  EXPECT_TRUE(guide.clock->source == "TDT" || guide.clock->source == "TOT");
  ASSERT_EQ(guide.channels.size(), 3u);
  EXPECT_EQ(guide.channels[0].name, "KBOX-HD");
  EXPECT_EQ(guide.channels[0].id, "dvb.9018.491.3");
  // Eight days from midnight, 0x50's four and 0x51's, each show once.
  int64_t day = kMuxStartMs / 1000 / 86400 * 86400;
  // day is midnight UTC of the start date, since the whole-number division drops the twelve hours.
  // Only the number of events is compared here, which shows that shows present in several tables
  // are not listed twice.
  for (size_t i = 0; i < 3; i++) {
    std::vector<lumabox::TsEvent> want =
        lumabox::schedule_events(cfg.schedules[i], day, day + 8 * 86400);
    size_t got = 0;
    for (const g::Event &e : guide.events)
      got += e.channel == guide.channels[i].id;
    EXPECT_EQ(got, want.size());
  }
  // Holds the last event of each title and points into guide.events. Looking up a missing title
  // with [] adds a null pointer, so the test asserts that the title is there before it uses the
  // pointer.
  std::map<std::string, const g::Event *> by_title;
  for (const g::Event &e : guide.events) by_title[e.title] = &e;
  ASSERT_TRUE(by_title.count("Café Society")) << "ISO 8859-1";
  EXPECT_EQ(by_title["Café Society"]->description,
            "A prize of €500 for the best recipe.")
      << "ISO 8859-15";
  ASSERT_TRUE(by_title.count("Te Karere o te Rā")) << "UTF-8";
  const g::Event *film = by_title["Kiriata: Te Awa Roa"];
  ASSERT_NE(film, nullptr);
  // The third schedule is that of "TAIAO", and its tenth show has a text long enough to need
  // several descriptors. Such a text is expected only in extended, with the short description left
  // empty.
  EXPECT_EQ(film->extended, cfg.schedules[2][9].description)
      << "an extended event over several descriptors, joined";
  EXPECT_TRUE(film->description.empty());
  Layout l = layout(run.stream, {0x12, 0x14});
  EXPECT_GT(l.shared_packets, 0);
  EXPECT_GT(l.longest, 184u);
  EXPECT_EQ(guide.stats.text_errors + guide.stats.bad_events, 0u);
}

TEST(EmulatorGuide, ScheduleFollowsTheBoxClock) {
  // A clock three hours on: the EIT-0 window and the present event move.
  lumabox::TsMuxConfig cfg =
      mux_config(lumabox::TsGuideKind::kAtscTerrestrial, 19392658);
  // The function in cfg holds a reference to this variable, so it has to outlive both runs, and a
  // change to it is seen without building a new configuration.
  int64_t utc_ms = kMuxStartMs;
  cfg.utc_ms = [&utc_ms] { return utc_ms; };
  MuxRun before, after;
  run_mux(cfg, 4, &before);
  // Moves the clock between the two runs. They are otherwise the same, so the last clock tables
  // come at the same point and the two clocks can be expected to differ by exactly three hours.
  utc_ms += 3 * 3600 * 1000;
  run_mux(cfg, 4, &after);
  g::Guide a = before.collector.guide(), b = after.collector.guide();
  ASSERT_TRUE(a.clock && b.clock);
  EXPECT_EQ(b.clock->utc - a.clock->utc, 3 * 3600);
  ASSERT_FALSE(a.events.empty());
  ASSERT_FALSE(b.events.empty());
  EXPECT_LT(a.events.front().start, b.events.front().start);
  // The first event listed must be the one on the air: started at or before the clock and not yet
  // over.
  EXPECT_LE(b.events.front().start, b.clock->utc);
  EXPECT_GT(b.events.front().end, b.clock->utc);
}

// --- Output ------------------------------------------------------------

TEST(GuideOutput, XmltvHasChannelsProgrammesAndEscapes) {
  g::Guide guide = collect(atsc_stream(), Feed::kWhole);
  std::string xml = g::to_xmltv(guide);
  // Looks for fragments and not for the whole document, so the test leaves order and layout mostly
  // open. The three-letter code "eng" of the tables has to become "en", and the markup characters
  // in the film's title must come out escaped.
  for (const char *want : {
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
           "<!DOCTYPE tv SYSTEM \"xmltv.dtd\">",
           "<channel id=\"atsc.2049.7\">",
           "<display-name>3.1 KBOX</display-name>",
           "<display-name>KBOX</display-name>",
           "<programme start=\"20250115120000 +0000\" stop=\"20250115123000 "
           "+0000\" "
           "channel=\"atsc.2049.7\">",
           "<title lang=\"en\">Noon News</title>",
           "<desc lang=\"en\">Headlines and weather.</desc>",
           "<category lang=\"en\">News</category>",
           "<rating system=\"VCHIP\">\n      <value>TV-G</value>",
           "<title lang=\"en\">Movie &amp; &lt;Popcorn&gt;</title>",
       })
    EXPECT_NE(xml.find(want), std::string::npos) << want << "\n" << xml;
  // The control character 0x01 is left out altogether, since XML 1.0 has no way to write it, not
  // even as a reference. Both kinds of quote are escaped, so the result can also stand inside an
  // attribute.
  EXPECT_EQ(g::xml_escape("a\x01\"'b"), "a&quot;&apos;b");
  EXPECT_EQ(g::xmltv_time(0), "19700101000000 +0000");
}

// Parses the text again and compares values, so that spacing and key order don't matter. The clock
// shows 12:01 because the stream's TDT is sent 60 seconds after kNoon. Times are ISO strings,
// durations plain seconds and network ids numbers.
TEST(GuideOutput, JsonIsTheModel) {
  g::Guide guide = collect(dvb_stream(), Feed::kWhole);
  nlohmann::json j = nlohmann::json::parse(g::to_json(guide));
  EXPECT_EQ(j["format"], "lumatuner-guide");
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["clock"]["source"], "TDT");
  EXPECT_EQ(j["clock"]["utc"], "2025-01-15T12:01:00Z");
  ASSERT_EQ(j["channels"].size(), 1u);
  EXPECT_EQ(j["channels"][0]["name"], "ČT1 HD");
  EXPECT_EQ(j["channels"][0]["original_network_id"], 8395);
  const auto &e = j["events"][0];
  EXPECT_EQ(e["start"], "2025-01-15T12:00:00Z");
  EXPECT_EQ(e["duration"], 4250);
  EXPECT_EQ(e["title"], "Zázraky přírody");
  EXPECT_EQ(e["items"][0]["name"], "Genre");
  EXPECT_EQ(e["ratings"][0]["value"], "12");
}

// --- Broadcast captures ------------------------------------------------

// LUMATUNER_CAPTURES, else shared/captures beside the source tree.
fs::path captures_dir() {
  // A variable that is set but empty still counts as set, and the captures are then looked for
  // relative to the working directory.
  if (const char *dir = std::getenv("LUMATUNER_CAPTURES")) return dir;
  return fs::path(LT_SOURCE_DIR).parent_path() / "shared" / "captures";
}

std::string read_text(const fs::path &path) {
  // Binary, so that no byte of a transport stream is converted. A file that can't be opened gives
  // an empty string, which is why capture() checks for both files first.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

Bytes read_bytes(const fs::path &path) { return bytes(read_text(path)); }

// The capture and its reference, or a reason to skip.
bool capture(const std::string &name, Bytes *stream, std::string *reference,
             std::string *why) {
  // Both files must be there. If either is missing, stream and reference stay as they were and why
  // gets the text for the skip message.
  fs::path ts_file = captures_dir() / (name + ".ts");
  fs::path ref_file = captures_dir() / (name + ".tsduck.txt");
  if (!fs::exists(ts_file) || !fs::exists(ref_file)) {
    *why = "no " + ts_file.string() +
           " with its reference; set "
           "LUMATUNER_CAPTURES or put shared/captures beside the source tree";
    return false;
  }
  *stream = read_bytes(ts_file);
  *reference = read_text(ref_file);
  return true;
}

int64_t utc_of(const std::string &text) {  // "2019/01/19 19:00:00"
  // The C calendar counts years from 1900 and months from 0, so 2019/01 becomes 119 and 0. timegm
  // then reads the fields as UTC; mktime would apply the time zone of the machine running the
  // test.
  struct tm tm {};
  std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d", &tm.tm_year, &tm.tm_mon,
              &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm));
}

struct RefEvent {
  // For DVB the full id in the guide's own form, "dvb.network.stream.service". For ATSC just the
  // source number in decimal, so the comparison there has to cut the guide's id down to its last
  // part.
  std::string channel;
  uint32_t id = 0;
  int64_t start = 0;  // as the reference prints it
  uint32_t duration = 0;
  std::string title;
};

// Every event block of a reference in its order: the table's service (or
// source), then "Event Id", "Start UTC", "Duration" and the title.
std::vector<RefEvent> reference_events(const std::string &text, bool atsc) {
  static const std::regex service(R"(^\s+(Service|Source) Id: 0x([0-9A-F]+))");
  static const std::regex ts_id(R"(^\s+TS Id: 0x([0-9A-F]+))");
  static const std::regex onid(R"(^\s+Original Network Id: 0x([0-9A-F]+))");
  static const std::regex event(R"(^\s+- Event Id: 0x([0-9A-F]+))");
  static const std::regex start(R"(^\s+Start UTC: (\S+ \S+))");
  static const std::regex hms(R"(^\s+Duration: (\d+):(\d+):(\d+))");
  static const std::regex seconds(R"(^\s+Duration: (\d+) seconds)");
  // The longer raw-string marker is needed because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain one. The pattern runs to the last quote on the
  // line, so quotes inside a title are kept.
  static const std::regex dvb_title(R"re(^\s+Event name: "(.*)"$)re");
  static const std::regex atsc_title(
      R"re(^\s+Language: "eng", text: "(.*)"$)re");
  std::vector<RefEvent> out;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  // Filled from a table's header lines and used for the events after them. An event copies them
  // when its line is read, so the header has to come before its events.
  int sid = 0, tsid = 0, network = 0;
  bool in_title = false;
  bool in_event = false;  // lines belong to the last event until a table
  while (std::getline(in, line)) {
    // A line starting with "* " opens a new table, and what follows no longer belongs to the last
    // event.
    if (line.rfind("* ", 0) == 0) {
      in_title = false;
      in_event = false;
      continue;
    }
    // The number is in the second group, as the first one holds the word Service or Source.
    if (std::regex_search(line, m, service)) {
      sid = std::stoi(m[2], nullptr, 16);
    } else if (std::regex_search(line, m, ts_id)) {
      tsid = std::stoi(m[1], nullptr, 16);
    } else if (std::regex_search(line, m, onid)) {
      network = std::stoi(m[1], nullptr, 16);
    } else if (std::regex_search(line, m, event)) {
      RefEvent e;
      e.id = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
      e.channel = atsc ? std::to_string(sid)
                       : "dvb." + std::to_string(network) + "." +
                             std::to_string(tsid) + "." + std::to_string(sid);
      out.push_back(e);
      in_title = false;
      // From here on, start, duration and title lines go to this event. The empty branch below
      // passes over lines outside an event, which also makes sure that out.back() is not used on
      // an empty list.
      in_event = true;
    } else if (!in_event) {
    } else if (std::regex_search(line, m, start)) {
      out.back().start = utc_of(m[1]);
    } else if (std::regex_search(line, m, hms)) {
      // For example 01:10:50 gives 3600 + 600 + 50 = 4250 seconds. The other form of the line
      // gives the seconds directly.
      out.back().duration = static_cast<uint32_t>(
          std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]));
    } else if (std::regex_search(line, m, seconds)) {
      out.back().duration = static_cast<uint32_t>(std::stoul(m[1]));
    } else if (!atsc && out.back().title.empty() &&
               std::regex_search(line, m, dvb_title)) {
      // Only the first name is taken; once the title is filled, a second one in another language
      // is passed over.
      out.back().title = m[1];
    } else if (atsc && line.find("Title text:") != std::string::npos) {
      // ATSC texts all print as a language line, so such a line counts as the title only after
      // this heading within the same event.
      in_title = true;
    } else if (atsc && in_title && out.back().title.empty() &&
               std::regex_search(line, m, atsc_title)) {
      out.back().title = m[1];
    }
  }
  return out;
}

TEST(Captures, DvbScheduleMatchesTheReferenceForEveryEvent) {
  Bytes stream;
  std::string ref, why;
  if (!capture("dvb-eit-schedule", &stream, &ref, &why)) GTEST_SKIP() << why;
  std::vector<RefEvent> refs = reference_events(ref, false);
  // Guards against a reference whose layout the patterns no longer match: with no events read, the
  // comparisons below would have nothing to check.
  ASSERT_GT(refs.size(), 600u);
  // An event the tables gave again (a later version, or the schedule
  // after present/following) counts as its last word.
  std::map<std::pair<std::string, uint32_t>, RefEvent> last;
  // Later entries overwrite earlier ones under the same channel and event number, so the order of
  // the reference decides which is kept.
  for (const RefEvent &r : refs) last[{r.channel, r.id}] = r;
  for (Feed how : {Feed::kWhole, Feed::kPackets}) {
    SCOPED_TRACE(how == Feed::kWhole ? "whole" : "packet by packet");
    g::Guide guide = collect(stream, how);
    // Together with the search below this works both ways: each reference event must be found, and
    // an equal count leaves no room for extra ones.
    EXPECT_EQ(guide.events.size(), last.size());
    size_t matched = 0;
    for (const auto &[key, r] : last) {
      SCOPED_TRACE(r.channel + " event " + std::to_string(r.id));
      const g::Event *e = nullptr;
      for (const g::Event &candidate : guide.events)
        if (candidate.channel == r.channel && candidate.event_id == r.id)
          e = &candidate;
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->start, r.start);
      EXPECT_EQ(e->end - e->start, r.duration);
      EXPECT_EQ(e->title, r.title);
      matched += e->start == r.start && e->title == r.title;
    }
    EXPECT_EQ(matched, last.size());
    EXPECT_EQ(guide.stats.crc_errors, 0u);
    EXPECT_EQ(guide.stats.bad_sections, 0u);
    EXPECT_EQ(guide.stats.text_errors, 0u);
  }
}

struct RefChannel {
  std::string number, name;
  int program = 0, source = 0;
};

// A channel line opens an entry, and the program and source lines after it belong to that entry
// until the next channel line. Lines before the first channel are passed over, as there is no
// entry to fill.
std::vector<RefChannel> reference_channels(const std::string &text) {
  static const std::regex channel(
      R"re(^\s+- Channel (\S+), short name: "(.*)"$)re");
  static const std::regex program(R"(program number: 0x([0-9A-F]+))");
  static const std::regex source(R"(source id: 0x([0-9A-F]+))");
  std::vector<RefChannel> out;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, channel)) {
      RefChannel c;
      c.number = m[1];
      // The reference may show a short name padded with spaces; they are taken off so that it can
      // be compared with the guide's name.
      c.name = m[2];
      while (!c.name.empty() && c.name.back() == ' ') c.name.pop_back();
      out.push_back(c);
    } else if (!out.empty() && std::regex_search(line, m, program)) {
      out.back().program = std::stoi(m[1], nullptr, 16);
    } else if (!out.empty() && std::regex_search(line, m, source)) {
      out.back().source = std::stoi(m[1], nullptr, 16);
    }
  }
  return out;
}

TEST(Captures, AtscChannelsAndEventsMatchTheReference) {
  // Counts the captures that were there. A missing one is passed over, and the test is reported as
  // skipped only if none was found.
  int compared = 0;
  for (const char *name : {"atsc-psip-tables", "atsc-vct-pmt"}) {
    SCOPED_TRACE(name);
    Bytes stream;
    std::string ref, why;
    if (!capture(name, &stream, &ref, &why)) continue;
    compared++;
    g::Guide guide = collect(stream, Feed::kPackets);
    std::vector<RefChannel> channels = reference_channels(ref);
    ASSERT_FALSE(channels.empty());
    // The reference lists a table each time it came; one channel each.
    std::map<int, RefChannel> by_source;
    // Keyed by source number, so a table listed many times leaves one channel for each source,
    // with the values of its last listing.
    for (const RefChannel &c : channels) by_source[c.source] = c;
    for (const auto &[source, r] : by_source) {
      SCOPED_TRACE("channel " + r.number);
      const g::Channel *c = nullptr;
      // Entries without a name are passed over, so that the comparison is made with a channel that
      // has its virtual channel data.
      for (const g::Channel &candidate : guide.channels)
        if (candidate.source_id == source && !candidate.name.empty())
          c = &candidate;
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->number, r.number);
      EXPECT_EQ(c->name, r.name);
      EXPECT_EQ(c->program, r.program);
    }
    // The reference prints GPS seconds as if they were UTC; the true start
    // takes off the GPS-UTC offset of the capture's own STT.
    std::vector<RefEvent> events = reference_events(ref, true);
    // The -1 is not used in a comparison: if the reference has events, the assertion below stops
    // the test when there is no clock, and without events the loop does not run.
    int offset = guide.clock ? guide.clock->gps_utc_offset : -1;
    if (!events.empty()) {
      ASSERT_TRUE(guide.clock) << "the capture has an STT";
      EXPECT_EQ(offset, 12) << "as the capture's STT says";
    }
    for (const RefEvent &r : events) {
      SCOPED_TRACE("event " + std::to_string(r.id));
      const g::Event *e = nullptr;
      // The guide's id ends in the source number, so "atsc.2049.7" is cut after its last dot to
      // "7" and compared with the reference's channel. The event number alone would not do, as two
      // sources may use the same one.
      for (const g::Event &candidate : guide.events)
        if (candidate.event_id == r.id &&
            candidate.channel.substr(candidate.channel.rfind('.') + 1) ==
                r.channel)
          e = &candidate;
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->start, r.start - offset);
      EXPECT_EQ(e->end - e->start, r.duration);
      EXPECT_EQ(e->title, r.title);
    }
    // The list of reference events is not reduced as in the DVB test, so equal counts also mean
    // that the reference gives each event just once.
    EXPECT_EQ(guide.events.size(), events.size());
  }
  if (compared == 0)
    GTEST_SKIP()
        << "no ATSC capture in " << captures_dir()
        << "; set LUMATUNER_CAPTURES or put shared/captures beside the "
           "source tree";
}

}  // namespace
