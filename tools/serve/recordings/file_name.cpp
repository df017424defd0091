#include "recordings/file_name.h"

#include <cstdio>
#include <ctime>

namespace lumaserve {

namespace {

// Bytes of the UTF-8 character starting with `lead`; 0 when it cannot
// start one.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The text as one safe run: characters kept, unsafe ones as '_', runs of
// '_' and spaces folded.
std::string clean(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = utf8_length(c);
    bool whole = n > 0 && i + n <= text.size();
    for (size_t k = 1; whole && k < n; k++)
      whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!whole) {
      i++;
      continue;
    }
    std::string piece;
    if (n > 1) {
      // C1 controls (U+0080..U+009F) are control characters too.
      bool c1 = c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
      piece = c1 ? "_" : text.substr(i, n);
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' ||
               c == ',' || c == '(' || c == ')' || c == '+' || c == '&' ||
               c == '!' || c == '\'') {
      piece = std::string(1, static_cast<char>(c));
    } else {
      piece = "_";
    }
    i += n;
    char last = out.empty() ? '\0' : out.back();
    if ((piece == "_" || piece == " ") && (last == '_' || last == ' ')) {
      if (piece == " " && last == '_') out.back() = ' ';
      continue;
    }
    out += piece;
  }
  // "..", dots and spaces at either end are what a path or a listing
  // reads specially.
  size_t a = out.find_first_not_of(" ._");
  if (a == std::string::npos) return "";
  size_t b = out.find_last_not_of(" .");
  out = out.substr(a, b - a + 1);
  for (size_t at; (at = out.find("..")) != std::string::npos;)
    out.replace(at, 2, "_");
  return out;
}

// At most `max` bytes of UTF-8 text, cut before a character.
std::string cut(const std::string &text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    end--;
  std::string out = text.substr(0, end);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(const std::string &t, size_t at, size_t n, int *out) {
  if (at + n > t.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string recording_file_name(const std::string &channel,
                                const std::string &title, int64_t start) {
  std::time_t t = static_cast<std::time_t>(start);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H%MZ", &tm);
  const std::string suffix = std::string(" - ") + when + ".ts";
  std::string head = clean(channel);
  std::string name = clean(title);
  if (head.empty()) head = "recording";
  if (!name.empty()) head += " - " + name;
  return cut(head, kMaxRecordingName - suffix.size()) + suffix;
}

bool parse_iso8601(const std::string &t, int64_t *unix_seconds) {
  int y, mo, d, h, mi, s = 0;
  if (!digits(t, 0, 4, &y) || t.size() < 16 || t[4] != '-' ||
      !digits(t, 5, 2, &mo) || t[7] != '-' || !digits(t, 8, 2, &d) ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, &h) ||
      t[13] != ':' || !digits(t, 14, 2, &mi))
    return false;
  size_t at = 16;
  if (at < t.size() && t[at] == ':') {
    if (!digits(t, at + 1, 2, &s)) return false;
    at += 3;
    if (at < t.size() && (t[at] == '.' || t[at] == ',')) {
      at++;
      size_t from = at;
      while (at < t.size() && t[at] >= '0' && t[at] <= '9') at++;
      if (at == from) return false;
    }
  }
  int offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    at++;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh, om = 0;
    if (!digits(t, at + 1, 2, &oh)) return false;
    size_t next = at + 3;
    if (next < t.size() && t[next] == ':') next++;
    if (next < t.size() && !digits(t, next, 2, &om)) return false;
    if (next < t.size()) next += 2;
    if (oh > 23 || om > 59) return false;
    offset = (oh * 3600 + om * 60) * (t[at] == '-' ? -1 : 1);
    at = next;
  } else {
    // No offset: a local time names no instant.
    return false;
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (at != t.size() || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] ||
      h > 23 || mi > 59 || s > 60)
    return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return false;
  *unix_seconds =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) *
          86400 +
      h * 3600 + mi * 60 + s - offset;
  return true;
}

std::string iso8601_utc(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace lumaserve
