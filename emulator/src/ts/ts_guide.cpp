/*
 * Builds the programme guide tables of an emulated transport stream, in ATSC or DVB form, and cuts
 * them into 188-byte TS packets. The constructor fills a list of tables, each with a PID, a
 * period, a first due time and a builder; due() then runs the builders whose time has come and
 * hands their sections to pack(). Builders take the events of a time span from schedule_events(),
 * write each field big-endian with the small byte helpers and close sections with a length and
 * CRC. Event tables are cached by three-hour window or by day, so the MGT can rebuild them just to
 * measure them. Stream time decides when a table is sent, while UTC decides what it says.
 */
#include "ts/ts_guide.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ts/ts_psi.h"

namespace lumabox {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kPsipBasePid = 0x1FFB;
// EIT-k and ETT-k use this PID plus k, so the 56 tables fill 0x1D00 to 0x1D37 and 0x1E00 to
// 0x1E37. The channel ETT at 0x1E80 lies beyond them. The MGT announces these PIDs, so they may be
// moved as long as the ranges stay apart.
constexpr uint16_t kEitPid0 = 0x1D00;
constexpr uint16_t kEttPid0 = 0x1E00;
constexpr uint16_t kChannelEttPid = 0x1E80;
constexpr uint16_t kDvbEitPid = 0x0012;
constexpr uint16_t kTdtPid = 0x0014;
constexpr int kAtscEits = 56;  // EIT-0..55: seven days
// EIT-0 is what a viewer looks at now, EIT-1..3 the rest of the evening;
// the days after change seldom and would only cost table bandwidth if sent
// as often.
constexpr int kAtscNearEits = 4;
constexpr uint64_t kAtscFarPeriodMs = 10000;
// The span of one ATSC EIT and of one DVB schedule segment, in seconds. Windows are counted from
// the Unix epoch, so they begin at 00:00, 03:00 and so on in UTC.
constexpr int64_t kWindow = 3 * 3600;
constexpr int64_t kDay = 86400;
// A schedule table holds four days (32 segments of 3 h): 0x50 today and
// the next three days, 0x51 the four after them.
constexpr int kTableDays = 4;
constexpr int kScheduleTables = 2;
constexpr uint64_t kDvbFarPeriodMs = 10000;
constexpr int64_t kGpsEpoch = 315964800;
// Event sections are cut at about this much, well under the 4096 allowed.
constexpr size_t kSectionBudget = 1400;

// Bits above the sixteenth are dropped, so callers can pass flags joined to a value in a wider
// type.
void put16(Bytes &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put24(Bytes &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  put16(b, v & 0xFFFF);
}
void put32(Bytes &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
void append(Bytes &b, const Bytes &more) {
  b.insert(b.end(), more.begin(), more.end());
}

// A long-form section's header; finish() fills in its length and CRC.
Bytes head(uint8_t table_id, uint16_t extension, uint8_t version,
           uint8_t number, uint8_t last) {
  // The low four bits of the second byte and the whole third byte are left at zero for finish() to
  // fill with the length.
  Bytes s = {table_id, 0xF0, 0x00};
  put16(s, extension);
  // The two top bits are reserved ones and the lowest marks the section as current. Version 3
  // gives 0xC1 | 6 = 0xC7.
  s.push_back(static_cast<uint8_t>(0xC1 | (version & 0x1F) << 1));
  s.push_back(number);
  s.push_back(last);
  return s;
}

Bytes finish(Bytes s) {
  // The length counts what follows the three leading bytes, including the CRC still to come: 100
  // bytes so far give 100 + 4 - 3 = 101. It has to be written before the CRC is taken, since the
  // CRC covers it.
  size_t length = s.size() + 4 - 3;
  s[1] = static_cast<uint8_t>((s[1] & 0xF0) | (length >> 8 & 0x0F));
  s[2] = static_cast<uint8_t>(length);
  uint32_t crc = crc32_mpeg(s.data(), s.size());
  put32(s, crc);
  return s;
}

// The length is a single byte, so data may hold at most 255 bytes.
Bytes descriptor(uint8_t tag, const Bytes &data) {
  Bytes d = {tag, static_cast<uint8_t>(data.size())};
  append(d, data);
  return d;
}

// UTF-8 to code points (a bad byte stands for itself).
std::vector<uint32_t> code_points(const std::string &s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    // A sequence cut short by the end of the string is taken as one byte, so the loop below does
    // not read past the end.
    if (i + n > s.size()) n = 1;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; k++) cp = cp << 6 | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// An ATSC multiple-string structure of one English string: Latin-1 mode
// where the text allows, else UTF-16; segments of at most 255 bytes.
Bytes mss(const std::string &text) {
  std::vector<uint32_t> cps = code_points(text);
  bool latin1 =
      std::all_of(cps.begin(), cps.end(), [](uint32_t c) { return c < 0x100; });
  Bytes data;
  for (uint32_t c : cps) {
    if (latin1) {
      data.push_back(static_cast<uint8_t>(c));
    } else {
      // Characters beyond the 16-bit range become the replacement character, so every character
      // takes exactly two bytes here.
      put16(data, c < 0x10000 ? c : 0xFFFD);
    }
  }
  // UTF-16 segments stop at 254 bytes, an even number, so that no character is split between two
  // segments. A Latin-1 text of 300 characters makes two segments of 255 and 45 bytes; an empty
  // text makes none.
  size_t max = latin1 ? 255 : 254;
  Bytes out = {1, 'e', 'n', 'g'};
  size_t segments = (data.size() + max - 1) / max;
  out.push_back(static_cast<uint8_t>(segments));
  for (size_t at = 0; at < data.size(); at += max) {
    size_t n = std::min(max, data.size() - at);
    out.push_back(0x00);
    out.push_back(latin1 ? 0x00 : 0x3F);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), data.begin() + static_cast<long>(at),
               data.begin() + static_cast<long>(at + n));
  }
  return out;
}

// DVB text: the default table for ASCII, ISO 8859-1 (0x10 0x00 0x01) for
// Latin-1, ISO 8859-15 (0x0B) where the euro or the other letters it adds
// are needed, else UTF-8 (0x15). Each piece of at most max bytes carries
// its own selector, so that texts split over descriptors read alike.
std::vector<Bytes> dvb_text(const std::string &text, size_t max = 250) {
  std::vector<uint32_t> cps = code_points(text);
  static const std::pair<uint32_t, uint8_t> k15[] = {
      {0x20AC, 0xA4}, {0x0160, 0xA6}, {0x0161, 0xA8}, {0x017D, 0xB4},
      {0x017E, 0xB8}, {0x0152, 0xBC}, {0x0153, 0xBD}, {0x0178, 0xBE}};
  // The ISO 8859-15 byte of a code point, or -1 where there is none. The eight positions which
  // that set reassigns are looked up first, and their Latin-1 meanings are refused: the euro sign
  // gives 0xA4, while U+00A4 itself gives -1.
  auto in15 = [&](uint32_t c) -> int {
    for (auto [cp, byte] : k15)
      if (cp == c) return byte;
    if (c < 0x100 && c != 0xA4 && c != 0xA6 && c != 0xA8 && c != 0xB4 &&
        c != 0xB8 && (c < 0xBC || c > 0xBE))
      return static_cast<int>(c);
    return -1;
  };
  bool ascii = true, latin1 = true, latin9 = true;
  for (uint32_t c : cps) {
    ascii = ascii && c < 0x80;
    latin1 = latin1 && c < 0x100;
    latin9 = latin9 && in15(c) >= 0;
  }
  Bytes selector;
  // Splitting by whole characters keeps a multi-byte UTF-8 character from being torn between two
  // pieces.
  std::vector<Bytes> units;  // the bytes of each character
  for (uint32_t c : cps) {
    Bytes u;
    if (ascii || latin1) {
      u.push_back(static_cast<uint8_t>(c));
    } else if (latin9) {
      u.push_back(static_cast<uint8_t>(in15(c)));
    } else {
      if (c < 0x80) {
        u.push_back(static_cast<uint8_t>(c));
      } else if (c < 0x800) {
        u.push_back(static_cast<uint8_t>(0xC0 | c >> 6));
        u.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
      } else {
        u.push_back(static_cast<uint8_t>(0xE0 | c >> 12));
        u.push_back(static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F)));
        u.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
      }
    }
    units.push_back(u);
  }
  if (!ascii) {
    if (latin1)
      selector = {0x10, 0x00, 0x01};
    else if (latin9)
      selector = {0x0B};
    else
      selector = {0x15};
  }
  std::vector<Bytes> pieces;
  Bytes piece = selector;
  for (const Bytes &u : units) {
    // The selector counts towards max, and each new piece starts with it again. With max 180 and
    // the three-byte Latin-1 selector, a piece carries up to 177 characters.
    if (piece.size() + u.size() > max) {
      pieces.push_back(piece);
      piece = selector;
    }
    append(piece, u);
  }
  // Pushed even when the text is empty, so the result has at least one piece and dvb_string() can
  // take the front.
  pieces.push_back(piece);
  return pieces;
}

// Keeps the first piece alone; text beyond max bytes is dropped.
Bytes dvb_string(const std::string &text, size_t max = 250) {
  return dvb_text(text, max).front();
}

struct Genre {
  const char *word;
  uint8_t atsc;  // genre descriptor attribute
  uint8_t dvb;   // content nibbles
};
const Genre kGenres[] = {
    {"news", 0x23, 0x20},      {"weather", 0x7E, 0x21},
    {"sports", 0x25, 0x40},    {"movie", 0x22, 0x10},
    {"drama", 0x3C, 0x10},     {"comedy", 0x34, 0x14},
    {"children", 0x88, 0x50},  {"cartoon", 0x87, 0x55},
    {"music", 0x60, 0x60},     {"documentary", 0x3B, 0x23},
    {"nature", 0x63, 0x91},    {"talk", 0x78, 0x33},
    {"game", 0x48, 0x31},      {"cooking", 0x44, 0xA5},
    {"travel", 0x7B, 0xA1},    {"shopping", 0x74, 0xA6},
    {"education", 0x20, 0x90}, {"religion", 0x24, 0x73},
};
// The match is exact and case-sensitive. An unknown word gives null, and callers then leave the
// genre descriptor out.
const Genre *genre_of(const std::string &word) {
  for (const Genre &g : kGenres)
    if (word == g.word) return &g;
  return nullptr;
}

// Region 1's content advisory for a TV rating word: dimension 0 for the
// general ratings, 5 for the children's.
Bytes advisory(const std::string &rating) {
  static const std::pair<const char *, std::pair<uint8_t, uint8_t>> kTv[] = {
      {"TV-G", {0, 2}},  {"TV-PG", {0, 3}}, {"TV-14", {0, 4}},
      {"TV-MA", {0, 5}}, {"TV-Y", {5, 1}},  {"TV-Y7", {5, 2}}};
  for (const auto &[word, value] : kTv) {
    if (rating != word) continue;
    Bytes text = mss(rating);
    Bytes d = {0xC1,
               0x01,
               0x01,
               value.first,
               static_cast<uint8_t>(0xF0 | value.second),
               static_cast<uint8_t>(text.size())};
    append(d, text);
    return descriptor(0x87, d);
  }
  // Other ratings, such as the plain ages that dvb_event() reads, give no bytes, so appending the
  // result adds nothing.
  return {};
}

// GPS time has no leap seconds, so it runs ahead of UTC by kGpsUtcOffset. The STT sends that
// offset next to the time, and receivers subtract it again; event start times need the same shift
// to agree with the STT.
uint32_t gps_of(int64_t utc) {
  return static_cast<uint32_t>(utc - kGpsEpoch + kGpsUtcOffset);
}

Bytes dvb_time(int64_t utc) {
  int64_t days = utc / kDay, s = utc % kDay;
  auto bcd = [](int64_t v) {
    return static_cast<uint8_t>(v / 10 << 4 | v % 10);
  };
  Bytes out;
  // 40587 is the Modified Julian Date of the Unix epoch, so adding the days since then gives the
  // date field. The time follows as BCD: 45296 seconds into the day become 0x12 0x34 0x56, which
  // is 12:34:56.
  put16(out, static_cast<uint32_t>(days + 40587));
  out.push_back(bcd(s / 3600));
  out.push_back(bcd(s / 60 % 60));
  out.push_back(bcd(s % 60));
  return out;
}

// Hours, minutes and seconds in BCD: 5400 seconds give 0x01 0x30 0x00. Hours wrap at 100, the most
// two digits can hold.
Bytes dvb_duration(uint32_t d) {
  auto bcd = [](uint32_t v) {
    return static_cast<uint8_t>(v / 10 << 4 | v % 10);
  };
  return {bcd(d / 3600 % 100), bcd(d / 60 % 60), bcd(d % 60)};
}

// Reads "major.minor" and returns the major number, or 0 with minor untouched when the text has
// another form, as in "5" alone. Both parts stay below 1000 and so fit the 10-bit fields of the
// VCT.
uint16_t parse_major(const std::string &vchannel, uint16_t *minor) {
  unsigned a = 0, b = 0;
  if (std::sscanf(vchannel.c_str(), "%u.%u", &a, &b) == 2 && a > 0 &&
      a < 1000 && b < 1000) {
    *minor = static_cast<uint16_t>(b);
    return static_cast<uint16_t>(a);
  }
  return 0;
}

}  // namespace

TsGuideKind guide_kind_for(const std::string &modulation) {
  if (modulation.empty()) return TsGuideKind::kNone;
  // Tested before "qam", because a name that begins with t may contain "qam" as well and must
  // still count as DVB.
  if (modulation[0] == 't') return TsGuideKind::kDvb;
  if (modulation.find("qam") != std::string::npos)
    return TsGuideKind::kAtscCable;
  if (modulation.find("8vsb") != std::string::npos)
    return TsGuideKind::kAtscTerrestrial;
  return TsGuideKind::kNone;
}

// Repeats a daily schedule over the days that touch [from, to) and returns the shows that overlap
// this span, including those which began before it. Events come in day order and, within a day, in
// the order of the schedule. Each one points into schedule, which must outlive it.
std::vector<TsEvent> schedule_events(const std::vector<RfShow> &schedule,
                                     int64_t from, int64_t to) {
  std::vector<TsEvent> out;
  if (schedule.empty() || to <= from) return out;
  // Starts one day early to catch shows that run past midnight. With from at 00:00, a show that
  // began at 23:30 the day before and lasts 3600 seconds is still on until 00:30.
  int64_t first_day = from / kDay - 1;
  for (int64_t day = first_day; day * kDay < to; day++)
    for (size_t i = 0; i < schedule.size(); i++) {
      const RfShow &s = schedule[i];
      int64_t start = day * kDay + s.start;
      if (start + s.duration <= from || start >= to || s.duration == 0)
        continue;
      TsEvent e;
      // Each day takes 48 ids and the numbering repeats after 300 days. The highest is 299 * 48 +
      // 47 = 14399, which fits the 14 bits that ATSC allows, so the masks in the ATSC tables lose
      // nothing.
      e.id = static_cast<uint16_t>((day % 300) * 48 + i % 48);
      e.start = start;
      e.duration = s.duration;
      e.show = &s;
      out.push_back(e);
    }
  return out;
}

// Reads the system clock once and then advances by the given clock alone, so guide time keeps step
// with the clock that drives the stream. Later changes to the system clock have no effect.
std::function<int64_t()> utc_ms_from(Clock clock) {
  using namespace std::chrono;
  int64_t wall =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch())
          .count();
  uint64_t at = clock();
  return [clock = std::move(clock), wall, at] {
    return wall + static_cast<int64_t>(clock() - at);
  };
}

// The builders added here capture this, and for DVB also pointers into config_.programs. The guide
// must therefore stay in place, and its program list must not be resized, while the tables are in
// use.
TsGuide::TsGuide(TsGuideConfig config) : config_(std::move(config)) {
  if (config_.kind == TsGuideKind::kDvb)
    add_dvb();
  else if (config_.kind != TsGuideKind::kNone)
    add_atsc();
}

// Registers a table that is first due at offset_ms of stream time and then every period_ms. The
// period must not be zero, or the catch-up loop in due() would not end.
void TsGuide::add(uint16_t pid, uint64_t period_ms, uint64_t offset_ms,
                  std::function<Sections(int64_t)> build) {
  Table t;
  t.pid = pid;
  t.period_ms = period_ms;
  t.offset_ms = offset_ms;
  t.next_ms = offset_ms;
  t.build = std::move(build);
  tables_.push_back(std::move(t));
}

void TsGuide::add_atsc() {
  // The base PID: MGT, VCT and STT, packed together when due together.
  add(kPsipBasePid, 150, 0, [this](int64_t utc) { return mgt(utc); });
  add(kPsipBasePid, 400, 0, [this](int64_t) { return vct(); });
  add(kPsipBasePid, 1000, 0, [](int64_t utc) {
    Bytes s = head(0xCD, 0, 0, 0, 0);
    s.push_back(0);  // protocol version
    put32(s, gps_of(utc));
    s.push_back(kGpsUtcOffset);
    put16(s, 0x6000);  // not in daylight saving
    return Sections{finish(s)};
  });
  for (int k = 0; k < kAtscEits; k++) {
    bool near = k < kAtscNearEits;
    // The 52 far tables start about 192 ms apart: EIT-4 at 0 ms, EIT-5 at 10000 / 52 = 192 ms and
    // EIT-55 at 9807 ms.
    uint64_t eit_period = k == 0 ? 500 : near ? 3000 : kAtscFarPeriodMs;
    uint64_t ett_period = k == 0 ? 1000 : near ? 3000 : kAtscFarPeriodMs;
    // The far tables are spread over their period rather than sent in one
    // burst.
    uint64_t offset = near ? 20u * k
                           : (k - kAtscNearEits) * kAtscFarPeriodMs /
                                 (kAtscEits - kAtscNearEits);
    add(static_cast<uint16_t>(kEitPid0 + k), eit_period, offset,
        [this, k](int64_t utc) { return atsc_eit(k, utc); });
    add(static_cast<uint16_t>(kEttPid0 + k), ett_period, 50 + offset,
        [this, k](int64_t utc) { return atsc_ett(k, utc); });
  }
  add(kChannelEttPid, 3000, 70, [this](int64_t) { return channel_ett(); });
}

void TsGuide::add_dvb() {
  for (size_t i = 0; i < config_.programs.size(); i++) {
    const TsGuideProgram *p = &config_.programs[i];
    // The programs share one PID and their first sends are 10 ms apart. The second schedule table
    // starts 2.5 seconds after the first.
    add(kDvbEitPid, 1000, 10 * i,
        [this, p](int64_t utc) { return dvb_present_following(*p, utc); });
    add(kDvbEitPid, 5000, 100 + 10 * i,
        [this, p](int64_t utc) { return dvb_schedule(*p, 0, utc); });
    add(kDvbEitPid, kDvbFarPeriodMs, 2600 + 10 * i,
        [this, p](int64_t utc) { return dvb_schedule(*p, 1, utc); });
  }
  add(kTdtPid, 5000, 0, [](int64_t utc) {
    // The TDT is a short section without a CRC; its length of 5 is just the date and time.
    Bytes s = {0x70, 0x70, 0x05};
    append(s, dvb_time(utc));
    return Sections{s};
  });
  add(kTdtPid, 5000, 2500, [this](int64_t utc) {
    // The TOT: the time and the country's offset (none, in winter).
    Bytes s = {0x73, 0x70, 0x00};
    append(s, dvb_time(utc));
    Bytes lto(config_.country.begin(), config_.country.end());
    // The country code field is exactly three bytes, so a shorter one is padded with spaces and a
    // longer one is cut.
    lto.resize(3, ' ');
    lto.push_back(0x02);  // region 0, polarity +
    put16(lto, 0x0000);
    // The next change of offset is put at midnight 300 days ahead and moves on with the date, so a
    // receiver does not reach it. The offset after it would be one hour, 01:00 in BCD.
    append(lto, dvb_time(utc - utc % kDay + 300 * kDay));
    put16(lto, 0x0100);
    Bytes d = descriptor(0x58, lto);
    put16(s, static_cast<uint32_t>(0xF000 | d.size()));
    append(s, d);
    size_t length = s.size() + 4 - 3;
    s[1] = static_cast<uint8_t>(0x70 | (length >> 8 & 0x0F));
    s[2] = static_cast<uint8_t>(length);
    put32(s, crc32_mpeg(s.data(), s.size()));
    return Sections{s};
  });
}

// Lists the type, PID, version and total size of the other ATSC tables. The sizes come from
// building each table, which is cheap between window changes because atsc_eit() and atsc_ett()
// answer from the cache.
TsGuide::Sections TsGuide::mgt(int64_t utc) {
  // Moves on every three hours, when EIT-0 passes to the next window and the entries change with
  // it.
  uint8_t version = static_cast<uint8_t>((utc / kWindow) & 0x1F);
  Bytes s = head(0xC7, 0, version, 0, 0);
  s.push_back(0);
  std::vector<std::pair<uint16_t, uint16_t>> types;  // type, pid
  bool cable = config_.kind == TsGuideKind::kAtscCable;
  types.push_back({cable ? 0x0002 : 0x0000, kPsipBasePid});
  types.push_back({0x0004, kChannelEttPid});
  for (int k = 0; k < kAtscEits; k++) {
    types.push_back({static_cast<uint16_t>(0x0100 + k),
                     static_cast<uint16_t>(kEitPid0 + k)});
    types.push_back({static_cast<uint16_t>(0x0200 + k),
                     static_cast<uint16_t>(kEttPid0 + k)});
  }
  // There are 2 + 2 * 56 = 114 entries of 11 bytes each, 1254 bytes in all, so one section can
  // hold them.
  put16(s, static_cast<uint32_t>(types.size()));
  for (auto [type, pid] : types) {
    Sections built;
    uint8_t v = version;
    if (type < 0x0100) {
      built = type == 0x0004 ? channel_ett() : vct();
      // Must equal the version that vct() and channel_ett() write in their own headers; change
      // them together.
      v = 1;
    } else if (type < 0x0200) {
      built = atsc_eit(type - 0x0100, utc);
      // The same number that atsc_eit() puts into its sections, the absolute window modulo 32. If
      // the two differed, a receiver would wait for a version that is not sent.
      v = static_cast<uint8_t>((utc / kWindow + (type - 0x0100)) & 0x1F);
    } else {
      built = atsc_ett(type - 0x0200, utc);
      v = static_cast<uint8_t>((utc / kWindow + (type - 0x0200)) & 0x1F);
    }
    uint32_t bytes = 0;
    for (const Bytes &b : built) bytes += static_cast<uint32_t>(b.size());
    put16(s, type);
    put16(s, 0xE000u | pid);
    s.push_back(static_cast<uint8_t>(0xE0 | v));
    put32(s, bytes);
    put16(s, 0xF000);
  }
  put16(s, 0xF000);
  return {finish(s)};
}

TsGuide::Sections TsGuide::vct() {
  bool cable = config_.kind == TsGuideKind::kAtscCable;
  Bytes s = head(cable ? 0xC9 : 0xC8, config_.transport_stream_id, 1, 0, 0);
  s.push_back(0);
  s.push_back(static_cast<uint8_t>(config_.programs.size()));
  for (const TsGuideProgram &p : config_.programs) {
    std::vector<uint32_t> name = code_points(p.name);
    // The short name is a fixed field of seven UTF-16 units: longer names are cut and shorter ones
    // are filled with zeros.
    name.resize(7, 0);
    for (uint32_t c : name) put16(s, c < 0x10000 ? c : '?');
    uint16_t minor = 0;
    uint16_t major = parse_major(p.vchannel, &minor);
    if (major == 0) {
      // A cable channel without a number of its own: the transport
      // stream's and the program's.
      major = static_cast<uint16_t>(config_.transport_stream_id % 1000);
      minor = p.number % 1000;
    }
    // Four reserved ones, then ten bits each of major and minor: channel 5.1 gives 0xF00000 |
    // 0x1400 | 1 = 0xF01401.
    put24(s, 0xF00000u | static_cast<uint32_t>(major) << 10 | minor);
    s.push_back(config_.modulation_mode);
    put32(s, 0);
    put16(s, config_.transport_stream_id);
    put16(s, p.number);
    s.push_back(0x40 | 0x0D);  // ETM in the channel ETT, not hidden
    s.push_back(0xC2);         // digital television
    // The program number doubles as the source id. The EIT header and the ETM ids of both kinds of
    // ETT use it too, and that is how a receiver ties them to this channel.
    put16(s, p.number);        // source id
    Bytes loc;
    put16(loc, 0xE000u | p.pcr_pid);
    std::vector<std::pair<uint8_t, uint16_t>> elements;
    // A PID of zero means that the program lacks this stream, and the stream is then left out of
    // the list.
    if (p.video_pid) elements.push_back({0x02, p.video_pid});
    if (p.audio_pid) elements.push_back({0x03, p.audio_pid});
    loc.push_back(static_cast<uint8_t>(elements.size()));
    for (auto [type, pid] : elements) {
      loc.push_back(type);
      put16(loc, 0xE000u | pid);
      const char *lang = type == 0x02 ? "\0\0\0" : "eng";
      loc.insert(loc.end(), lang, lang + 3);
    }
    Bytes d = descriptor(0xA1, loc);
    put16(s, static_cast<uint32_t>(0xFC00 | d.size()));
    append(s, d);
  }
  put16(s, 0xFC00);
  return {finish(s)};
}

TsGuide::Sections TsGuide::channel_ett() {
  Sections out;
  for (const TsGuideProgram &p : config_.programs) {
    Bytes s = head(0xCC, p.number, 1, 0, 0);
    s.push_back(0);
    // The low 16 bits are zero for a text about the channel itself; event texts carry the event id
    // and a 2 there.
    put32(s, static_cast<uint32_t>(p.number) << 16);
    append(s, mss(p.name + (p.vchannel.empty() ? "" : " on " + p.vchannel)));
    out.push_back(finish(s));
  }
  return out;
}

// Builds the sections of every program for the k-th window from now. A show that spans a window
// boundary appears in both windows with the same id.
TsGuide::Sections TsGuide::atsc_eit(int k, int64_t utc) {
  int64_t window = utc / kWindow + k;
  std::string key = "eit" + std::to_string(k);
  auto hit = cache_.find(key);
  // One entry is kept per k and replaced when its window passes, so the cache does not grow with
  // time.
  if (hit != cache_.end() && hit->second.first == window)
    return hit->second.second;
  uint8_t version = static_cast<uint8_t>(window & 0x1F);
  Sections out;
  for (const TsGuideProgram &p : config_.programs) {
    std::vector<TsEvent> events =
        schedule_events(p.schedule, window * kWindow, (window + 1) * kWindow);
    // Events per section within the budget; at least one section.
    std::vector<Bytes> bodies(1);
    std::vector<uint8_t> counts(1, 0);
    for (const TsEvent &e : events) {
      Bytes ev;
      put16(ev, 0xC000u | (e.id & 0x3FFF));
      put32(ev, gps_of(e.start));
      bool text = !e.show->description.empty();
      // The text flag tells receivers that an ETT with this event's description exists. It must
      // follow the same test as atsc_ett(), which skips events with an empty description.
      put24(ev, 0xC00000u | (text ? 1u : 0u) << 20 | e.duration);
      Bytes title = mss(e.show->title);
      ev.push_back(static_cast<uint8_t>(title.size()));
      append(ev, title);
      Bytes desc;
      if (const Genre *g = genre_of(e.show->genre))
        append(desc, descriptor(0xAB, {0xE1, g->atsc}));
      append(desc, advisory(e.show->rating));
      put16(ev, static_cast<uint32_t>(0xF000 | desc.size()));
      append(ev, desc);
      // The count test lets an event that exceeds the budget by itself go into an empty section
      // instead of leaving that section without events.
      if (bodies.back().size() + ev.size() > kSectionBudget && counts.back()) {
        bodies.emplace_back();
        counts.push_back(0);
      }
      append(bodies.back(), ev);
      counts.back()++;
    }
    // A program without shows in this window still sends one section with zero events, which tells
    // receivers that nothing is scheduled.
    for (size_t n = 0; n < bodies.size(); n++) {
      Bytes s = head(0xCB, p.number, version, static_cast<uint8_t>(n),
                     static_cast<uint8_t>(bodies.size() - 1));
      s.push_back(0);
      s.push_back(counts[n]);
      append(s, bodies[n]);
      out.push_back(finish(s));
    }
  }
  cache_[key] = {window, out};
  return out;
}

TsGuide::Sections TsGuide::atsc_ett(int k, int64_t utc) {
  int64_t window = utc / kWindow + k;
  std::string key = "ett" + std::to_string(k);
  auto hit = cache_.find(key);
  if (hit != cache_.end() && hit->second.first == window)
    return hit->second.second;
  uint8_t version = static_cast<uint8_t>(window & 0x1F);
  Sections out;
  uint16_t extension = 0;
  for (const TsGuideProgram &p : config_.programs)
    for (const TsEvent &e : schedule_events(p.schedule, window * kWindow,
                                            (window + 1) * kWindow)) {
      if (e.show->description.empty()) continue;
      // The sections on this PID share their table id and version, so a running extension number
      // keeps them distinct across all programs.
      Bytes s = head(0xCC, extension++, version, 0, 0);
      s.push_back(0);
      // Source id, event id and the type bits 10 form the ETM id. Program 3 with event 5 gives
      // 0x00030016.
      put32(s, static_cast<uint32_t>(p.number) << 16 |
                   static_cast<uint32_t>(e.id & 0x3FFF) << 2 | 0x2);
      append(s, mss(e.show->description));
      out.push_back(finish(s));
    }
  cache_[key] = {window, out};
  return out;
}

namespace {

// One DVB event: short event, the long texts in extended event
// descriptors (over several where they need it), content and rating.
Bytes dvb_event(const TsEvent &e, const std::string &country, uint8_t running) {
  Bytes ev;
  put16(ev, e.id);
  append(ev, dvb_time(e.start));
  append(ev, dvb_duration(e.duration));
  Bytes desc;
  const RfShow &show = *e.show;
  Bytes name = dvb_string(show.title, 200);
  // Measured in bytes of the source string. Longer descriptions leave the short event's text empty
  // and go into extended descriptors instead.
  bool extended = show.description.size() > 160;
  Bytes text = extended ? Bytes{} : dvb_string(show.description, 240);
  Bytes se = {'e', 'n', 'g', static_cast<uint8_t>(name.size())};
  append(se, name);
  se.push_back(static_cast<uint8_t>(text.size()));
  append(se, text);
  append(desc, descriptor(0x4D, se));
  if (extended) {
    // 180 bytes of text leave room for the genre item within a descriptor's 255. The fixed fields
    // and text take 186, and the item adds 7 plus the genre word, so "documentary" makes 204.
    std::vector<Bytes> pieces = dvb_text(show.description, 180);
    for (size_t i = 0; i < pieces.size() && i < 16; i++) {
      // The number of this descriptor and that of the last, four bits each, which is why at most
      // 16 are written and further text is dropped. Three pieces give 0x02, 0x12 and 0x22.
      Bytes d = {static_cast<uint8_t>(
                     i << 4 | (std::min<size_t>(pieces.size(), 16) - 1)),
                 'e', 'n', 'g'};
      Bytes items;
      if (i == 0 && !show.genre.empty()) {
        Bytes key = dvb_string("Genre"), value = dvb_string(show.genre);
        items.push_back(static_cast<uint8_t>(key.size()));
        append(items, key);
        items.push_back(static_cast<uint8_t>(value.size()));
        append(items, value);
      }
      d.push_back(static_cast<uint8_t>(items.size()));
      append(d, items);
      d.push_back(static_cast<uint8_t>(pieces[i].size()));
      append(d, pieces[i]);
      append(desc, descriptor(0x4E, d));
    }
  }
  if (const Genre *g = genre_of(show.genre))
    append(desc, descriptor(0x54, {g->dvb, 0x00}));
  // Text that does not begin with a number, such as "TV-14", reads as 0 and gets no rating. The
  // field holds the age minus 3, so 12 is written as 9.
  int age = std::atoi(show.rating.c_str());
  if (age >= 4 && age <= 18) {
    Bytes r(country.begin(), country.end());
    r.resize(3, ' ');
    r.push_back(static_cast<uint8_t>(age - 3));
    append(desc, descriptor(0x55, r));
  }
  put16(ev, static_cast<uint32_t>(running << 13 | desc.size()));
  append(ev, desc);
  return ev;
}

}  // namespace

TsGuide::Sections TsGuide::dvb_present_following(const TsGuideProgram &p,
                                                 int64_t utc) {
  // A span of one second finds the show on air at utc.
  std::vector<TsEvent> now = schedule_events(p.schedule, utc, utc + 1);
  std::vector<TsEvent> later;
  if (!now.empty())
    later = schedule_events(p.schedule, now.back().start + now.back().duration,
                            now.back().start + now.back().duration + kDay);
  // Follows the id of the current show, so the version changes when the next show begins.
  uint8_t version =
      static_cast<uint8_t>((now.empty() ? 0 : now.back().id) & 0x1F);
  Sections out;
  for (uint8_t n = 0; n < 2; n++) {
    // Both sections are sent even when they hold no event, because each header names section 1 as
    // the last. With nothing on air, both go out empty.
    Bytes s = head(0x4E, p.number, version, n, 1);
    put16(s, config_.transport_stream_id);
    put16(s, config_.original_network_id);
    s.push_back(1);     // segment last section
    s.push_back(0x4E);  // last table id
    const std::vector<TsEvent> &list = n == 0 ? now : later;
    if (!list.empty())
      append(s, dvb_event(n == 0 ? list.back() : list.front(), config_.country,
                          n == 0 ? 4 : 1));
    out.push_back(finish(s));
  }
  return out;
}

// Builds four days of one program's schedule, days 0 to 3 for table 0 and days 4 to 7 for table 1.
// The result is cached for the UTC day under the table and program number, so program numbers must
// be distinct.
TsGuide::Sections TsGuide::dvb_schedule(const TsGuideProgram &p, int table,
                                        int64_t utc) {
  int64_t day = utc / kDay;
  std::string key =
      "sched" + std::to_string(table) + "." + std::to_string(p.number);
  auto hit = cache_.find(key);
  if (hit != cache_.end() && hit->second.first == day)
    return hit->second.second;
  uint8_t version = static_cast<uint8_t>(day & 0x1F);
  uint8_t table_id = static_cast<uint8_t>(0x50 + table);
  // Segments of three hours from midnight, eight sections each at most.
  constexpr int kSegments = kTableDays * 8;
  int64_t first = (day + table * kTableDays) * kDay;
  std::vector<std::vector<Bytes>> segments(kSegments);
  for (int seg = 0; seg < kSegments; seg++) {
    int64_t from = first + seg * kWindow;
    std::vector<Bytes> bodies(1);
    for (const TsEvent &e : schedule_events(p.schedule, from, from + kWindow)) {
      if (e.start < from) continue;  // the segment it starts in has it
      // Running status 0 means undefined. These bytes are reused for the whole day and cannot say
      // what is on now.
      Bytes ev = dvb_event(e, config_.country, 0);
      if (!bodies.back().empty() &&
          bodies.back().size() + ev.size() > kSectionBudget) {
        // A segment owns just eight section numbers, so events that would need a ninth are left
        // out.
        if (bodies.size() == 8) break;
        bodies.emplace_back();
      }
      append(bodies.back(), ev);
    }
    segments[seg] = bodies;
  }
  // Numbers step by eight per segment, so the last segment begins at 31 * 8 = 248 and the highest
  // possible number is 255.
  uint8_t last =
      static_cast<uint8_t>((kSegments - 1) * 8 + segments.back().size() - 1);
  uint8_t last_table_id = static_cast<uint8_t>(0x50 + kScheduleTables - 1);
  Sections out;
  for (int seg = 0; seg < kSegments; seg++) {
    // Numbers that a segment does not use are skipped, and this field tells receivers where it
    // ends: segment 2 with three sections has 16, 17 and 18, and segment 3 goes on at 24.
    uint8_t seg_last = static_cast<uint8_t>(seg * 8 + segments[seg].size() - 1);
    for (size_t i = 0; i < segments[seg].size(); i++) {
      Bytes s = head(table_id, p.number, version,
                     static_cast<uint8_t>(seg * 8 + i), last);
      put16(s, config_.transport_stream_id);
      put16(s, config_.original_network_id);
      s.push_back(seg_last);
      s.push_back(last_table_id);
      append(s, segments[seg][i]);
      out.push_back(finish(s));
    }
  }
  cache_[key] = {day, out};
  return out;
}

// Joins the sections end to end and cuts them into packets, so a short section can share a packet
// with its neighbour. The first section starts at the first packet, and unused bytes at the end
// stay 0xFF.
void TsGuide::pack(uint16_t pid, const Sections &sections,
                   std::vector<uint8_t> *out) {
  Bytes stream;
  std::vector<size_t> starts;
  for (const Bytes &s : sections) {
    starts.push_back(stream.size());
    append(stream, s);
  }
  // A reference into the guide's state, because the continuity counter of a PID must run on from
  // one call to the next.
  uint8_t &cc = cc_[pid];
  size_t pos = 0, next = 0;
  while (pos < stream.size()) {
    while (next < starts.size() && starts[next] < pos) next++;
    // A section may start here when the pointer field can reach it; one
    // that would begin on the packet's last byte begins the next packet.
    bool start = next < starts.size() && starts[next] < pos + 183;
    // The payload is 184 bytes, less one for the pointer field where a section starts. In the
    // boundary case the packet has no pointer, and its last byte stays 0xFF as stuffing.
    size_t room = start || (next < starts.size() && starts[next] == pos + 183)
                      ? 183
                      : 184;
    size_t take = std::min(room, stream.size() - pos);
    size_t at = out->size();
    out->resize(at + kTsPacketBytes, 0xFF);
    uint8_t *p = out->data() + at;
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8 & 0x1F));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x10 | cc);
    cc = static_cast<uint8_t>((cc + 1) & 0x0F);
    size_t w = 4;
    // Counts the bytes of the previous section that come before the new one. If sections start at
    // 0 and 200, the first packet has pointer 0 and carries 183 bytes, and the second has 200 -
    // 183 = 17.
    if (start) p[w++] = static_cast<uint8_t>(starts[next] - pos);
    std::memcpy(p + w, stream.data() + pos, take);
    pos += take;
  }
}

// Appends to out the packets of the tables that are due at stream_ms. Sections of one PID keep the
// order in which their tables were added, so the MGT comes before the VCT and STT.
void TsGuide::due(uint64_t stream_ms, int64_t utc, std::vector<uint8_t> *out) {
  // Tables of one PID that are due now go out together.
  std::map<uint16_t, Sections> now;
  for (Table &t : tables_) {
    if (stream_ms < t.next_ms) continue;
    while (t.next_ms <= stream_ms) t.next_ms += t.period_ms;
    Sections built = t.build(utc);
    Sections &list = now[t.pid];
    list.insert(list.end(), built.begin(), built.end());
  }
  for (const auto &[pid, sections] : now) pack(pid, sections, out);
}

// A high estimate of the guide's packet rate, for the schedule as it stands at utc. It counts
// every table as packed alone at 183 bytes a packet, plus one for the remainder: 366 bytes every
// 500 ms give (2 + 1) * 2 = 6. Building may fill the cache, but due times and continuity counters
// stay untouched.
double TsGuide::packets_per_second(int64_t utc) {
  double total = 0;
  for (Table &t : tables_) {
    size_t bytes = 0;
    for (const Bytes &s : t.build(utc)) bytes += s.size();
    total += (static_cast<double>(bytes) / 183.0 + 1) * 1000.0 /
             static_cast<double>(t.period_ms);
  }
  return total;
}

}  // namespace lumabox
