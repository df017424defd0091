// The lumatuner tool's value parsers, every one fed the same text: a
// frequency, a device string, a number of seconds, a plan list and a tuner
// list. Whatever a parser accepts must read back the same from the text
// the tool would write for it, and a device string must name what the
// library makes of it: the identifier, address and tuner that
// lumatuner_device_create_from_str asks for (on scripted sockets, so no
// name is resolved and nothing is sent).
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "fuzz_support.h"
#include "lumatuner.h"
#include "plans.h"
#include "scripted_os.h"
#include "texts.h"
#include "values.h"

namespace {

using fuzz::check;

bool all_digits(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

void frequency(const std::string &text) {
  uint32_t hz = 0;
  bool ok = lt::parse_frequency(text, &hz);
  if (all_digits(text)) {
    // Plain hertz: exactly the number, from 1 to 4294967295.
    uint64_t v = 0;
    for (char c : text) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > UINT32_MAX) break;
    }
    check(ok == (v >= 1 && v <= UINT32_MAX));
    if (ok) check(hz == v);
  }
  if (!ok) return;
  check(hz >= 1);
  uint32_t again = 0;
  check(lt::parse_frequency(std::to_string(hz), &again) && again == hz);
  check(lt::parse_frequency(std::to_string(hz) + "Hz", &again) && again == hz);
}

lt::DeviceText reparse(const std::string &text) {
  lt::DeviceText d;
  std::string why;
  check(lt::parse_device_text(text, &d, &why));
  return d;
}

void device(const std::string &text) {
  lt::DeviceText d;
  std::string why;
  if (!lt::parse_device_text(text, &d, &why)) {
    check(!why.empty());
    return;
  }
  std::string tuner = d.has_tuner ? "-" + std::to_string(d.tuner) : "";
  switch (d.kind) {
    case lt::DeviceText::Kind::kIdentifier: {
      check(std::strtoul(text.substr(0, 8).c_str(), nullptr, 16) == d.id);
      lt::DeviceText r = reparse(lt::hex_id(d.id) + tuner);
      check(r.kind == d.kind && r.id == d.id && r.has_tuner == d.has_tuner &&
            r.tuner == d.tuner);
      lumatuner_device_t *hd = lumatuner_device_create_from_str(text.c_str());
      check(hd != nullptr);
      check(lumatuner_device_get_device_id_requested(hd) == d.id);
      check(lumatuner_device_get_tuner(hd) == d.tuner);
      lumatuner_device_destroy(hd);
      break;
    }
    case lt::DeviceText::Kind::kAddress: {
      check(d.ip != 0);
      check(!d.has_tuner || d.tuner <= 999);
      lt::DeviceText r = reparse(lt::ip_text(d.ip) + tuner);
      check(r.kind == d.kind && r.ip == d.ip && r.has_tuner == d.has_tuner &&
            r.tuner == d.tuner);
      std::string base = d.has_tuner ? text.substr(0, text.rfind('-')) : text;
      lumatuner_device_t *hd = lumatuner_device_create_from_str(base.c_str());
      check(hd != nullptr);
      check(lumatuner_device_get_device_ip_requested(hd) == d.ip);
      lumatuner_device_destroy(hd);
      break;
    }
    case lt::DeviceText::Kind::kHostName:
      for (char c : text)
        check(std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
              c == '.' || c == '_');
      // No name resolves here: the library must not read a host name, or
      // the name before its tuner, as an identifier or an address of its
      // own (with tuner 0, say).
      check(lumatuner_device_create_from_str(text.c_str()) == nullptr);
      check(d.host_base.empty() ||
            lumatuner_device_create_from_str(d.host_base.c_str()) == nullptr);
      if (!d.has_tuner) {
        check(d.host_base.empty());
        break;
      }
      {
        // text is host_base, a dash and 1 to 3 digits that are the tuner.
        check(!d.host_base.empty() && text.size() > d.host_base.size() + 1);
        check(text.compare(0, d.host_base.size(), d.host_base) == 0);
        check(text[d.host_base.size()] == '-');
        std::string digits = text.substr(d.host_base.size() + 1);
        check(all_digits(digits) && digits.size() <= 3);
        check(std::stoul(digits) == d.tuner);
      }
      break;
  }
}

void seconds(const std::string &text) {
  double v = 0;
  if (!lt::parse_seconds(text, &v)) return;
  check(std::isfinite(v));
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%.17g", v);
  double again = 0;
  check(lt::parse_seconds(buf, &again) && again == v);
  // The progress lines' form of it: H:MM:SS or M:SS.
  std::string clock = lt::clock_text(v);
  size_t colon = clock.find(':');
  check(colon != std::string::npos && colon > 0);
  for (size_t i = 0; i < clock.size(); i++)
    check(std::isdigit(static_cast<unsigned char>(clock[i])) ||
          (clock[i] == ':' && (clock.size() - i) % 3 == 0));
}

std::string joined(const std::vector<std::string> &names, const char *sep) {
  std::string out;
  for (const std::string &n : names) out += (out.empty() ? "" : sep) + n;
  return out;
}

void plans(const std::string &text) {
  uint32_t every = 0;
  for (const lt::PlanName &p : lt::plan_names()) every |= p.map;
  uint32_t mask = 0;
  std::string why;
  if (!lt::parse_plan_list(text, &mask, &why)) {
    check(!why.empty());
    return;
  }
  check(mask != 0 && (mask & ~every) == 0);
  for (const char *sep : {",", " "}) {
    uint32_t again = 0;
    check(lt::parse_plan_list(joined(lt::plan_list(mask), sep), &again, &why));
    check(again == mask);
  }
}

void tuners(const std::string &text) {
  std::vector<uint32_t> list;
  if (!lt::parse_tuner_list(text, &list)) return;
  check(!list.empty());
  std::set<uint32_t> seen;
  std::vector<std::string> names;
  for (uint32_t t : list) {
    check(t < 100 && seen.insert(t).second);
    names.push_back(std::to_string(t));
  }
  std::vector<uint32_t> again;
  check(lt::parse_tuner_list(joined(names, ","), &again) && again == list);
}

bool no_name_resolves(const char *, uint32_t *) { return false; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 256) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  scripted::reset();
  scripted::world().resolve = no_name_resolves;
  frequency(text);
  device(text);
  seconds(text);
  plans(text);
  tuners(text);
  check(scripted::world().open.empty());
  return 0;
}
