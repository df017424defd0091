// The lumatuner tool's value parsers and its help, in-process: tables of
// named cases for each parser, lists fed whole and as their pieces, the
// readable range messages, and every command's help wrapped at several
// widths against CLI11's own layout. The tool end to end is
// tests/cli_test.cpp.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "command.h"
#include "help_format.h"
#include "lumatuner.h"
#include "plans.h"
#include "texts.h"
#include "utc_time.h"
#include "validators.h"
#include "values.h"

namespace {

using Kind = lt::DeviceText::Kind;

// Device strings

struct DeviceCase {
  const char *name;
  std::string text;
  bool ok;
  // Compared only in accepted rows, as are the three fields after it; a refused row just needs
  // something there.
  Kind kind;
  uint32_t id_or_ip;
  bool has_tuner;
  uint32_t tuner;
  // In an accepted row it is compared whole, and is non-empty just for a host name with a tuner:
  // "box7-12" splits into "box7" and 12.
  std::string host_base;  // or, when !ok, a part of the reason
};

TEST(ToolDeviceText, Table) {
  const std::vector<DeviceCase> cases = {
      {"identifier", "1234ABCD", true, Kind::kIdentifier, 0x1234ABCD, false, 0,
       ""},
      {"identifier in lower case, with a tuner", "1e4d2ab5-1", true,
       Kind::kIdentifier, 0x1E4D2AB5, true, 1, ""},
      {"identifier whose tuner has many digits", "1234ABCD-0012", true,
       Kind::kIdentifier, 0x1234ABCD, true, 12, ""},
      {"identifier whose tuner is past 32 bits saturates",
       "1234ABCD-99999999999", true, Kind::kIdentifier, 0x1234ABCD, true,
       4294967295u, ""},
      {"eight decimal digits are an identifier", "12345678", true,
       Kind::kIdentifier, 0x12345678, false, 0, ""},
      {"address", "192.168.1.40", true, Kind::kAddress, 0xC0A80128, false, 0,
       ""},
      {"address with a tuner", "192.168.1.40-3", true, Kind::kAddress,
       0xC0A80128, true, 3, ""},
      {"address with leading zeros", "010.0.0.1-007", true, Kind::kAddress,
       0x0A000001, true, 7, ""},
      {"host name", "tuner-box.lan", true, Kind::kHostName, 0, false, 0, ""},
      {"host name with a tuner", "tuner-box.lan-1", true, Kind::kHostName, 0,
       true, 1, "tuner-box.lan"},
      {"host name of an identifier and a word", "cafebabe-tv.lan", true,
       Kind::kHostName, 0, false, 0, ""},
      {"host name of digits and a tuner", "box7-12", true, Kind::kHostName, 0,
       true, 12, "box7"},
      {"empty", "", false, Kind::kIdentifier, 0, false, 0,
       "empty device string"},
      {"address part above 255", "1.2.3.400", false, Kind::kAddress, 0, false,
       0, "is not an address a.b.c.d"},
      {"three parts", "1.2.3", false, Kind::kAddress, 0, false, 0,
       "is not an address"},
      {"five parts", "1.2.3.4.5", false, Kind::kAddress, 0, false, 0,
       "is not an address"},
      {"the address 0.0.0.0", "0.0.0.0-1", false, Kind::kAddress, 0, false, 0,
       "is not an address"},
      {"a space and punctuation", "no such device!", false, Kind::kHostName, 0,
       false, 0, "is not a device identifier, an address or a host name"},
      {"a colon", "1.2.3.4:80", false, Kind::kHostName, 0, false, 0,
       "is not a device identifier"},
      // Texts that the library would read as another device than they
      // say: tuner 0, or the digits before a stray character.
      {"address with a tuner of four digits", "127.0.0.9-1234", false,
       Kind::kHostName, 0, false, 0, "is not an address a.b.c.d or a.b.c.d-N"},
      {"address with a trailing dash", "127.0.0.9-", false, Kind::kHostName, 0,
       false, 0, "ends in a dash"},
      {"identifier with a trailing dash", "1234ABCD-", false, Kind::kHostName,
       0, false, 0, "ends in a dash"},
      {"address with two tuners", "127.0.0.9-1-2", false, Kind::kHostName, 0,
       false, 0, "is not an address"},
      {"address and a word", "127.0.0.9.lan", false, Kind::kHostName, 0, false,
       0, "is not an address"},
      {"address with a signed part", "127.-0.0.9", false, Kind::kHostName, 0,
       false, 0, "is not an address"},
      {"identifier whose tuner is followed by a letter", "1234ABCD-1x", false,
       Kind::kHostName, 0, false, 0, "is not an identifier XXXXXXXX"},
      {"identifier with a signed tuner", "1234ABCD--1", false, Kind::kHostName,
       0, false, 0, "is not an identifier"},
      {"host name that begins with a dash", "-box", false, Kind::kHostName, 0,
       false, 0, "must begin with a letter or digit"},
  };
  for (const DeviceCase &c : cases) {
    SCOPED_TRACE(c.name);
    lt::DeviceText d;
    std::string why;
    // ASSERT leaves the whole test at the first wrong verdict, since the checks below would then
    // read a meaningless result.
    ASSERT_EQ(lt::parse_device_text(c.text, &d, &why), c.ok) << why;
    if (!c.ok) {
      EXPECT_NE(why.find(c.host_base), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(d.kind, c.kind);
    if (c.kind == Kind::kIdentifier) {
      EXPECT_EQ(d.id, c.id_or_ip);
    }
    if (c.kind == Kind::kAddress) {
      EXPECT_EQ(d.ip, c.id_or_ip);
    }
    EXPECT_EQ(d.has_tuner, c.has_tuner);
    EXPECT_EQ(d.tuner, c.tuner);
    EXPECT_EQ(d.host_base, c.host_base);
  }
}

// Get and set requests: what the library's packet buffer holds.

TEST(ToolRequestSize, Table) {
  const std::string channel = "/tuner0/channel";
  struct Case {
    const char *name;
    std::string var;
    bool set;
    std::string value;
    // Each text costs three bytes beyond its own length up to 126 characters and four from 127,
    // where the length takes two bytes. So "/sys/model" gives 10 + 3 = 13, the 15 characters of
    // channel give the 18 in the sums, and a value of 2024 characters makes 18 + 2024 + 4 = 2046.
    size_t bytes;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"a short get", "/sys/model", false, "", 13, true},
      {"the longest one-byte length", std::string(126, 'x'), false, "", 129,
       true},
      {"the shortest two-byte length", std::string(127, 'x'), false, "", 131,
       true},
      {"the longest name", std::string(2042, 'x'), false, "", 2046, true},
      {"one byte more", std::string(2043, 'x'), false, "", 2047, false},
      {"a set", channel, true, "auto:473000000", 18 + 17, true},
      {"the longest value", channel, true, std::string(2024, 'v'), 2046, true},
      {"a value one byte longer", channel, true, std::string(2025, 'v'), 2047,
       false},
      {"an empty value", channel, true, "", 18 + 3, true},
  };
  // The table puts the limit at 2046, the last size that fits. This ties it to the library's
  // buffer constants as well.
  EXPECT_EQ(lt::max_getset_request_bytes(),
            static_cast<size_t>(PKT_STORAGE_SIZE - PKT_HEADROOM - 4));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer asks for a get. A set with an empty value passes a pointer to an empty
    // string, which still costs three bytes.
    const std::string *value = c.set ? &c.value : nullptr;
    EXPECT_EQ(lt::getset_request_bytes(c.var, value), c.bytes);
    std::string why;
    EXPECT_EQ(lt::getset_request_fits(c.var, value, &why), c.fits);
    EXPECT_EQ(why.empty(), c.fits) << why;
  }
}

// Lists: each fed whole, then as its pieces, whose union must be the
// whole list's reading.

std::vector<std::string> pieces(const std::string &list, char separator) {
  // Empty pieces are kept, so N separators give N + 1 pieces: "0,1," gives "0", "1" and "", and an
  // empty list gives one empty piece. The help tests split their text into lines with this too.
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t end = list.find(separator, at);
    out.push_back(list.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos) return out;
    at = end + 1;
  }
}

struct TunerCase {
  const char *name;
  std::string text;
  bool ok;
  std::vector<uint32_t> tuners;
};

// The parser judges the form, not how many tuners a box has: 99 passes and 100 fails for its third
// digit. Repeated numbers are refused, and "all" is left to the caller.
TEST(ToolTunerList, TableWholeAndInPieces) {
  const std::vector<TunerCase> cases = {
      {"one", "0", true, {0}},
      {"several, in the order given", "3,0,1", true, {3, 0, 1}},
      {"two digits", "15,99", true, {15, 99}},
      {"empty", "", false, {}},
      {"an empty piece", "0,,1", false, {}},
      {"a trailing comma", "0,1,", false, {}},
      {"a number twice", "1,0,1", false, {}},
      {"three digits", "100", false, {}},
      {"a space", "0, 1", false, {}},
      {"a sign", "+1", false, {}},
      {"all is the caller's", "all", false, {}},
  };
  for (const TunerCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> got;
    ASSERT_EQ(lt::parse_tuner_list(c.text, &got), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got, c.tuners);
    std::vector<uint32_t> joined;
    // An accepted list has no empty piece, so every piece must parse alone, and joining the
    // results in turn must give the same order.
    for (const std::string &p : pieces(c.text, ',')) {
      std::vector<uint32_t> one;
      ASSERT_TRUE(lt::parse_tuner_list(p, &one)) << p;
      joined.insert(joined.end(), one.begin(), one.end());
    }
    EXPECT_EQ(joined, got);
  }
}

struct PlanCase {
  const char *name;
  std::string text;
  bool ok;
  // 0 in an accepted row stands for every plan, filled in by the test from plan_names().
  uint32_t mask;
  std::string why;
};

// Unlike a tuner list, this one takes spaces or commas, skips empty pieces and lets a plan be
// named twice, as setting a bit again changes nothing. It still needs at least one name.
TEST(ToolPlanList, TableWholeAndInPieces) {
  const uint32_t bcast = LUMATUNER_CHANNEL_MAP_US_BCAST;
  const uint32_t uk = LUMATUNER_CHANNEL_MAP_UK_BCAST;
  const uint32_t nz = LUMATUNER_CHANNEL_MAP_NZ_BCAST;
  const std::vector<PlanCase> cases = {
      {"one", "us-bcast", true, bcast, ""},
      {"commas", "us-bcast,uk-bcast", true, bcast | uk, ""},
      {"spaces", "nz-bcast uk-bcast", true, nz | uk, ""},
      {"a plan twice", "nz-bcast,nz-bcast", true, nz, ""},
      {"empty pieces are skipped", ",us-bcast,,", true, bcast, ""},
      {"every plan", "us-bcast,us-cable,us-hrc,us-irc,uk-bcast,nz-bcast", true,
       0, ""},
      {"unknown", "us-bcast,mars", false, 0, "unknown channel plan \"mars\""},
      {"upper case is another name", "US-BCAST", false, 0, "unknown"},
      {"empty", "", false, 0, "no channel plan named"},
      {"separators only", ", ,", false, 0, "no channel plan named"},
  };
  // Built from the tool's own table, so a plan added there with a new bit fails the "every plan"
  // row until its text names the plan as well.
  uint32_t every = 0;
  for (const lt::PlanName &p : lt::plan_names()) every |= p.map;
  for (const PlanCase &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t mask = 0;
    std::string why;
    ASSERT_EQ(lt::parse_plan_list(c.text, &mask, &why), c.ok) << why;
    if (!c.ok) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(mask, c.mask ? c.mask : every);
    uint32_t joined = 0;
    for (const std::string &p : pieces(c.text, ',')) {
      uint32_t one = 0;
      // An empty piece is skipped inside a list but refused alone, so a failure here is no error
      // by itself: ",us-bcast,," yields three empty pieces and one that counts. "nz-bcast
      // uk-bcast" has no comma and goes in as one piece.
      if (lt::parse_plan_list(p, &one, &why)) joined |= one;
    }
    EXPECT_EQ(joined, mask);
  }
}

// Frequencies, device types and seconds

TEST(ToolFrequency, Table) {
  // An accepted value is a whole number of hertz from 1 to 4294967295. With a unit the product is
  // rounded, so "0.0015k", 1.5 Hz, gives 2, but a bare "12.5" is refused. "4.3G" is 4300000000 and
  // past the limit. Units match in any case, and underscores may stand between digits.
  const struct {
    const char *name;
    std::string text;
    bool ok;
    uint32_t hz;
  } cases[] = {
      {"hertz", "473000000", true, 473000000},
      {"with Hz", "473000000Hz", true, 473000000},
      {"megahertz", "473MHz", true, 473000000},
      {"M with a fraction", "473.25M", true, 473250000},
      {"kilohertz", "474000k", true, 474000000},
      {"gigahertz, any case", "1.5gHZ", true, 1500000000},
      {"underscores between digits", "473_000_000", true, 473000000},
      {"the largest", "4294967295", true, 4294967295u},
      {"rounded to the hertz", "0.0015k", true, 2},
      {"a fraction of a hertz", "12.5", false, 0},
      {"zero", "0", false, 0},
      {"past 32 bits", "4294967296", false, 0},
      {"past 32 bits in G", "4.3G", false, 0},
      {"two points", "1.2.3M", false, 0},
      {"a point alone", ".M", false, 0},
      {"a unit alone", "MHz", false, 0},
      {"an unknown unit", "473MB", false, 0},
      {"a sign", "-473M", false, 0},
      {"a space", "473 MHz", false, 0},
      {"empty", "", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t hz = 0;
    ASSERT_EQ(lt::parse_frequency(c.text, &hz), c.ok);
    if (c.ok) {
      EXPECT_EQ(hz, c.hz);
    }
  }
}

TEST(ToolDeviceType, Table) {
  // The base follows the prefix as in C: "0x10" is 16 and "010" is 8, unlike the decimal leading
  // zeros in addresses. "any" and "4294967295" give the same number, so the result cannot tell
  // which was typed.
  const struct {
    const char *name;
    std::string text;
    bool ok;
    uint32_t type;
  } cases[] = {
      {"any", "any", true, 0xFFFFFFFFu},
      {"decimal", "1", true, 1},
      {"hexadecimal", "0x10", true, 16},
      {"octal", "010", true, 8},
      {"the largest", "4294967295", true, 0xFFFFFFFFu},
      {"past 32 bits", "4294967296", false, 0},
      {"negative", "-1", false, 0},
      {"trailing letters", "1x", false, 0},
      {"a word", "tuner", false, 0},
      {"empty", "", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t type = 0;
    ASSERT_EQ(lt::parse_device_type(c.text, &type), c.ok);
    if (c.ok) {
      EXPECT_EQ(type, c.type);
    }
  }
}

TEST(ToolSeconds, Table) {
  // Only the form is judged here. "-1" parses so that the range check can refuse it with its own
  // message, as ToolRanges shows. Spellings that strtod would take, such as "inf", "nan", "0x10"
  // and " 1", are refused, and so is "1e999", which overflows a double.
  const struct {
    const char *name;
    std::string text;
    bool ok;
    double seconds;
  } cases[] = {
      {"whole", "2", true, 2},
      {"a fraction", "0.5", true, 0.5},
      {"no leading digit", ".25", true, 0.25},
      {"no trailing digit", "3.", true, 3},
      {"an exponent", "1e3", true, 1000},
      {"a signed exponent", "2.5E-1", true, 0.25},
      {"negative, for the range to refuse", "-1", true, -1},
      {"a plus", "+2", true, 2},
      {"zero", "0", true, 0},
      {"a word", "x", false, 0},
      {"empty", "", false, 0},
      {"a point alone", ".", false, 0},
      {"an exponent without digits", "1e", false, 0},
      {"a unit", "2s", false, 0},
      {"hexadecimal", "0x10", false, 0},
      {"infinity", "inf", false, 0},
      {"not a number", "nan", false, 0},
      {"a leading space", " 1", false, 0},
      {"a trailing space", "1 ", false, 0},
      {"too large for a double", "1e999", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects -99, so a parser that accepts the text without storing a result is caught.
    double seconds = -99;
    ASSERT_EQ(lt::parse_seconds(c.text, &seconds), c.ok);
    if (c.ok) {
      // Exact equality works because each accepted value in the table has an exact binary form.
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

TEST(ToolClockText, Table) {
  // Rounding to whole seconds comes before the split: 59.6 becomes 60 and carries to "1:00", while
  // 3599.4 stays "59:59". 3723 = 3600 + 2 * 60 + 3 gives "1:02:03". Negative and NaN inputs read
  // as zero, and 1e300 is held at a million hours.
  const struct {
    double seconds;
    std::string text;
  } cases[] = {
      {0, "0:00"},  {59.4, "0:59"},         {59.6, "1:00"},
      {62, "1:02"}, {3599.4, "59:59"},      {3723, "1:02:03"},
      {-5, "0:00"}, {std::nan(""), "0:00"}, {1e300, "1000000:00:00"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lt::clock_text(c.seconds), c.text) << c.seconds;
}

// Range messages

std::string check(const CLI::Validator &v, std::string text) { return v(text); }

// Times in ISO 8601: one grammar, with what the caller insists on.
TEST(ToolIsoTime, Table) {
  // Under kQuery a missing zone means UTC and a day alone means its midnight: "2026-12-31" is
  // 1798675200, and 16 hours or 57600 s later is 1798732800. kInstant refuses both forms.
  const lt::IsoRules kQuery{};
  const lt::IsoRules kInstant{true, true};
  struct Case {
    const char *name, *text;
    lt::IsoRules rules;
    bool ok;
    // Many rows write the same instant in another way: 17:00 at +01:00 and 11:30 at -04:30 are
    // both 16:00 UTC. The leap second 23:59:60 counts as the next midnight, 1798675200 + 86400 =
    // 1798761600.
    int64_t unix_seconds;
  } cases[] = {
      {"utc", "2026-12-31T16:00:00Z", kInstant, true, 1798732800},
      {"offset with colon", "2026-12-31T17:00:00+01:00", kInstant, true,
       1798732800},
      {"offset without colon", "2026-12-31T11:30:00-0430", kInstant, true,
       1798732800},
      {"offset in hours", "2026-12-31T18:00+02", kInstant, true, 1798732800},
      {"no seconds", "2026-12-31T16:00Z", kInstant, true, 1798732800},
      {"fraction dropped", "2026-12-31T16:00:00.250Z", kInstant, true,
       1798732800},
      {"space and lower case", "2026-12-31 16:00:00z", kInstant, true,
       1798732800},
      {"leap second", "2026-12-31T23:59:60Z", kInstant, true, 1798761600},
      {"leap day", "2028-02-29T00:00:00Z", kInstant, true, 1835395200},
      {"no zone is utc for a query", "2026-12-31T16:00:00", kQuery, true,
       1798732800},
      {"a day alone for a query", "2026-12-31", kQuery, true, 1798675200},
      {"no zone names no instant", "2026-12-31T16:00:00", kInstant, false, 0},
      {"a day alone names no instant", "2026-12-31Z", kInstant, false, 0},
      {"not a leap year", "2026-02-29T00:00:00Z", kQuery, false, 0},
      {"day past the month", "2026-04-31", kQuery, false, 0},
      {"month 13", "2026-13-01T00:00:00Z", kQuery, false, 0},
      {"hour 24", "2026-12-31T24:00:00Z", kQuery, false, 0},
      {"empty fraction", "2026-12-31T16:00:00.Z", kQuery, false, 0},
      {"offset hour 24", "2026-12-31T16:00:00+24:00", kQuery, false, 0},
      {"text after the zone", "2026-12-31T16:00:00Zx", kQuery, false, 0},
      {"before 1970", "1969-12-31T23:59:59Z", kQuery, false, 0},
      {"words", "tomorrow", kQuery, false, 0},
      {"empty", "", kQuery, false, 0},
  };
  for (const Case &c : cases) {
    int64_t t = 0;
    EXPECT_EQ(lt::parse_iso8601(c.text, c.rules, &t), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(t, c.unix_seconds) << c.name;
    }
  }
  EXPECT_EQ(lt::iso8601_utc(1798675200), "2026-12-31T00:00:00Z");
  EXPECT_EQ(lt::utc_text(1798732800, "%Y%m%d%H%M%S +0000"),
            "20261231160000 +0000");
}

TEST(ToolRanges, MessagesGiveTheBoundsInPlainNumbers) {
  // An empty message is how a CLI11 validator accepts a value.
  EXPECT_EQ(check(lt::positive_seconds(), "2.5"), "");
  EXPECT_EQ(check(lt::positive_seconds(), "0"),
            "Value 0 not in range: more than 0");
  EXPECT_EQ(check(lt::positive_seconds(), "-1"),
            "Value -1 not in range: more than 0");
  EXPECT_EQ(check(lt::positive_seconds(), "x"),
            "\"x\" is not a number of seconds");
  EXPECT_EQ(check(lt::seconds_between(0.5, 60), "60"), "");
  EXPECT_EQ(check(lt::seconds_between(0.5, 60), "0.4"),
            "Value 0.4 not in range 0.5 to 60");
  // The message quotes the text as typed, 1e9, not the number written out.
  EXPECT_EQ(check(lt::seconds_between(0.5, 60), "1e9"),
            "Value 1e9 not in range 0.5 to 60");
  EXPECT_EQ(lt::seconds_between(0.5, 60).get_description(),
            "FLOAT in [0.5 - 60]");

  // Fractions come without padding zeros, 0.5 and not 0.500000. Whole numbers such as 65535 stay
  // in full, while the extremes 1e15 and 1e-20 take an exponent.
  const struct {
    double v;
    std::string text;
  } numbers[] = {{0, "0"},         {60, "60"},       {0.5, "0.5"},
                 {0.001, "0.001"}, {65535, "65535"}, {-2.25, "-2.25"},
                 {1e15, "1e+15"},  {1e-20, "1e-20"}};
  for (const auto &n : numbers) EXPECT_EQ(lt::plain_number(n.v), n.text);
}

// The whole message as the tool prints it: the option's name, then the
// range; not the 309 digits of the largest double.
TEST(ToolRanges, SaveSecondsZeroThroughTheCommand) {
  CLI::App app{"", "lumatuner"};
  std::unique_ptr<lt::Command> save = lt::save_command();
  save->add_options(app.add_subcommand(save->name(), save->summary()));
  try {
    app.parse("save 1.2.3.4 f --seconds 0", false);
    // Reached only when parse() returns. Any exception but ValidationError passes the catch below
    // and fails the test through GoogleTest.
    ADD_FAILURE() << "parsed";
  } catch (const CLI::ValidationError &e) {
    EXPECT_STREQ(e.what(), "--seconds: Value 0 not in range: more than 0");
  }
}

// Wrapping

struct WrapCase {
  const char *name;
  std::string text;
  // In columns. A word wider than this is not cut, so a line can exceed it.
  size_t width;
  std::vector<std::string> lines;
};

TEST(ToolWrap, Table) {
  // In "one two three four" at 9, "one two" takes 7 columns and " three" would make 13, so it
  // breaks; "three four" is 10 and breaks again. A comma also allows a break and stays at the end
  // of its line: "plans us-bcast," is 15 of 16 columns. The accented text is 8 bytes but 6
  // columns, so counting bytes would split it.
  const std::vector<WrapCase> cases = {
      {"fits", "a few words", 11, {"a few words"}},
      {"breaks at the last space that fits",
       "one two three four",
       9,
       {"one two", "three", "four"}},
      {"a word longer than the width stands whole",
       "see /tuner0/plotsample now",
       8,
       {"see", "/tuner0/plotsample", "now"}},
      {"a long list breaks after its commas",
       "plans us-bcast,us-cable,us-hrc here",
       16,
       {"plans us-bcast,", "us-cable,us-hrc", "here"}},
      {"its own line breaks stay",
       "first line\n\nsecond",
       40,
       {"first line", "", "second"}},
      {"runs of spaces become one", "a   b  ", 10, {"a b"}},
      {"columns, not bytes",
       "\xC3\xA9t\xC3\xA9 ok",
       6,
       {"\xC3\xA9t\xC3\xA9 ok"}},
      {"empty", "", 10, {""}},
  };
  for (const WrapCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lt::wrap_words(c.text, c.width), c.lines);
  }
}

TEST(ToolWrap, HelpEntryLayout) {
  // The numbers are the column where descriptions start and the full width. "  --json" is 8
  // characters and gets 22 spaces to reach column 30.
  EXPECT_EQ(lt::help_entry("--json", "Print JSON", 30, 80),
            "  --json                      Print JSON\n");
  EXPECT_EQ(lt::help_entry("--json", "", 30, 80), "  --json\n");
  // A long left column puts the description below it.
  EXPECT_EQ(
      lt::help_entry("--program INT:INT in [0 - 65535]", "Only this", 30, 80),
      "  --program INT:INT in [0 - 65535]\n" + std::string(30, ' ') +
          "Only this\n");
  // Continuation lines start at the column.
  EXPECT_EQ(lt::help_entry("x", "aaaa bbbb cccc dddd eeee", 10, 30),
            "  x       aaaa bbbb cccc dddd\n          eeee\n");
  // Too narrow for 20 columns beside the names: below them.
  EXPECT_EQ(lt::help_entry("x", "aaaa bbbb cccc", 10, 29),
            "  x\n      aaaa bbbb cccc\n");
  // Width 14 leaves 4 columns beside the names, so the text goes below, indented by 6. That leaves
  // 8, and "aaaa bbbb" needs 9, so each word has its own line.
  EXPECT_EQ(lt::help_entry("x", "aaaa bbbb cccc", 10, 14),
            "  x\n      aaaa\n      bbbb\n      cccc\n");
}

// The help of every command, with CLI11's formatter and with ours.
std::string help_of(lt::CommandFactory make,
                    std::shared_ptr<CLI::FormatterBase> format) {
  CLI::App app{"lumatuner: the tool", "lumatuner"};
  // A CLI11 subcommand takes over its parent's formatter and footer when it is created, so both
  // are set before add_subcommand; set later, they would not reach the command's own help.
  app.formatter(format);
  app.footer(
      "DEVICE is \"1234ABCD\" or \"1234ABCD-1\" (identifier, tuner), an "
      "address \"a.b.c.d\" or \"a.b.c.d-1\", or a host name; the tuner "
      "defaults to 0.\n\nExit codes: 0 done; 1 the box refused.");
  std::unique_ptr<lt::Command> command = make();
  CLI::App *sub = app.add_subcommand(command->name(), command->summary());
  command->add_options(sub);
  return app.help() + sub->help();
}

// Wrapping may move spaces and line breaks and nothing else, so two layouts of one help text are
// equal once both are removed.
std::string without_white_space(const std::string &s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n') out += c;
  return out;
}

// A line of spaces alone becomes empty. The result ends in one newline more than the input, so
// both sides of a comparison must pass through here.
std::string without_trailing_spaces(const std::string &s) {
  std::string out;
  for (const std::string &line : pieces(s, '\n')) {
    size_t end = line.find_last_not_of(' ');
    out += (end == std::string::npos ? "" : line.substr(0, end + 1)) + "\n";
  }
  return out;
}

TEST(ToolHelp, EveryCommandWrapsWithoutLosingAWord) {
  // Listed by hand: a new command is covered only once its factory is added here.
  const lt::CommandFactory commands[] = {
      lt::discover_command, lt::get_command,     lt::set_command,
      lt::status_command,   lt::scan_command,    lt::save_command,
      lt::plot_command,     lt::upgrade_command, lt::channels_command,
      lt::dhcp_command,     lt::demo_command,    lt::serve_command};
  for (lt::CommandFactory make : commands) {
    std::string plain = help_of(make, std::make_shared<CLI::Formatter>());
    // Wide enough for every line: CLI11's layout exactly.
    EXPECT_EQ(without_trailing_spaces(
                  help_of(make, std::make_shared<lt::WrappingFormatter>(400))),
              without_trailing_spaces(plain));
    for (size_t width : {40u, 60u, 80u, 100u}) {
      std::string help =
          help_of(make, std::make_shared<lt::WrappingFormatter>(width));
      SCOPED_TRACE(help);
      EXPECT_EQ(without_white_space(help), without_white_space(plain))
          << "width " << width;
      for (const std::string &line : pieces(help, '\n')) {
        // Only a usage line, or a word that fits no line, may be wider.
        if (line.size() <= width || line.rfind("Usage:", 0) == 0) continue;
        // The indent goes first; a space in what is left means the line held two words and could
        // have been broken.
        std::string word = line.substr(line.find_first_not_of(' '));
        EXPECT_EQ(word.find(' '), std::string::npos)
            << "width " << width << ": " << line;
      }
    }
  }
}

}  // namespace
