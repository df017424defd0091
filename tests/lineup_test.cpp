// The line-up module: the box's program lines and lock texts, box texts on
// their way to JSON, the reader against bad files, the program keys, and
// the scan engine against emulated boxes; then the tool's scan and the
// gateway's scan of the same boxes, as processes, giving one document.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "box_text.h"
#include "lineup.h"
#include "lineup_formats.h"
#include "lineup_json.h"
#include "lumabox/box.h"
#include "offers.h"
#include "scan.h"
#include "support/process.h"
#include "texts.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One row of the program-line table: the box's text and the parse expected from it. A number of -1
// means the line gave no usable program number, and an empty vchannel means no virtual channel was
// recognised.
struct LineCase {
  const char *name;
  std::string line;
  int number;
  const char *vchannel;
  std::string program_name;
  bool encrypted;
};

// The rows fix two fallbacks. Without a usable number before the colon, the whole line becomes the
// name: "70000: 1.1 X" is above 65535, so it keeps its number and channel text inside the name.
// With a number but no channel of one or two numeric parts, everything after the colon is the
// name, so "2: 1.2.3 DOTS" gives program 2, no channel and the name "1.2.3 DOTS".
TEST(LineupProgramLine, Table) {
  const LineCase cases[] = {
      {"plain", "3: 3.1 KBOX-HD", 3, "3.1", "KBOX-HD", false},
      {"dash_channel", "1: 7-1 DASH", 1, "7-1", "DASH", false},
      {"two_dots_is_a_name", "2: 1.2.3 DOTS", 2, "", "1.2.3 DOTS", false},
      {"no_channel", "3: PLAIN", 3, "", "PLAIN", false},
      {"number_only_channel", "5: 9 NINE", 5, "9", "NINE", false},
      {"tabs", "3:\t3.1\tX", 3, "3.1", "X", false},
      {"spaces_round_number", " 3 : 3.1 X", 3, "3.1", "X", false},
      {"signed_number", "+3: X", -1, "", "+3: X", false},
      {"number_too_big", "70000: 1.1 X", -1, "", "70000: 1.1 X", false},
      {"largest_number", "65535: 1.1 X", 65535, "1.1", "X", false},
      {"no_colon_no_number", "9.1 LOOSE", -1, "", "9.1 LOOSE", false},
      {"encrypted", "4: 0 (encrypted)", 4, "0", "(encrypted)", true},
      {"empty_after_colon", "6:", 6, "", "", false},
      {"trailing_separator", "7: 7. X", 7, "", "7. X", false},
      {"latin1_name", "3: 3.1 T\xe9l\xe9", 3, "3.1", "T\xe9l\xe9", false},
      {"empty", "", -1, "", "", false},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.name);
    lt::LineupProgram p = lt::parse_program_line(c.line);
    // The box's own text must survive unchanged whichever way the parse goes, including the rows
    // where no number or channel comes out of it.
    EXPECT_EQ(p.line, c.line);
    EXPECT_EQ(p.number, c.number);
    EXPECT_EQ(p.virtual_channel, c.vchannel);
    EXPECT_EQ(p.name, c.program_name);
    EXPECT_EQ(p.encrypted, c.encrypted);
  }
}

// The first word decides the state: "none" or empty text is no lock, a word in parentheses is a
// signal that can't be used, and another word is a lock. The figures in the trailing group are
// optional, and one that is absent or has no digits reads as 0 without spoiling the lock word, as
// "8vsb (ss=x)" shows.
TEST(LineupLockText, Table) {
  struct Case {
    const char *name, *text, *lock;
    bool locked, unusable;
    uint32_t ss, snq, seq;
  } cases[] = {
      {"locked", "8vsb (ss=91 snq=82 seq=100)", "8vsb", true, false, 91, 82,
       100},
      {"unusable", "(qam256) (ss=40 snq=20 seq=0)", "(qam256)", false, true, 40,
       20, 0},
      {"none", "none (ss=8 snq=0 seq=0)", "none", false, false, 8, 0, 0},
      {"word_only", "t8qam64", "t8qam64", true, false, 0, 0, 0},
      {"empty", "", "none", false, false, 0, 0, 0},
      {"figure_without_digits", "8vsb (ss=x)", "8vsb", true, false, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row, so a figure left over from the row before can't satisfy this one.
    lt::LineupFrequency f;
    lt::parse_lock_text(c.text, &f);
    // Parsing marks the frequency as scanned even for empty text, which keeps "looked and found
    // nothing" apart from "not looked at yet".
    EXPECT_TRUE(f.scanned);
    EXPECT_EQ(f.lock, c.lock);
    EXPECT_EQ(f.locked, c.locked);
    EXPECT_EQ(f.unusable, c.unusable);
    EXPECT_EQ(f.ss, c.ss);
    EXPECT_EQ(f.snq, c.snq);
    EXPECT_EQ(f.seq, c.seq);
  }
}

TEST(LineupHeard, StrengthThresholdAndLocks) {
  lt::LineupFrequency f;
  // One below the threshold, then exactly on it: 24 is not heard and 25 is, so the comparison
  // includes the threshold itself.
  f.ss = lt::kHeardStrength - 1;
  EXPECT_FALSE(lt::heard(f));
  f.ss = lt::kHeardStrength;
  EXPECT_TRUE(lt::heard(f));
  EXPECT_EQ(lt::kHeardStrength, 25u);
  // Strength goes back to 0 so that the unusable flag alone has to make the frequency heard.
  f.ss = 0;
  f.unusable = true;
  EXPECT_TRUE(lt::heard(f));
  lt::Lineup l;
  // Three frequencies for the two counters: strength 24 counts for nothing, 25 is a signal, and
  // the third has no strength set and counts through its lock. That makes two signals but only one
  // lock.
  l.frequencies.resize(3);
  l.frequencies[0].ss = 24;
  l.frequencies[1].ss = 25;
  l.frequencies[2].locked = true;
  EXPECT_EQ(l.signals(), 2u);
  EXPECT_EQ(l.locks(), 1u);
}

// A field is quoted only when it holds a comma, a quote, a newline or a carriage return, and
// quotes inside it are doubled. A lone quote therefore becomes four characters: the outer pair and
// the doubled one between them.
TEST(LineupCsv, FieldsAreQuotedAsRfc4180Says) {
  struct Case {
    const char *name, *in, *out;
  } cases[] = {
      {"plain", "ONE", "ONE"},
      {"comma", "A,B", "\"A,B\""},
      {"quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"lone_quote", "\"", "\"\"\"\""},
      {"newline", "A\nB", "\"A\nB\""},
      {"carriage_return", "A\rB", "\"A\rB\""},
      {"empty", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lt::csv_field(c.in), c.out);
  }
  lt::Lineup l;
  l.frequencies.resize(1);
  l.frequencies[0].frequency = 491000000;
  l.frequencies[0].lock = "8vsb";
  l.frequencies[0].programs.push_back(lt::parse_program_line("3: 3.1 A\"B"));
  std::string csv = lt::lineup_csv(l);
  // The search text starts at a comma and ends with the newline, so it pins the end of the row:
  // program number, channel, name, encrypted flag and raw line. The quote in A"B must be doubled
  // twice, once in the name and once in the raw line.
  EXPECT_NE(csv.find(",3,3.1,\"A\"\"B\",no,\"3: 3.1 A\"\"B\"\n"),
            std::string::npos)
      << csv;
}

// Valid UTF-8 sequences pass through, and each byte outside one is taken as Latin-1 and encoded on
// its own. The cut-off sequence E2 82 therefore becomes C3 A2 C2 82, two characters, and the lone
// E9 becomes C3 A9. Overlong forms, surrogates and values above U+10FFFF count as invalid and are
// converted byte by byte too. The NUL row gives its length because building a string from the bare
// literal would stop at the NUL.
TEST(LineupBoxText, BecomesUtf8) {
  struct Case {
    const char *name;
    std::string in, out;
  } cases[] = {
      {"ascii", "KBOX-HD", "KBOX-HD"},
      {"utf8_kept", "T\xc3\xa9l\xc3\xa9", "T\xc3\xa9l\xc3\xa9"},
      {"latin1", "T\xe9l\xe9", "T\xc3\xa9l\xc3\xa9"},
      {"mixed", "\xc3\xa9-\xe9", "\xc3\xa9-\xc3\xa9"},
      {"truncated_sequence", "A\xe2\x82", "A\xc3\xa2\xc2\x82"},
      {"overlong_slash", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
      {"surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
      {"four_bytes_kept", "\xf0\x9f\x93\xba", "\xf0\x9f\x93\xba"},
      {"above_u10ffff", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
      {"nul_kept", std::string("A\0B", 3), std::string("A\0B", 3)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = lt::utf8_text(c.in);
    EXPECT_EQ(got, c.out);
    // Checked apart from the expected bytes, so a row whose expectation was itself malformed would
    // fail here.
    EXPECT_TRUE(lt::is_utf8(got));
  }
}

// A line-up of two boxes for the JSON tests: every frequency of the plan is scanned and silent
// under the first box, except the one at index 10, which the second box locked. The tests address
// that frequency and its five programs by position, so changing either order here breaks them.
lt::Lineup sample_lineup() {
  lt::Lineup l;
  l.devices.push_back({0x1ED09097, 0x7F4D0901, "lumatuner_atsc"});
  l.devices.push_back({0x1ED09098, 0x7F4D0902, "lumatuner_atsc"});
  l.channel_map = LUMATUNER_CHANNEL_MAP_US_BCAST;
  l.frequencies = lt::plan_frequencies(LUMATUNER_CHANNEL_MAP_US_BCAST);
  for (lt::LineupFrequency &f : l.frequencies) {
    lt::parse_lock_text("none (ss=8 snq=0 seq=0)", &f);
    f.device_id = 0x1ED09097;
  }
  lt::LineupFrequency &f = l.frequencies[10];
  lt::parse_lock_text("8vsb (ss=91 snq=82 seq=100)", &f);
  f.device_id = 0x1ED09098;
  // One line for each shape the writer has to handle: a dash channel, a dotted text that is really
  // a name, no channel at all, a Latin-1 name, and an encrypted program on channel 0.
  for (const char *line : {"1: 7-1 DASH", "2: 1.2.3 DOTS", "3: PLAIN",
                           "4: 3.1 T\xe9l\xe9", "5: 0 (encrypted)"})
    f.programs.push_back(lt::parse_program_line(line));
  // Tuners are pairs of box and tuner index, since an index alone doesn't tell which of the two
  // boxes is meant.
  l.tuners = {{0x1ED09097, 0}, {0x1ED09098, 1}};
  l.seconds = 12.345;
  l.finished = "2026-12-24T15:00:00Z";
  return l;
}

TEST(LineupJson, WrittenDocumentReadsBackTheSame) {
  lt::Lineup l = sample_lineup();
  std::string text = lt::lineup_json(l);
  json j = json::parse(text);  // valid UTF-8, or this throws
  EXPECT_EQ(j["device"]["id"], "1ED09097");
  EXPECT_EQ(j["devices"].size(), 2u);
  EXPECT_EQ(j["devices"][1]["id"], "1ED09098");
  // The plain list carries only the indices, while tuner_ids joins box and index, as in
  // "1ED09098-1", and so stays unambiguous with several boxes.
  EXPECT_EQ(j["scan"]["tuners"], json::array({0, 1}));
  EXPECT_EQ(j["scan"]["tuner_ids"], json::array({"1ED09097-0", "1ED09098-1"}));
  const json &f = j["frequencies"][10];
  EXPECT_EQ(f["device"], "1ED09098");
  EXPECT_EQ(f["programs"][3]["name"], "T\xc3\xa9l\xc3\xa9");
  EXPECT_EQ(f["programs"][0]["virtual_channel"], "7-1");
  // An unrecognised channel is an empty string in memory but null in the document; the text 1.2.3
  // stays in the program's name.
  EXPECT_EQ(f["programs"][1]["virtual_channel"], nullptr);

  lt::Lineup back;
  std::string why;
  ASSERT_TRUE(lt::read_lineup(text, &back, &why)) << why;
  // The Latin-1 name came back as UTF-8; everything else as it was.
  std::string again = lt::lineup_json(back);
  // The comparison is made on written text, not on the structures: the name in memory was Latin-1
  // before and is UTF-8 after reading, yet both write the same bytes.
  EXPECT_EQ(again, text);
  EXPECT_EQ(back.devices.size(), 2u);
  EXPECT_EQ(back.tuners[1].device_id, 0x1ED09098u);
  EXPECT_EQ(back.frequencies[10].programs.size(), 5u);
}

// An older shape has one flat program list with a frequency on each entry. The reader groups it by
// frequency, and takes the channel from either "virtual" or "virtual_channel".
TEST(LineupJson, TheFlatProgramListIsReadAsLegacy) {
  std::string text = R"({"format": "lumatuner-lineup", "version": 1,
    "programs": [
      {"frequency": 491000000, "program": 3, "virtual": "9.1", "name": "R"},
      {"frequency": 57000000, "program": 1, "virtual_channel": "2.1",
       "name": "S"}]})";
  lt::Lineup l;
  std::string why;
  ASSERT_TRUE(lt::read_lineup(text, &l, &why)) << why;
  ASSERT_EQ(l.frequencies.size(), 2u);
  // The input lists 491 MHz first, so finding 57 MHz at index 0 shows that the reader sorts by
  // frequency.
  EXPECT_EQ(l.frequencies[0].frequency, 57000000u);
  EXPECT_EQ(l.frequencies[1].programs[0].virtual_channel, "9.1");
  lt::Offers o = lt::offered_programs(l);
  ASSERT_EQ(o.programs.size(), 2u);
  EXPECT_EQ(o.programs[1].key, "9.1");
}

// A document the reader must refuse, with the exact message expected. The name also serves as the
// file name when the same rows are given to the gateway.
struct BadFile {
  const char *name;
  std::string text;
  std::string message;
};

// The opening of a valid document, left unclosed on purpose: each user must append its members and
// the closing brace.
const std::string kHead = R"({"format": "lumatuner-lineup", "version": 1, )";

// The rows are shared by the in-process reader test and the gateway test, so both must give the
// same wording. Two of them guard against narrowing to 32 bits: version 4294967297 would wrap to 1
// and be accepted, and frequency 1099511627776 would wrap to 0 and be reported with the wrong
// number. The last row nests 100000 arrays, which has to end in the depth message and not in an
// exhausted stack.
std::vector<BadFile> bad_files() {
  // Wraps program objects in an otherwise valid document with one frequency, so the only thing
  // left to refuse is the program itself, at frequencies[0].programs[0].
  auto freq = [](const std::string &programs) {
    return kHead + R"("frequencies": [{"frequency": 491000000, "programs": [)" +
           programs + "]}]}";
  };
  return {
      {"not_json", "{", "not JSON (or not UTF-8)"},
      {"not_an_object", "[1]", "line-up: expected a JSON object"},
      {"wrong_format", R"({"format": "other", "version": 1})",
       R"(format: expected "lumatuner-lineup", got "other")"},
      {"no_format", R"({"version": 1})", "format: missing"},
      {"no_version", R"({"format": "lumatuner-lineup"})", "version: missing"},
      {"version_as_text",
       R"({"format": "lumatuner-lineup", "version": "1", "frequencies": []})",
       R"(version: expected a positive integer, got "1")"},
      {"future_version",
       R"({"format": "lumatuner-lineup", "version": 2, "frequencies": []})",
       "version: 2 is newer than the versions this reader knows (1)"},
      {"version_past_32_bits",
       R"({"format": "lumatuner-lineup", "version": 4294967297})",
       "version: 4294967297 is newer than the versions this reader knows (1)"},
      {"no_frequencies", kHead + R"("channel_maps": []})",
       "frequencies: missing"},
      {"frequencies_not_array", kHead + R"("frequencies": {}})",
       "frequencies: expected an array, got {}"},
      {"frequency_zero",
       kHead + R"("frequencies": [{"frequency": 0, "programs": []}]})",
       "frequencies[0].frequency: expected an integer from 1 to 4294967295, "
       "got 0"},
      {"frequency_2_to_40",
       kHead +
           R"("frequencies": [{"frequency": 1099511627776, "programs": []}]})",
       "frequencies[0].frequency: expected an integer from 1 to 4294967295, "
       "got 1099511627776"},
      {"frequency_missing", kHead + R"("frequencies": [{"programs": []}]})",
       "frequencies[0].frequency: missing"},
      {"programs_missing",
       kHead + R"("frequencies": [{"frequency": 491000000}]})",
       "frequencies[0].programs: missing"},
      {"program_above_65535", freq(R"({"program": 70000})"),
       "frequencies[0].programs[0].program: expected an integer from 0 to "
       "65535 or null, got 70000"},
      {"program_negative", freq(R"({"program": -1})"),
       "frequencies[0].programs[0].program: expected an integer from 0 to "
       "65535 or null, got -1"},
      {"program_fraction", freq(R"({"program": 3.5})"),
       "frequencies[0].programs[0].program: expected an integer from 0 to "
       "65535 or null, got 3.5"},
      {"program_missing", freq(R"({"name": "X"})"),
       "frequencies[0].programs[0].program: missing"},
      {"encrypted_as_text", freq(R"({"program": 3, "encrypted": "no"})"),
       R"(frequencies[0].programs[0].encrypted: expected true or false, got "no")"},
      {"name_as_number", freq(R"({"program": 3, "name": 5})"),
       "frequencies[0].programs[0].name: expected a string, got 5"},
      {"format_as_number", R"({"format": 5, "version": 1})",
       "format: expected a string, got 5"},
      {"bad_device_id",
       kHead + R"("device": {"id": "XYZ"}, "frequencies": []})",
       R"(device.id: expected 8 hexadecimal digits, got "XYZ")"},
      {"unknown_plan",
       kHead + R"("channel_maps": ["mars"], "frequencies": []})",
       R"(channel_maps[0]: no channel plan is called "mars")"},
      {"deep_nesting", std::string(100000, '[') + std::string(100000, ']'),
       "nested deeper than a line-up is (32 levels)"},
  };
}

TEST(LineupJson, BadDocumentsAreRefusedNamingTheMember) {
  for (const BadFile &b : bad_files()) {
    SCOPED_TRACE(b.name);
    lt::Lineup l;
    std::string why;
    EXPECT_FALSE(lt::read_lineup(b.text, &l, &why));
    EXPECT_EQ(why, b.message);
  }
}

// Must be called from inside a running test, because current_test_info() is null elsewhere. The
// process id and the test name in the path keep test processes running side by side out of each
// other's files.
fs::path scratch_dir(const std::string &stem) {
  fs::path d =
      fs::temp_directory_path() /
      (stem + "_" + std::to_string(::getpid()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::create_directories(d);
  return d;
}

// The gateway refuses each bad file before it listens, with the message and
// exit code 2, whatever the file holds.
TEST(LineupJson, GatewayRefusesBadFilesWithExitTwo) {
  fs::path dir = scratch_dir("lt_lineup_bad");
  std::vector<BadFile> files = bad_files();
  // This row exists only here, since the reader takes text and a directory can only be met through
  // a path. Its message starts with a colon, which the expected text below relies on.
  files.push_back({"directory", "", ": not a regular file"});
  for (const BadFile &b : files) {
    SCOPED_TRACE(b.name);
    fs::path path = dir / (std::string(b.name) + ".json");
    if (std::string(b.name) == "directory")
      fs::create_directories(path);
    else
      std::ofstream(path) << b.text;
    lttest::Finished r =
        lttest::run_program({LT_CLI, "serve", "--listen", "127.0.0.1:1",
                             "--box", "127.0.0.1", "--lineup", path.string()},
                            30);
    EXPECT_EQ(r.code, 2) << r.err;
    // The message normally follows the path after ": ". A message that already begins with a colon
    // gets no second separator, giving "PATH: not a regular file".
    std::string want = "lumatuner serve: --lineup " + path.string() +
                       (b.message[0] == ':' ? "" : ": ") + b.message + "\n";
    EXPECT_EQ(r.err, want);
  }
  fs::remove_all(dir);
}

// A program's key is its virtual channel when that is usable and still free, otherwise frequency
// and program number. Channel 0 gives 491000000-4, a missing channel gives 491000000-5, and the
// second 9.1 gives 497000000-1 because the first frequency already took that key.
TEST(LineupOffers, KeysAndWhatIsLeftOut) {
  lt::Lineup l;
  l.frequencies.resize(2);
  l.frequencies[0].frequency = 491000000;
  l.frequencies[1].frequency = 497000000;
  for (const char *line :
       {"3: 9.1 A", "4: 0 ZERO", "5: B", "6: 9.2 (encrypted)", "PLAIN"})
    l.frequencies[0].programs.push_back(lt::parse_program_line(line));
  for (const char *line : {"1: 9.1 TAKEN", "2: 7-1 DASH", "0: 8.1 NIT"})
    l.frequencies[1].programs.push_back(lt::parse_program_line(line));
  l.frequencies[1].device_id = 0x1ED09097;
  lt::Offers o = lt::offered_programs(l);
  std::vector<std::string> keys;
  for (const lt::Offer &p : o.programs) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"9.1", "491000000-4", "491000000-5",
                                            "497000000-1", "7-1"}));
  EXPECT_EQ(o.encrypted, 1u) << "an encrypted program is never offered";
  // The two are "PLAIN", which has no number, and "0: 8.1 NIT", whose program number 0 is left out
  // although it has a channel.
  EXPECT_EQ(o.unnumbered, 2u);
  // Losing the key to an earlier program doesn't change the channel shown: this offer is keyed
  // 497000000-1 but still says 9.1.
  EXPECT_EQ(o.programs[3].vchannel, "9.1");
  EXPECT_EQ(o.programs[3].device_id, 0x1ED09097u);
}

// Builds a scanned frequency belonging to one channel plan. Without program lines it reads as no
// lock, which the merge tests use for a scan that looked and found nothing.
lt::LineupFrequency frequency_with(uint32_t hz, const char *map,
                                   unsigned number,
                                   std::vector<const char *> lines) {
  lt::LineupFrequency f;
  f.frequency = hz;
  f.channels.push_back({map, number});
  lt::parse_lock_text(lines.empty() ? "none" : "8vsb (ss=90 snq=80 seq=100)",
                      &f);
  for (const char *line : lines)
    f.programs.push_back(lt::parse_program_line(line));
  return f;
}

// The second argument is the newer scan. Whether its silence removes known programs depends on the
// plan: silence from another plan leaves them, silence from the same plan clears them.
TEST(LineupMerge, ScansJoinTheLineupPerPlan) {
  lt::Lineup antenna;
  antenna.channel_map = LUMATUNER_CHANNEL_MAP_US_BCAST;
  antenna.devices.push_back({0x1ED09097, 1, "a"});
  antenna.frequencies = {
      frequency_with(57000000, "us-bcast", 2, {"1: 2.1 TWO"}),
      frequency_with(63000000, "us-bcast", 3, {"1: 3.1 THREE"}),
      frequency_with(69000000, "us-bcast", 4, {"1: 4.1 FOUR"})};
  lt::Lineup cable;
  cable.channel_map = LUMATUNER_CHANNEL_MAP_US_CABLE;
  cable.devices.push_back({0x1ED09098, 2, "b"});
  cable.frequencies = {frequency_with(57000000, "us-cable", 2, {}),
                       frequency_with(63000000, "us-cable", 3, {"7: 0 CBL"}),
                       frequency_with(75000000, "us-cable", 5, {"8: 0 MORE"})};
  lt::Lineup m = lt::merge_lineups(antenna, cable);
  EXPECT_EQ(m.channel_map,
            LUMATUNER_CHANNEL_MAP_US_BCAST | LUMATUNER_CHANNEL_MAP_US_CABLE);
  // Three frequencies on each side, with 57 and 63 MHz in common, leave 57, 63, 69 and 75 MHz.
  ASSERT_EQ(m.frequencies.size(), 4u);
  // Nothing found by the cable scan where the antenna found a program.
  EXPECT_EQ(m.frequencies[0].programs[0].name, "TWO");
  // The shared frequency keeps its channel number from both plans, even though the cable scan
  // contributed no program to it.
  EXPECT_EQ(m.frequencies[0].channels.size(), 2u);
  // Programs found by the cable scan replace the antenna's there.
  EXPECT_EQ(m.frequencies[1].programs[0].name, "CBL");
  // Frequencies of one plan only stay, in frequency order.
  EXPECT_EQ(m.frequencies[2].programs[0].name, "FOUR");
  EXPECT_EQ(m.frequencies[3].programs[0].name, "MORE");
  EXPECT_EQ(m.devices.size(), 2u);

  // A scan of the same plan that finds nothing where there was a program
  // clears it: the air changed.
  lt::Lineup again;
  again.channel_map = LUMATUNER_CHANNEL_MAP_US_BCAST;
  // This scan holds only 57 MHz, so it can clear that frequency and must leave THREE at 63 MHz
  // alone, as the last check shows.
  again.frequencies = {frequency_with(57000000, "us-bcast", 2, {})};
  lt::Lineup cleared = lt::merge_lineups(antenna, again);
  EXPECT_TRUE(cleared.frequencies[0].programs.empty());
  EXPECT_EQ(cleared.frequencies[1].programs[0].name, "THREE");
}

// Channels compare number by number, not as text: 9.2 comes before 9.10, and 2-1 before 11.1.
// Channel 0 and an empty channel rank as having none and go last, by frequency.
TEST(LineupOffers, ChannelOrder) {
  std::vector<lt::Offer> o(6);
  const char *vcs[] = {"11.1", "", "9.10", "9.2", "2-1", "0"};
  // The frequencies of the four real channels run exactly opposite to the wanted order, so sorting
  // by frequency would fail. The two without a channel are listed with 700 before 600, so leaving
  // them in place would fail as well.
  uint32_t hz[] = {1, 700, 3, 4, 5, 600};
  for (int i = 0; i < 6; i++) {
    o[i].vchannel = vcs[i];
    o[i].frequency = hz[i];
    o[i].key = std::string(vcs[i]) + "@" + std::to_string(hz[i]);
  }
  lt::channel_order(&o);
  std::vector<std::string> keys;
  for (const lt::Offer &p : o) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"2-1@5", "9.2@4", "9.10@3",
                                            "11.1@1", "0@600", "@700"}));
}

// Two boxes of two tuners with the same air, on addresses of their own.
class LineupScan : public ::testing::Test {
 protected:
  // The signals sit 1, 5 and 9 steps of 8 MHz above the plan's first frequency. The first two lock
  // and carry four and two programs; the third is heard but unusable and has none. The counts,
  // indices and keys in the tests below all follow from this layout.
  static lumabox::RfEnvironment air() {
    lumabox::RfEnvironment rf;
    uint32_t first =
        lt::plan_frequencies(LUMATUNER_CHANNEL_MAP_NZ_BCAST)[0].frequency;
    rf.add_channel(first + 8000000, "t8qam64", 85, 75)
        .program(1, "7-1", "DASH")
        .program(2, "1.2.3", "DOTS")
        .program(3, "", "PLAIN")
        .program(4, "3.1", "T\xe9l\xe9");
    rf.add_channel(first + 5 * 8000000, "t8qam64", 70, 55)
        .program(5, "", "\tTAB")
        .program(6, "0", "(encrypted)");
    rf.add_channel(first + 9 * 8000000, "t8qam64", 40, 20).unusable = true;
    return rf;
  }

  void SetUp() override {
    for (auto &b : boxes_) {
      lumabox::BoxConfig cfg;
      cfg.tuner_count = 2;
      cfg.rf = std::make_shared<const lumabox::RfEnvironment>(air());
      b = std::make_unique<lumabox::Box>(cfg);
      // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
      // box that isn't running.
      ASSERT_TRUE(b->start());
    }
  }

  std::string ip(int k) const { return lt::ip_text(boxes_[k]->ip()); }

  // Asks for every tuner of the first boxes. The inner limit of 2 has to match tuner_count in
  // SetUp, or the scan would leave tuners out or name ones that don't exist.
  lt::ScanRequest request(int boxes) const {
    lt::ScanRequest r;
    for (int k = 0; k < boxes; k++)
      for (uint32_t t = 0; t < 2; t++)
        r.tuners.push_back({boxes_[k]->device_id(), boxes_[k]->ip(), t});
    r.channel_map = LUMATUNER_CHANNEL_MAP_NZ_BCAST;
    return r;
  }

  // Reads the tuner's channel straight from the emulated box, so a test sees what state the scan
  // left behind and not what the scan reports.
  std::string channel(int k, uint32_t tuner) {
    std::string value;
    boxes_[k]->variables().get("/tuner" + std::to_string(tuner) + "/channel",
                               &value);
    return value;
  }

  std::unique_ptr<lumabox::Box> boxes_[2];
};

TEST_F(LineupScan, EngineOverTwoBoxesNamesBothAndReleasesEveryTuner) {
  lt::ScanRequest req = request(2);
  std::vector<uint32_t> found;
  unsigned progress_calls = 0;
  req.found = [&](const lt::LineupFrequency &f) {
    found.push_back(f.frequency);
  };
  req.progress = [&](const lt::ScanProgress &) { progress_calls++; };
  lt::Lineup l;
  std::string why;
  ASSERT_EQ(lt::run_scan(req, &l, &why), lt::kScanDone) << why;
  ASSERT_EQ(l.devices.size(), 2u);
  EXPECT_EQ(l.devices[0].id, boxes_[0]->device_id());
  EXPECT_EQ(l.devices[1].id, boxes_[1]->device_id());
  EXPECT_EQ(l.devices[1].model, "lumatuner_atsc");
  EXPECT_EQ(l.tuners.size(), 4u);
  // The callback ran as many times as there are frequencies in the result, although four tuners
  // shared the work.
  EXPECT_EQ(found.size(), l.frequencies.size()) << "each frequency once";
  EXPECT_GE(progress_calls, 1u);
  std::set<uint32_t> scanners;
  for (const lt::LineupFrequency &f : l.frequencies) {
    EXPECT_TRUE(f.scanned);
    scanners.insert(f.device_id);
  }
  EXPECT_EQ(scanners.size(), 2u) << "both boxes took frequencies";
  EXPECT_EQ(l.locks(), 2u);
  // Four programs on one lock and two on the other; the encrypted one is counted here, though it
  // is not offered later.
  EXPECT_EQ(l.program_count(), 6u);
  // The engine keeps the box's bytes as they came, here Latin-1. Conversion to UTF-8 belongs to
  // the JSON writer.
  EXPECT_EQ(l.frequencies[1].programs[3].name, "T\xe9l\xe9");
  // Every tuner of both boxes must be back on "none" afterwards, or it would stay tuned after the
  // scan that used it has ended.
  for (int k = 0; k < 2; k++)
    for (uint32_t t = 0; t < 2; t++) EXPECT_EQ(channel(k, t), "none");
}

TEST_F(LineupScan, RequestsWithoutTunersOrPlansAreRefused) {
  lt::Lineup l;
  std::string why;
  lt::ScanRequest none;
  none.channel_map = LUMATUNER_CHANNEL_MAP_NZ_BCAST;
  EXPECT_EQ(lt::run_scan(none, &l, &why), lt::kScanRefused);
  EXPECT_EQ(why, "no tuner to scan with");
  // This request does have tuners, so the refusal can only come from the empty set of plans.
  lt::ScanRequest no_plan = request(1);
  no_plan.channel_map = 0;
  EXPECT_EQ(lt::run_scan(no_plan, &l, &why), lt::kScanRefused);
  EXPECT_EQ(why, "the channel plans hold no frequency");
}

TEST_F(LineupScan, StopAsked) {
  lt::ScanRequest req = request(1);
  // Stop is requested from the very first time the engine asks, and both tuners must still end up
  // released.
  req.should_stop = [] { return true; };
  lt::Lineup l;
  std::string why;
  EXPECT_EQ(lt::run_scan(req, &l, &why), lt::kScanStopped);
  EXPECT_EQ(channel(0, 0), "none");
  EXPECT_EQ(channel(0, 1), "none");
}

// The document is taken by value, so erasing a member leaves the caller's copy whole for later
// checks.
json without(json j, const char *member) {
  j.erase(member);
  return j;
}

// Frequencies without the member naming the box that scanned each: with
// two boxes on the same air, which box takes which frequency varies.
json air_only(json frequencies) {
  for (json &f : frequencies) f.erase("device");
  return frequencies;
}

// Runs the gateway as a child process for as long as the object lives. The constructor can't
// report failure by itself, so callers must check running() before using it.
class Gateway {
 public:
  explicit Gateway(const fs::path &dir, const std::vector<std::string> &boxes)
      : dir_(dir) {
    // Up to five tries, each on another port, in case one is already in use. The loop ends as soon
    // as pid_ is set.
    for (int attempt = 0; attempt < 5 && pid_ < 0; attempt++) {
      // The process id spreads concurrent test runs over ports 20000 to 49999, and each new
      // attempt moves on by 131.
      port_ = 20000 + (::getpid() * 7 + attempt * 131) % 30000;
      std::vector<std::string> args = {
          LT_CLI, "serve", "--listen", "127.0.0.1:" + std::to_string(port_),
          "--data", (dir_ / "data").string(),
          // No guide sweeps: a scan here wants every tuner.
          "--guide-sweep", "off"};
      for (const std::string &b : boxes) {
        args.push_back("--box");
        args.push_back(b);
      }
      pid_t pid = lttest::start_program(args, log());
      httplib::Client c("127.0.0.1", port_);
      c.set_connection_timeout(1);
      for (int i = 0; i < 100; i++) {
        // An answer of whatever status proves the server is listening. Only then is the process id
        // kept; with 100 tries and a 100 ms pause after each failure, a silent gateway gets at
        // least ten seconds.
        if (c.Get("/api/boxes")) {
          pid_ = pid;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // A child that didn't answer is killed before the next attempt, so it can't linger beside
      // its successor.
      if (pid_ < 0) lttest::stop_program(pid, SIGKILL);
    }
  }
  ~Gateway() {
    if (pid_ > 0) {
      // Stopping is part of the test: the gateway has to end with status 0 after SIGTERM.
      EXPECT_EQ(lttest::stop_program(pid_, SIGTERM), 0);
    }
  }
  bool running() const { return pid_ > 0; }
  std::string log() const { return (dir_ / "serve.log").string(); }

  // Scans nz-bcast from the API and returns the line-up it then serves.
  json scan() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10);
    httplib::Headers h = {{"X-Lumatuner-Action", "1"}};
    auto r =
        c.Post("/api/scan", h, R"({"maps": ["nz-bcast"]})", "application/json");
    // A scan that wasn't accepted gives a null document, which the callers catch with is_object()
    // and then print the gateway's log.
    if (!r || r->status != 202) return nullptr;
    // The scan runs in the background after the 202, so its state is polled until it stops
    // running. After 1200 rounds, at least two minutes, the loop gives up and fetches whatever
    // line-up is being served.
    for (int i = 0; i < 1200; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto p = c.Get("/api/scan");
      if (p && !json::parse(p->body)["running"].get<bool>()) break;
    }
    auto l = c.Get("/api/lineup");
    return l ? json::parse(l->body) : json();
  }
  // No answer gives a null document, while a body that isn't JSON makes the parse throw and fails
  // the test.
  json get(const std::string &path) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get(path);
    return r ? json::parse(r->body) : json();
  }

 private:
  fs::path dir_;
  // Negative means no gateway has answered yet; the retry loop, running() and the destructor all
  // depend on that.
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(LineupScan, ToolAndGatewayScanOfOneBoxGiveOneDocument) {
  fs::path dir = scratch_dir("lt_lineup_same");
  // The tool's scan has ended before the gateway starts, so the two don't compete for the box's
  // two tuners.
  lttest::Finished cli =
      lttest::run_program({LT_CLI, "scan", ip(0), "--map", "nz-bcast",
                           "--tuners", "all", "--format", "json"},
                          180);
  ASSERT_EQ(cli.code, 0) << cli.err;
  json a = json::parse(cli.out);
  // Declared outside the block so the document outlives the gateway, which is stopped at the
  // closing brace before the comparison.
  json b;
  {
    Gateway g(dir, {ip(0)});
    ASSERT_TRUE(g.running()) << lttest::file_text(g.log());
    b = g.scan();
    ASSERT_TRUE(b.is_object()) << lttest::file_text(g.log());
    json programs = g.get("/api/programs");
    std::vector<std::string> keys;
    for (const json &p : programs["programs"]) keys.push_back(p["key"]);
    // In channel order, the programs without a virtual channel last.
    EXPECT_EQ(keys, (std::vector<std::string>{"3.1", "7-1", "514000000-2",
                                              "514000000-3", "546000000-5"}));
    // Program 6 at 546 MHz is the encrypted one: counted as hidden and absent from the keys above.
    EXPECT_EQ(programs["hidden"]["encrypted"], 1);
    EXPECT_EQ(programs["programs"][1]["path"], "/stream/7-1");
  }
  // The "scan" member describes the run itself and may differ between two runs, so it is left out
  // here and its tuner list is compared on its own below.
  EXPECT_EQ(without(a, "scan"), without(b, "scan"));
  EXPECT_EQ(a["scan"]["tuners"], json::array({0, 1}));
  EXPECT_EQ(b["scan"]["tuners"], json::array({0, 1}));
  const json &p = a["frequencies"][1]["programs"];
  EXPECT_EQ(p[0]["virtual_channel"], "7-1");
  EXPECT_EQ(p[0]["name"], "DASH");
  EXPECT_EQ(p[1]["virtual_channel"], nullptr);
  EXPECT_EQ(p[1]["name"], "1.2.3 DOTS");
  EXPECT_EQ(p[3]["name"], "T\xc3\xa9l\xc3\xa9");
  fs::remove_all(dir);
}

TEST_F(LineupScan, GatewayScanOfTwoBoxesNamesEveryBox) {
  fs::path dir = scratch_dir("lt_lineup_two");
  // The tool scans only the second box, while the gateway scans with both. As the air is the same,
  // the frequencies must agree once the box names are taken out.
  lttest::Finished cli =
      lttest::run_program({LT_CLI, "scan", ip(1), "--map", "nz-bcast",
                           "--tuners", "all", "--format", "json"},
                          180);
  ASSERT_EQ(cli.code, 0) << cli.err;
  json a = json::parse(cli.out);
  Gateway g(dir, {ip(0), ip(1)});
  ASSERT_TRUE(g.running()) << lttest::file_text(g.log());
  json b = g.scan();
  ASSERT_TRUE(b.is_object()) << lttest::file_text(g.log());
  ASSERT_EQ(b["devices"].size(), 2u);
  // The boxes are listed in the order they were given with --box.
  EXPECT_EQ(b["devices"][0]["id"], lt::hex_id(boxes_[0]->device_id()));
  EXPECT_EQ(b["devices"][1]["id"], lt::hex_id(boxes_[1]->device_id()));
  EXPECT_EQ(b["scan"]["tuner_ids"].size(), 4u);
  EXPECT_EQ(air_only(a["frequencies"]), air_only(b["frequencies"]));
  std::set<std::string> scanners;
  // With both boxes on offer, each must have scanned at least one frequency, or the document would
  // name only one here.
  for (const json &f : b["frequencies"]) scanners.insert(f["device"]);
  EXPECT_EQ(scanners.size(), 2u);
  fs::remove_all(dir);
}

}  // namespace
