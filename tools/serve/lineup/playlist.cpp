#include "lineup/playlist.h"

#include <cstdio>

#include "offers.h"

namespace lumaserve {

namespace {

std::string channel_of(const Program &p) {
  return p.vchannel.empty() ? p.key : p.vchannel;
}

}  // namespace

std::string m3u_text(const std::string &text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ',')
      out += ' ';
    else if (c == '"')
      out += '\'';
    else
      out += c;
  }
  return out;
}

std::string url_segment(const std::string &text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      out += hex;
    }
  }
  return out;
}

namespace {

// XMLTV's form of a channel id: words of letters, digits and dashes, two
// or more, joined by dots.
bool xmltv_id_form(const std::string &id) {
  size_t dots = 0;
  char last = '.';
  for (char c : id) {
    bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                (c >= '0' && c <= '9') || c == '-';
    if (!word && (c != '.' || last == '.')) return false;
    dots += c == '.';
    last = c;
  }
  return dots > 0 && last != '.';
}

}  // namespace

std::string tvg_id(const Program &p, uint32_t default_box) {
  char box[9];
  std::snprintf(box, sizeof box, "%08X",
                static_cast<unsigned>(p.device_id ? p.device_id : default_box));
  // The key, unlike the virtual channel, is the program's alone. The guide
  // names its channels by the same ids, which guide readers check: a
  // program whose key is not of that form ("9.1") is named by its
  // frequency and program number instead.
  std::string id = std::string(box) + "-" + p.key;
  if (!xmltv_id_form(id))
    id = std::string(box) + "-" + std::to_string(p.frequency) + "." +
         std::to_string(p.number);
  return id;
}

std::string playlist_m3u(std::vector<Program> programs, const std::string &base,
                         uint32_t default_box, const std::string &guide_url) {
  lt::channel_order(&programs);
  std::string m3u = "#EXTM3U";
  if (!guide_url.empty()) m3u += " x-tvg-url=\"" + m3u_text(guide_url) + "\"";
  m3u += "\n";
  for (const Program &p : programs) {
    std::string chno = m3u_text(channel_of(p));
    std::string name = m3u_text(p.name.empty() ? chno : p.name);
    std::string title = m3u_text(p.key + (p.name.empty() ? "" : " " + p.name));
    m3u += "#EXTINF:-1 tvg-id=\"" + tvg_id(p, default_box) + "\" tvg-chno=\"" +
           chno + "\" tvg-name=\"" + name + "\" group-title=\"lumatuner\"," +
           title + "\n" + base + "/stream/" + url_segment(p.key) + "\n";
  }
  return m3u;
}

}  // namespace lumaserve
