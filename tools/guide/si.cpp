/*
 * Turns DVB sections into structs. Each table decoder checks the table id and size, reads the
 * fixed header, then steps through a loop of entries whose descriptor lengths are checked before
 * use. Entries are written into slots the output vector already holds, and the vector is cut to
 * the number used at the end, so a caller may rely on *out only after true. A broken length fails
 * the section, whereas a bad time or extended numbering costs just that event, and unreadable text
 * is merely counted.
 */
#include "si.h"

#include "text.h"
#include "ts_crc.h"
#include "ts_psi.h"

namespace lt::guide {

using ts::get12;
using ts::get16;

namespace {

constexpr uint8_t kServiceTag = 0x48;
constexpr uint8_t kShortEventTag = 0x4D;
constexpr uint8_t kExtendedEventTag = 0x4E;
constexpr uint8_t kContentTag = 0x54;
constexpr uint8_t kParentalRatingTag = 0x55;

bool syntax_section(const ts::Section &s) {
  return s.syntax() && s.size >= ts::kMinSyntaxSectionSize;
}

// Each nibble is one decimal digit: 0x59 gives 59, while 0x5A gives -1 because its low nibble
// passes 9.
int bcd(uint8_t b) {
  int hi = b >> 4, lo = b & 0x0F;
  return hi > 9 || lo > 9 ? -1 : hi * 10 + lo;
}

// Reads a text of n bytes at p into *out; counts a table it cannot read.
void text(const uint8_t *p, size_t n, std::string *out, uint32_t *errors) {
  if (!dvb_text(p, n, out)) ++*errors;
}

void append_text(const uint8_t *p, size_t n, std::string *out,
                 uint32_t *errors) {
  if (!append_dvb_text(p, n, out)) ++*errors;
}

}  // namespace

bool dvb_time(const uint8_t *p, int64_t *out) {
  // This must come before the BCD test, which would reject 0xFF. The result is true, so callers
  // that need a real time compare with kUndefinedTime themselves.
  bool all_ones = true;
  for (int i = 0; i < 5; i++) all_ones = all_ones && p[i] == 0xFF;
  if (all_ones) {
    *out = kUndefinedTime;
    return true;
  }
  int h = bcd(p[2]), m = bcd(p[3]), s = bcd(p[4]);
  // Second 60 is let through for a leap second and lands on the next minute's first second.
  if (h < 0 || m < 0 || s < 0 || h > 23 || m > 59 || s > 60) return false;
  // 40587 is the Modified Julian Date of 1970-01-01. Bytes C0 79 12 45 00 give day 49273, so 8686
  // days and 45900 seconds: 750516300.
  int64_t mjd = get16(p);
  *out = (mjd - 40587) * 86400 + h * 3600 + m * 60 + s;
  return true;
}

bool dvb_duration(const uint8_t *p, uint32_t *out) {
  int h = bcd(p[0]), m = bcd(p[1]), s = bcd(p[2]);
  // Hours have no cap below BCD's own 99, as a duration may exceed a day. Bytes 01 30 00 give
  // 5400.
  if (h < 0 || m < 0 || s < 0 || m > 59 || s > 59) return false;
  *out = static_cast<uint32_t>(h * 3600 + m * 60 + s);
  return true;
}

bool decode_sdt(const ts::Section &s, Sdt *out) {
  if (!syntax_section(s) ||
      (s.table_id() != kSdtActualTableId && s.table_id() != kSdtOtherTableId))
    return false;
  const uint8_t *p = s.body();
  size_t n = s.body_size();
  if (n < 3) return false;
  out->actual = s.table_id() == kSdtActualTableId;
  out->transport_stream_id = s.table_id_extension();
  out->original_network_id = get16(p);
  out->text_errors = 0;
  size_t at = 3;
  size_t used = 0;
  // at never passes n, because desc is checked against the rest before it is added, so this
  // unsigned subtraction cannot wrap.
  while (n - at >= 5) {
    if (out->services.size() <= used) out->services.emplace_back();
    SdtService &sv = out->services[used++];
    sv.service_id = get16(p + at);
    sv.eit_schedule = (p[at + 2] & 0x02) != 0;
    sv.eit_present_following = (p[at + 2] & 0x01) != 0;
    sv.running_status = p[at + 3] >> 5;
    sv.scrambled = (p[at + 3] & 0x10) != 0;
    size_t desc = get12(p + at + 3);
    at += 5;
    if (n - at < desc) return false;
    // The slot may hold a service from an earlier section, and this one may have no service
    // descriptor, so the old values must go.
    sv.service_type = 0;
    sv.provider.clear();
    sv.name.clear();
    bool ok = true;
    bool whole =
        ts::for_each_descriptor(p + at, desc, [&](const ts::Descriptor &d) {
          if (d.tag != kServiceTag) return;
          const uint8_t *q = d.data;
          size_t m = d.size;
          // The descriptor is type, provider length, provider, name length, name. Each test runs
          // only when the ones before it have shown the bytes exist, which keeps the subtractions
          // from wrapping. With a provider of 3 bytes the name length is q[5], and m must be at
          // least 6 plus that.
          if (m < 2 || m - 2 < q[1] || m - 2 - q[1] < 1 ||
              m - 3 - q[1] < q[2 + q[1]]) {
            ok = false;
            return;
          }
          sv.service_type = q[0];
          text(q + 2, q[1], &sv.provider, &out->text_errors);
          text(q + 3 + q[1], q[2 + q[1]], &sv.name, &out->text_errors);
        });
    if (!whole || !ok) return false;
    at += desc;
  }
  // One to four bytes left over cannot be a service header, so the section is refused.
  if (at != n) return false;
  out->services.resize(used);
  return true;
}

namespace {

// One event's descriptors; false when one is cut short. A text error
// keeps the event (its text empty); extended descriptors that do not come
// numbered 0, 1, ... up to their last make it bad.
bool event_descriptors(const uint8_t *p, size_t n, DvbEvent *ev,
                       uint32_t *text_errors, bool *bad) {
  int next_extended = 0;
  int last_extended = -1;
  bool ok = true;
  bool whole = ts::for_each_descriptor(p, n, [&](const ts::Descriptor &d) {
    const uint8_t *q = d.data;
    size_t m = d.size;
    if (d.tag == kShortEventTag) {
      if (m < 5 || m - 4 < q[3] || m - 4 - q[3] < 1 ||
          m - 5 - q[3] < q[4 + q[3]]) {
        ok = false;
        return;
      }
      ev->language.assign(reinterpret_cast<const char *>(q), 3);
      text(q + 4, q[3], &ev->title, text_errors);
      text(q + 5 + q[3], q[4 + q[3]], &ev->short_text, text_errors);
    } else if (d.tag == kExtendedEventTag) {
      if (m < 5) {
        ok = false;
        return;
      }
      int number = q[0] >> 4, last = q[0] & 0x0F;
      // Numbers must run 0, 1, 2 without gap or repeat, and every descriptor must name the same
      // last one.
      if (number != next_extended ||
          (last_extended >= 0 && last != last_extended))
        *bad = true;
      next_extended = number + 1;
      last_extended = last;
      // Fills the language only when no short event has set it; a short event that comes later
      // still overwrites it.
      if (ev->language.empty())
        ev->language.assign(reinterpret_cast<const char *>(q + 1), 3);
      size_t items = q[4];
      if (m - 5 < items) {
        ok = false;
        return;
      }
      // Items are pairs of length-prefixed strings, description then item. Neither may cross end,
      // where the length byte of the free text stands.
      size_t at = 5;
      size_t end = 5 + items;
      while (at < end) {
        if (end - at < 1 || end - at - 1 < q[at]) {
          ok = false;
          return;
        }
        size_t dl = q[at];
        const uint8_t *desc = q + at + 1;
        at += 1 + dl;
        if (end - at < 1 || end - at - 1 < q[at]) {
          ok = false;
          return;
        }
        size_t il = q[at];
        const uint8_t *item = q + at + 1;
        at += 1 + il;
        // An item without a description continues the one before.
        if (dl == 0 && !ev->items.empty()) {
          append_text(item, il, &ev->items.back().second, text_errors);
        } else {
          ev->items.emplace_back();
          text(desc, dl, &ev->items.back().first, text_errors);
          text(item, il, &ev->items.back().second, text_errors);
        }
      }
      if (m - end < 1 || m - end - 1 < q[end]) {
        ok = false;
        return;
      }
      append_text(q + end + 1, q[end], &ev->extended_text, text_errors);
    } else if (d.tag == kContentTag) {
      // Entries are two bytes and only the first is kept. An odd byte at the end is ignored, as is
      // a partial four-byte rating below.
      for (size_t k = 0; k + 1 < m; k += 2) ev->content.push_back(q[k]);
    } else if (d.tag == kParentalRatingTag) {
      for (size_t k = 0; k + 3 < m; k += 4)
        ev->ratings.emplace_back(
            std::string(reinterpret_cast<const char *>(q + k), 3), q[k + 3]);
    }
  });
  // Catches a missing tail: descriptors 0 and 1 of a last number 3 leave next_extended at 2, not
  // 4.
  if (last_extended >= 0 && next_extended != last_extended + 1) *bad = true;
  return whole && ok;
}

}  // namespace

bool decode_dvb_eit(const ts::Section &s, DvbEit *out) {
  if (!syntax_section(s) || !is_dvb_eit(s.table_id())) return false;
  const uint8_t *p = s.body();
  size_t n = s.body_size();
  if (n < 6) return false;
  out->table_id = s.table_id();
  out->service_id = s.table_id_extension();
  out->transport_stream_id = get16(p);
  out->original_network_id = get16(p + 2);
  out->segment_last_section = p[4];
  out->last_table_id = p[5];
  out->text_errors = 0;
  out->bad_events = 0;
  size_t at = 6;
  size_t used = 0;
  while (n - at >= 12) {
    if (out->events.size() <= used) out->events.emplace_back();
    DvbEvent &ev = out->events[used];
    const uint8_t *e = p + at;
    ev.event_id = get16(e);
    // A bad time does not end the loop, since the descriptor length still leads to the next event.
    // The duration may then be left unset, but the event is dropped below.
    bool good = dvb_time(e + 2, &ev.start) && dvb_duration(e + 7, &ev.duration);
    ev.running_status = e[10] >> 5;
    ev.scrambled = (e[10] & 0x10) != 0;
    size_t desc = get12(e + 10);
    at += 12;
    if (n - at < desc) return false;
    ev.language.clear();
    ev.title.clear();
    ev.short_text.clear();
    ev.items.clear();
    ev.extended_text.clear();
    ev.content.clear();
    ev.ratings.clear();
    bool bad = false;
    if (!event_descriptors(p + at, desc, &ev, &out->text_errors, &bad))
      return false;
    at += desc;
    // used stays put, so the next event overwrites this slot. Text errors counted for the dropped
    // event remain in the total.
    if (!good || bad) {
      out->bad_events++;
      continue;
    }
    used++;
  }
  if (at != n) return false;
  out->events.resize(used);
  return true;
}

bool decode_tdt(const ts::Section &s, int64_t *utc) {
  // Three header bytes and five of time make 8.
  if (s.table_id() != kTdtTableId || s.size < 8) return false;
  return dvb_time(s.data + 3, utc) && *utc != kUndefinedTime;
}

bool decode_tot(const ts::Section &s, int64_t *utc) {
  // The least size is 3 header bytes, 5 of time, 2 of loop length and 4 of CRC.
  if (s.table_id() != kTotTableId || s.size < 14) return false;
  // The CRC runs over the section with its own CRC field included, which leaves 0 when the data is
  // intact.
  if (ts::crc32_mpeg(s.data, s.size) != 0) return false;
  size_t loop = get12(s.data + 8);
  if (10 + loop + 4 > s.size) return false;
  return dvb_time(s.data + 3, utc) && *utc != kUndefinedTime;
}

}  // namespace lt::guide
