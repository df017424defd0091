/*
 * Decodes ATSC PSIP sections, one per call, into the structures that the guide is built from. Each
 * decoder first checks the table id, then walks the section's body by an offset, testing what is
 * left before it reads, and returns false when a length runs past the end. Output is filled along
 * the way, so after false it may mix new and old values and must not be used. Channel and event
 * entries are reused from the section decoded before, so their texts and lists have to be cleared
 * or replaced each time.
 */
#include "psip.h"

#include "ts_psi.h"

namespace lt::guide {

using ts::get12;
using ts::get13;
using ts::get16;
using ts::get32;

namespace {

constexpr uint8_t kExtendedChannelNameTag = 0xA0;
constexpr uint8_t kContentAdvisoryTag = 0x87;
constexpr uint8_t kCaptionServiceTag = 0x86;
constexpr uint8_t kGenreTag = 0xAB;

// The size test comes before a decoder touches the body, so they can all count on a section of at
// least the minimum long form.
bool is(const ts::Section &s, uint8_t table_id) {
  return s.syntax() && s.size >= ts::kMinSyntaxSectionSize &&
         s.table_id() == table_id;
}

// The 10-bit descriptor-loop lengths of the VCT.
uint16_t get10(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] & 0x03) << 8 | p[1]);
}

// On false, regions already read stay in the output; decode_atsc_eit then refuses the whole
// section.
bool decode_advisory(const ts::Descriptor &d, std::vector<AtscRating> *out) {
  const uint8_t *p = d.data;
  size_t n = d.size;
  if (n < 1) return false;
  size_t regions = p[0] & 0x3F;
  size_t at = 1;
  std::vector<AtscString> strings;
  for (size_t r = 0; r < regions; r++) {
    // The offset moves on only after a check that the bytes are there, so it cannot pass the end
    // and this unsigned difference cannot wrap. The other decoders rely on the same rule.
    if (n - at < 2) return false;
    AtscRating rating;
    rating.region = p[at];
    size_t dims = p[at + 1];
    at += 2;
    // Two bytes per dimension and one for the description's length: 2 dimensions need 5 bytes.
    if (n - at < 2 * dims + 1) return false;
    for (size_t k = 0; k < dims; k++)
      rating.values.emplace_back(p[at + 2 * k], p[at + 2 * k + 1] & 0x0F);
    at += 2 * dims;
    size_t desc = p[at++];
    if (n - at < desc) return false;
    if (desc > 0) {
      if (!atsc_strings(p + at, desc, &strings)) return false;
      if (const AtscString *s = pick_string(strings))
        rating.description = s->text;
    }
    at += desc;
    out->push_back(std::move(rating));
  }
  return true;
}

}  // namespace

// A major number with its top six bits set marks a one-part number, whose value is spread over
// both fields: major 0x3F1 and minor 5 give 1 * 1024 + 5, "1029". Otherwise major 10 and minor 1
// give "10.1".
std::string VctChannel::number() const {
  if ((major & 0x3F0) == 0x3F0)
    return std::to_string(((major & 0x00F) << 10) + minor);
  return std::to_string(major) + "." + std::to_string(minor);
}

bool decode_mgt(const ts::Section &s, Mgt *out) {
  if (!is(s, kMgtTableId)) return false;
  const uint8_t *p = s.body();
  size_t n = s.body_size();
  if (n < 3) return false;
  out->version = s.version();
  // The count comes from the stream, but each turn needs 11 more bytes, so one too large ends in
  // false at the section's end.
  size_t count = get16(p + 1);
  size_t at = 3;
  out->tables.clear();
  for (size_t i = 0; i < count; i++) {
    if (n - at < 11) return false;
    MgtTable t;
    t.type = get16(p + at);
    t.pid = get13(p + at + 2);
    t.version = p[at + 4] & 0x1F;
    t.bytes = get32(p + at + 5);
    size_t desc = get12(p + at + 9);
    at += 11;
    if (n - at < desc) return false;
    at += desc;
    out->tables.push_back(t);
  }
  // The closing descriptors are not read, but their length must fit. The first test guards the
  // second, which would wrap with fewer than 2 bytes left.
  if (n - at < 2 || n - at - 2 < get12(p + at)) return false;
  return true;
}

bool decode_vct(const ts::Section &s, Vct *out) {
  if (!is(s, kTvctTableId) && !is(s, kCvctTableId)) return false;
  const uint8_t *p = s.body();
  size_t n = s.body_size();
  if (n < 2) return false;
  out->cable = s.table_id() == kCvctTableId;
  out->transport_stream_id = s.table_id_extension();
  size_t count = p[1];
  size_t at = 2;
  size_t used = 0;
  std::vector<AtscString> names;
  for (size_t i = 0; i < count; i++) {
    if (n - at < 32) return false;
    // Grows the list only when no old entry is left to reuse; the resize after the loop cuts off
    // what remains of a longer table. The reference below holds for this turn alone, as later
    // growth may move the entries.
    if (out->channels.size() <= used) out->channels.emplace_back();
    VctChannel &c = out->channels[used++];
    const uint8_t *e = p + at;
    c.short_name.clear();
    for (size_t k = 0; k < 7; k++) {
      uint16_t u = get16(e + 2 * k);
      append_utf8(u, &c.short_name);
    }
    // The name is a fixed field of seven 16-bit units, so a shorter one comes padded at its end.
    while (!c.short_name.empty() &&
           (c.short_name.back() == ' ' || c.short_name.back() == '\0'))
      c.short_name.pop_back();
    // Ten bits each, across byte borders: the bytes 0xF0 0x28 0x01 give major 10 and minor 1.
    c.major = static_cast<uint16_t>((e[14] & 0x0F) << 6 | e[15] >> 2);
    c.minor = static_cast<uint16_t>((e[15] & 0x03) << 8 | e[16]);
    c.modulation = e[17];
    c.carrier_frequency = get32(e + 18);
    c.channel_tsid = get16(e + 22);
    c.program_number = get16(e + 24);
    c.etm_location = e[26] >> 6;
    c.access_controlled = (e[26] & 0x20) != 0;
    c.hidden = (e[26] & 0x10) != 0;
    c.hide_guide = (e[26] & 0x02) != 0;
    c.service_type = e[27] & 0x3F;
    c.source_id = get16(e + 28);
    size_t desc = get10(e + 30);
    at += 32;
    if (n - at < desc) return false;
    c.long_name.clear();
    bool whole =
        ts::for_each_descriptor(p + at, desc, [&](const ts::Descriptor &d) {
          if (d.tag != kExtendedChannelNameTag) return;
          // An unreadable long name just leaves the field empty, whereas a broken descriptor loop
          // fails the section.
          if (atsc_strings(d.data, d.size, &names))
            if (const AtscString *name = pick_string(names))
              c.long_name = name->text;
        });
    if (!whole) return false;
    at += desc;
  }
  out->channels.resize(used);
  if (n - at < 2 || n - at - 2 < get10(p + at)) return false;
  return true;
}

bool decode_atsc_eit(const ts::Section &s, AtscEit *out) {
  if (!is(s, kAtscEitTableId)) return false;
  const uint8_t *p = s.body();
  size_t n = s.body_size();
  if (n < 2) return false;
  out->source_id = s.table_id_extension();
  size_t count = p[1];
  size_t at = 2;
  size_t used = 0;
  for (size_t i = 0; i < count; i++) {
    if (n - at < 10) return false;
    if (out->events.size() <= used) out->events.emplace_back();
    AtscEvent &ev = out->events[used++];
    const uint8_t *e = p + at;
    ev.event_id = get16(e) & 0x3FFF;
    ev.start_gps = get32(e + 2);
    ev.etm_location = (e[6] >> 4) & 0x03;
    // A 20-bit count of seconds: 0x10 0x0E 0x10 is 3600, the upper half of the first byte
    // belonging to other fields.
    ev.duration = static_cast<uint32_t>((e[6] & 0x0F) << 16 | e[7] << 8 | e[8]);
    size_t title = e[9];
    at += 10;
    if (n - at < title) return false;
    if (title == 0)
      ev.title.clear();
    else if (!atsc_strings(p + at, title, &ev.title))
      return false;
    at += title;
    if (n - at < 2) return false;
    size_t desc = get12(p + at);
    at += 2;
    if (n - at < desc) return false;
    ev.genres.clear();
    ev.ratings.clear();
    ev.language.clear();
    // A return inside the callback does not leave the decoder, so a bad descriptor is recorded
    // here and checked after the loop.
    bool ok = true;
    bool whole =
        ts::for_each_descriptor(p + at, desc, [&](const ts::Descriptor &d) {
          if (d.tag == kGenreTag && d.size >= 1) {
            size_t k = d.data[0] & 0x1F;
            // The low five bits count the genre codes that follow: a count of 2 needs a descriptor
            // of 3 bytes, or the copy would read past it.
            if (k > static_cast<size_t>(d.size - 1)) {
              ok = false;
              return;
            }
            ev.genres.insert(ev.genres.end(), d.data + 1, d.data + 1 + k);
          } else if (d.tag == kContentAdvisoryTag) {
            if (!decode_advisory(d, &ev.ratings)) ok = false;
          } else if (d.tag == kCaptionServiceTag && d.size >= 4 &&
                     ev.language.empty()) {
            // Skips the count byte and takes the first service's three language letters; later
            // caption descriptors do not replace them. guide() uses this when the title has no
            // language.
            ev.language.assign(reinterpret_cast<const char *>(d.data + 1), 3);
          }
        });
    if (!whole || !ok) return false;
    at += desc;
  }
  out->events.resize(used);
  return true;
}

bool decode_ett(const ts::Section &s, Ett *out) {
  if (!is(s, kEttTableId)) return false;
  const uint8_t *p = s.body();
  size_t n = s.body_size();
  if (n < 5) return false;
  out->etm_id = get32(p + 1);
  // An ETT with no message is valid. The old text is cleared because the structure may have been
  // used before.
  if (n == 5) {
    out->text.clear();
    return true;
  }
  return atsc_strings(p + 5, n - 5, &out->text);
}

bool decode_stt(const ts::Section &s, Stt *out) {
  if (!is(s, kSttTableId)) return false;
  const uint8_t *p = s.body();
  size_t n = s.body_size();
  // Protocol version, four bytes of time, the offset and two of daylight saving, which are
  // required but not read.
  if (n < 8) return false;
  out->system_time = get32(p + 1);
  out->gps_utc_offset = p[5];
  return true;
}

}  // namespace lt::guide
