/*
 * Turns request header text into yes-or-no answers about the client's copy and the codings it
 * takes, and makes the dates and gzip bodies that go with them. No state is kept between calls.
 * Dates are written and read in one fixed 29-character form, so one sent out and echoed back
 * compares to the second.
 */
#include "http/cache.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace lumaserve {

namespace {

// Fixed English names, where strftime's would follow the locale.
const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Keeps empty items: "a,,b" gives three and "" gives one empty string. The result thus has at
// least one item, which accepts_gzip() relies on when it reads parts[0].
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t next = s.find(sep, at);
    if (next == std::string::npos) next = s.size();
    out.push_back(trim(s.substr(at, next - at)));
    at = next + 1;
  }
  return out;
}

bool lower_equal(const std::string &a, const char *b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

}  // namespace

std::string http_date(int64_t utc) {
  time_t t = static_cast<time_t>(utc);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The length is tested first, so each fixed position below lies within the text. The weekday's
// letters are not compared with the date.
std::optional<int64_t> parse_http_date(const std::string &text) {
  // "Www, DD Mon YYYY hh:mm:ss GMT"
  if (text.size() != 29 || text.compare(25, 4, " GMT") != 0 || text[3] != ',' ||
      text[4] != ' ')
    return std::nullopt;
  struct tm tm {};
  int month = -1;
  for (int i = 0; i < 12; i++)
    if (text.compare(8, 3, kMonths[i]) == 0) month = i;
  auto digits = [&](size_t at, size_t n, int *out) {
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int year = 0;
  if (month < 0 || !digits(5, 2, &tm.tm_mday) || !digits(12, 4, &year) ||
      !digits(17, 2, &tm.tm_hour) || !digits(20, 2, &tm.tm_min) ||
      !digits(23, 2, &tm.tm_sec) || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':')
    return std::nullopt;
  // Second 60 admits a leap second, which timegm carries into the next minute.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return std::nullopt;
  tm.tm_mon = month;
  tm.tm_year = year - 1900;
  return static_cast<int64_t>(timegm(&tm));
}

bool etag_listed(const std::string &if_none_match, const std::string &etag) {
  for (std::string tag : split(if_none_match, ',')) {
    if (tag == "*") return true;
    // Only the listed tag loses its prefix, so W/"a" matches "a".
    if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
    if (tag == etag) return true;
  }
  return false;
}

bool not_modified(const HttpRequest &req, const std::string &etag,
                  int64_t last_modified) {
  std::string inm = req.header("if-none-match");
  // A list that does not name the tag settles the matter: the date is then not consulted.
  if (!inm.empty()) return etag_listed(inm, etag);
  std::optional<int64_t> since =
      parse_http_date(req.header("if-modified-since"));
  // Equal seconds count as current; without a readable date the answer is false.
  return since && last_modified <= *since;
}

// "gzip;q=0, *" gives false and "br, *;q=0.5" gives true. An item without a q counts as 1, and an
// empty header accepts nothing.
bool accepts_gzip(const std::string &accept_encoding) {
  bool star = false, gz = false, gz_named = false;
  for (const std::string &item : split(accept_encoding, ',')) {
    std::vector<std::string> parts = split(item, ';');
    double q = 1;
    for (size_t i = 1; i < parts.size(); i++)
      if (parts[i].size() > 2 && (parts[i][0] == 'q' || parts[i][0] == 'Q') &&
          parts[i][1] == '=')
        q = std::strtod(parts[i].c_str() + 2, nullptr);
    if (lower_equal(parts[0], "gzip") || lower_equal(parts[0], "x-gzip")) {
      gz_named = true;
      gz = q > 0;
    } else if (parts[0] == "*") {
      star = q > 0;
    }
  }
  // A coding named outright takes precedence over "*".
  return gz_named ? gz : star;
}

std::string gzip(const std::string &data, int level) {
  z_stream z{};
  // 16 above the window bits: a gzip header and trailer, not zlib's.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return "";
  // Sized for the worst case after the gzip wrapper is set, so one deflate call with Z_FINISH can
  // complete; the resize below trims the rest.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Empty input still yields a header and trailer, so an empty result can only mean failure.
  return rc == Z_STREAM_END ? out : "";
}

}  // namespace lumaserve
