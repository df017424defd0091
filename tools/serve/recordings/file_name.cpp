#include "recordings/file_name.h"

#include "utc_time.h"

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

}  // namespace

std::string recording_file_name(const std::string &channel,
                                const std::string &title, int64_t start) {
  const std::string suffix =
      " - " + lt::utc_text(start, "%Y-%m-%d %H%MZ") + ".ts";
  std::string head = clean(channel);
  std::string name = clean(title);
  if (head.empty()) head = "recording";
  if (!name.empty()) head += " - " + name;
  return cut(head, kMaxRecordingName - suffix.size()) + suffix;
}

}  // namespace lumaserve
