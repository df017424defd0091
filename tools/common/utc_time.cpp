/*
 * Turns ISO 8601 text into Unix seconds and Unix seconds into UTC text. parse_iso8601 walks the
 * string from left to right: a fixed-width date, then parse_clock, which moves the position on,
 * then parse_zone, which has to finish exactly at the end. The first mismatch returns false, and
 * the caller's result is written only once everything is accepted.
 */
#include "utc_time.h"

#include <ctime>

namespace lt {

namespace {

// Years a guide or a schedule could name; outside them a time is a
// typing error.
constexpr int kFirstYear = 1970, kLastYear = 9999;

// `n` digits at `at`, or false.
bool digits(const std::string &s, size_t at, size_t n, int *out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (the usual
// era arithmetic), so that no time zone of the process takes part.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day comes last and doy needs no leap case. 1970-01-01
  // becomes year 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is
  // 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool valid_day(int y, int m, int d) {
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked first because it indexes the table. February has 29 there; the leap test
  // below refuses the 29th in common years.
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(m == 2 && d == 29 && !leap);
}

// "hh:mm[:ss[.fff]]" at `*at`, moved past it.
bool parse_clock(const std::string &s, size_t *at, int *h, int *mi, int *sec) {
  size_t i = *at;
  if (!digits(s, i, 2, h) || i + 2 >= s.size() || s[i + 2] != ':' ||
      !digits(s, i + 3, 2, mi))
    return false;
  i += 5;
  if (i < s.size() && s[i] == ':') {
    // Without seconds in the text `*sec` is left alone, so the caller has to pass it in as 0.
    if (!digits(s, i + 1, 2, sec)) return false;
    i += 3;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      size_t from = ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
      if (i == from) return false;
    }
  }
  *at = i;
  // Second 60 is let through for leap seconds; the sum in parse_iso8601 carries it into the next
  // minute.
  return *h <= 23 && *mi <= 59 && *sec <= 60;
}

// "Z" or "+HH[[:]MM]" from `at` to the end; its offset in seconds.
bool parse_zone(const std::string &s, size_t at, int64_t *offset) {
  if ((s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    *offset = 0;
    return true;
  }
  if (s[at] != '+' && s[at] != '-') return false;
  int hh = 0, mm = 0;
  size_t i = at + 1;
  if (!digits(s, i, 2, &hh)) return false;
  i += 2;
  if (i < s.size() && s[i] == ':') i++;
  if (i < s.size()) {
    if (!digits(s, i, 2, &mm)) return false;
    i += 2;
  }
  if (i != s.size() || hh > 23 || mm > 59) return false;
  *offset = (hh * 60 + mm) * 60 * (s[at] == '-' ? -1 : 1);
  return true;
}

}  // namespace

bool parse_iso8601(const std::string &s, const IsoRules &rules,
                   int64_t *unix_seconds) {
  int year = 0, month = 0, day = 0, h = 0, mi = 0, sec = 0;
  if (s.size() < 10 || !digits(s, 0, 4, &year) || s[4] != '-' ||
      !digits(s, 5, 2, &month) || s[7] != '-' || !digits(s, 8, 2, &day))
    return false;
  if (year < kFirstYear || year > kLastYear || !valid_day(year, month, day))
    return false;
  size_t at = 10;
  bool has_time = at < s.size();
  if (has_time) {
    if (s[at] != 'T' && s[at] != 't' && s[at] != ' ') return false;
    at++;
    if (!parse_clock(s, &at, &h, &mi, &sec)) return false;
  }
  if (rules.time_required && !has_time) return false;
  // Subtracted below to reach UTC: 18:00+01:00 has offset 3600 and gives 17:00Z.
  int64_t offset = 0;
  if (at < s.size()) {
    if (!parse_zone(s, at, &offset)) return false;
  } else if (rules.zone_required) {
    return false;
  }
  *unix_seconds = days_from_civil(year, static_cast<unsigned>(month),
                                  static_cast<unsigned>(day)) *
                      86400 +
                  h * 3600 + mi * 60 + sec - offset;
  return true;
}

std::string utc_text(int64_t unix_seconds, const char *format) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[80];
  // strftime returns 0 when the text does not fit the buffer, and the result is then empty.
  size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

std::string iso8601_utc(int64_t unix_seconds) {
  return utc_text(unix_seconds, "%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace lt
