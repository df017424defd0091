/*
 * Turns a finished guide into text, either as an XMLTV document put together by hand or as JSON
 * through the nlohmann library. Both walk the channels and then the events in the order the guide
 * holds them, and keep no state between calls. XMLTV leaves out events whose UTC times are
 * unknown, while JSON keeps them with null times and adds the clock, notes and statistics. Text
 * from the stream goes through xml_escape on the XML side; the library does the quoting for JSON.
 */
#include "guide_output.h"

#include <nlohmann/json.hpp>

#include "utc_time.h"

namespace lt::guide {

std::string xmltv_time(int64_t utc) {
  return lt::utc_text(utc, "%Y%m%d%H%M%S +0000");
}

// One pass over the input, so the ampersands it writes are not escaped again: "R&B" becomes
// "R&amp;B". Both kinds of quote are replaced too, which makes the result fit for attribute values
// as well as element text.
std::string xml_escape(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // XML 1.0 has no place for these control characters, so they are dropped. Without the
        // cast, a signed char would make UTF-8 bytes such as 0xC3 negative, and they would be
        // dropped as well.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' &&
            c != '\r')
          break;
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// XMLTV's lang attributes are usually two letters; the three of ISO 639-2
// are kept as sent but for the commonest, which players match on.
std::string lang_attr(const std::string &language) {
  static const char *const kTwo[][2] = {
      {"eng", "en"}, {"spa", "es"}, {"fre", "fr"}, {"fra", "fr"},
      {"ger", "de"}, {"deu", "de"}, {"cze", "cs"}, {"ces", "cs"},
      {"ita", "it"}, {"por", "pt"}, {"mao", "mi"}, {"mri", "mi"},
      {"wel", "cy"}, {"cym", "cy"}, {"gla", "gd"}, {"kor", "ko"},
      {"chi", "zh"}, {"zho", "zh"}, {"jpn", "ja"}, {"vie", "vi"}};
  std::string l;
  // Keeps letters only and sets bit 0x20 to lower their case, so "ENG" becomes "eng" and then
  // "en". What remains needs no XML escaping.
  for (char c : language)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      l.push_back(static_cast<char>(c | 0x20));
  if (l.size() != 3) return "";
  for (const auto &pair : kTwo)
    if (l == pair[0]) return pair[1];
  return l;
}

// The leading space is part of the result, so callers can put it straight after the tag name, and
// an unusable code adds nothing.
std::string lang(const std::string &language) {
  std::string l = lang_attr(language);
  return l.empty() ? "" : " lang=\"" + l + "\"";
}

}  // namespace

std::string to_xmltv(const Guide &g) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n"
      "<tv generator-info-name=\"lumatuner\">\n";
  for (const Channel &c : g.channels) {
    out += "  <channel id=\"" + xml_escape(c.id) + "\">\n";
    // Falls back from short name to long name to id, so a channel has at least one display name.
    // With number "10.1", name "News" and long name "News Channel" the order is "10.1 News",
    // "News", "News Channel", "10.1".
    std::string name = c.name.empty() ? c.long_name : c.name;
    if (name.empty()) name = c.id;
    if (!c.number.empty())
      out += "    <display-name>" + xml_escape(c.number + " " + name) +
             "</display-name>\n";
    out += "    <display-name>" + xml_escape(name) + "</display-name>\n";
    // Compared with the name chosen above, so a long name that stood in for a missing short one is
    // not written twice.
    if (!c.long_name.empty() && c.long_name != name)
      out +=
          "    <display-name>" + xml_escape(c.long_name) + "</display-name>\n";
    if (!c.number.empty())
      out += "    <display-name>" + xml_escape(c.number) + "</display-name>\n";
    out += "  </channel>\n";
  }
  for (const Event &e : g.events) {
    // Without known times start and end are still 0, which would place the programme in 1970.
    if (!e.times_known) continue;
    out += "  <programme start=\"" + xmltv_time(e.start) + "\" stop=\"" +
           xmltv_time(e.end) + "\" channel=\"" + xml_escape(e.channel) +
           "\">\n";
    std::string l = lang(e.language);
    std::string title = e.title;
    // XMLTV requires a title in each programme, so an empty one gets a placeholder.
    if (title.empty())
      title =
          e.title_compressed ? "(title compressed, not decoded)" : "(no title)";
    out += "    <title" + l + ">" + xml_escape(title) + "</title>\n";
    std::string desc = e.description;
    if (!e.extended.empty()) desc += (desc.empty() ? "" : "\n") + e.extended;
    // Only when neither text gave anything; an extended text alone is enough to suppress the
    // placeholder.
    if (desc.empty() && e.description_compressed)
      desc = "(description compressed, not decoded)";
    if (!desc.empty())
      out += "    <desc" + l + ">" + xml_escape(desc) + "</desc>\n";
    for (const std::string &genre : e.genres)
      out += "    <category lang=\"en\">" + xml_escape(genre) + "</category>\n";
    for (const Rating &r : e.ratings)
      out += "    <rating system=\"" + xml_escape(r.system) +
             "\">\n      <value>" + xml_escape(r.value) +
             "</value>\n    </rating>\n";
    out += "  </programme>\n";
  }
  out += "</tv>\n";
  return out;
}

std::string to_json(const Guide &g) {
  using nlohmann::json;
  // The library's default object sorts its keys, so the output is alphabetical whatever the order
  // of assignment here.
  json doc;
  doc["format"] = "lumatuner-guide";
  doc["version"] = kGuideFormatVersion;
  if (g.clock) {
    json clock = {{"source", g.clock->source}, {"utc", iso_time(g.clock->utc)}};
    // A DVB clock has -1 here and gets no such key.
    if (g.clock->gps_utc_offset >= 0)
      clock["gps_utc_offset"] = g.clock->gps_utc_offset;
    doc["clock"] = clock;
  } else {
    doc["clock"] = nullptr;
  }
  doc["complete"] = g.complete;
  // Made an array at once, so that a guide without channels gives an empty list and not null.
  json channels = json::array();
  for (const Channel &c : g.channels) {
    json j = {{"id", c.id},
              {"standard", c.standard},
              {"number", c.number},
              {"name", c.name},
              {"frequency", c.frequency},
              {"program", c.program},
              {"transport_stream_id", c.transport_stream_id}};
    if (c.standard == "atsc") j["source_id"] = c.source_id;
    if (c.standard == "dvb") j["original_network_id"] = c.original_network_id;
    if (!c.long_name.empty()) j["long_name"] = c.long_name;
    if (!c.provider.empty()) j["provider"] = c.provider;
    if (!c.description.empty()) j["description"] = c.description;
    j["service_type"] = c.service_type;
    j["hidden"] = c.hidden;
    j["access_controlled"] = c.access_controlled;
    channels.push_back(j);
  }
  doc["channels"] = channels;
  json events = json::array();
  for (const Event &e : g.events) {
    json j = {{"channel", e.channel}, {"event_id", e.event_id}};
    if (e.times_known) {
      j["start"] = iso_time(e.start);
      j["end"] = iso_time(e.end);
    } else {
      j["start"] = nullptr;
      j["end"] = nullptr;
    }
    if (e.start_gps) j["start_gps"] = e.start_gps;
    // In seconds; 0 beside a null start means unknown, not an event of no length.
    j["duration"] = e.times_known ? e.end - e.start : 0;
    j["title"] = e.title;
    if (e.title_compressed) j["title_compressed"] = true;
    j["description"] = e.description;
    if (e.description_compressed) j["description_compressed"] = true;
    if (!e.extended.empty()) j["extended"] = e.extended;
    if (!e.items.empty()) {
      // A list of name and value pairs, not one object, keeps the items' order and any repeated
      // names.
      json items = json::array();
      for (const auto &[name, value] : e.items)
        items.push_back({{"name", name}, {"value", value}});
      j["items"] = items;
    }
    j["genres"] = e.genres;
    json ratings = json::array();
    for (const Rating &r : e.ratings)
      ratings.push_back({{"system", r.system}, {"value", r.value}});
    j["ratings"] = ratings;
    j["language"] = e.language;
    events.push_back(j);
  }
  doc["events"] = events;
  doc["notes"] = g.notes;
  const GuideStats &s = g.stats;
  doc["stats"] = {{"sections", s.sections},
                  {"crc_errors", s.crc_errors},
                  {"bad_sections", s.bad_sections},
                  {"invalid_section_numbers", s.invalid_numbers},
                  {"version_changes", s.version_changes},
                  {"text_errors", s.text_errors},
                  {"bad_events", s.bad_events},
                  {"compressed_strings", s.compressed_strings},
                  {"untimed_events", s.untimed_events}};
  // Indents by two and leaves UTF-8 unescaped. With the replace handler, invalid UTF-8 in a text
  // becomes U+FFFD; the default handler would throw and lose the whole document.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace lt::guide
