// Device strings and tuner texts as a user types them: the input up to its
// first NUL is given to lumatuner_device_create_from_str, the rest to
// lumatuner_device_set_tuner_from_str on the handle made. Sockets, clock
// and name resolution are scripted (nothing answers discovery; a name
// resolves to a hash of itself unless it holds white space), so every run
// is instant. The handle must ask for what a plain reading of the string
// gives: "XXXXXXXX" or "XXXXXXXX-N" (eight hexadecimal digits) for an
// identifier and tuner, else "a.b.c.d" (four numbers as scanf's %lu reads
// them; what follows is ignored) for an address, else a host name.
#include <cctype>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "lumatuner.h"
#include "scripted_os.h"

namespace {

using fuzz::check;

// %lu: white space, a sign, decimal digits. A minus wraps; past 32 bits a
// positive number clamps, past 64 bits any does. Advances *p; false when
// no digit.
bool read_decimal(const char **p, uint32_t *out) {
  const char *s = *p;
  while (std::isspace(static_cast<unsigned char>(*s))) s++;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') s++;
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  uint64_t v = 0;
  bool range = false;
  for (; std::isdigit(static_cast<unsigned char>(*s)); s++) {
    uint64_t d = static_cast<uint64_t>(*s - '0');
    if (v > (UINT64_MAX - d) / 10) range = true;
    v = v * 10 + d;
  }
  if (range || (!negative && v > UINT32_MAX))
    *out = UINT32_MAX;
  else
    *out = static_cast<uint32_t>(negative ? 0 - v : v);
  *p = s;
  return true;
}

uint32_t name_hash(const char *s) {
  uint32_t h = 2166136261u;
  for (; *s; s++) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return h;
}

bool resolve(const char *name, uint32_t *ip) {
  for (const char *c = name; *c; c++)
    if (std::isspace(static_cast<unsigned char>(*c))) return false;
  if (*name == '\0') return false;
  *ip = name_hash(name);
  return true;
}

struct Want {
  bool made = false;
  uint32_t id = 0, ip = 0, tuner = 0;
};

Want model(const char *s) {
  Want w;
  bool hex8 = true;
  for (int i = 0; i < 8 && hex8; i++)
    hex8 = std::isxdigit(static_cast<unsigned char>(s[i])) != 0;
  if (hex8 && (s[8] == '\0' || s[8] == '-')) {
    uint32_t tuner = 0;
    const char *t = s + 9;
    if (s[8] == '\0' || read_decimal(&t, &tuner)) {
      w.made = true;
      w.id = static_cast<uint32_t>(
          std::strtoul(std::string(s, 8).c_str(), nullptr, 16));
      w.tuner = tuner;
      return w;
    }
  }
  uint32_t n[4];
  const char *p = s;
  bool dotted = true;
  for (int i = 0; i < 4 && dotted; i++) {
    if (i > 0 && *p++ != '.') dotted = false;
    if (dotted && !read_decimal(&p, &n[i])) dotted = false;
  }
  if (dotted) {
    w.made = true;
    w.id = DEVICE_ID_ANY;
    w.ip = n[0] << 24 | n[1] << 16 | n[2] << 8 | n[3];
    return w;
  }
  uint32_t ip = 0;
  if (resolve(s, &ip) && ip != 0) {
    w.made = true;
    w.id = DEVICE_ID_ANY;
    w.ip = ip;
  }
  return w;
}

void check_name(lumatuner_device_t *hd) {
  char want[32];
  std::snprintf(want, sizeof(want), "%08" PRIX32 "-%" PRIu32,
                lumatuner_device_get_device_id(hd),
                lumatuner_device_get_tuner(hd));
  check(std::strcmp(lumatuner_device_get_name(hd), want) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 512) return 0;
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nul = input.find('\0');
  std::string device = input.substr(0, nul);
  std::string tuner_text =
      nul == std::string::npos ? std::string() : input.substr(nul + 1);
  tuner_text = tuner_text.substr(0, tuner_text.find('\0'));

  scripted::reset();
  scripted::world().resolve = resolve;
  Want w = model(device.c_str());
  lumatuner_device_t *hd = lumatuner_device_create_from_str(device.c_str());
  check((hd != nullptr) == w.made);
  if (!hd) {
    check(scripted::world().open.empty());
    return 0;
  }
  check(lumatuner_device_get_device_id_requested(hd) == w.id);
  check(lumatuner_device_get_device_ip_requested(hd) == w.ip);
  check(lumatuner_device_get_tuner(hd) == w.tuner);
  check_name(hd);

  if (nul != std::string::npos) {
    const char *p = tuner_text.c_str();
    uint32_t tuner = 0;
    bool ok = read_decimal(&p, &tuner);
    if (!ok && tuner_text.compare(0, 6, "/tuner") == 0) {
      p = tuner_text.c_str() + 6;
      ok = read_decimal(&p, &tuner);
    }
    int r = lumatuner_device_set_tuner_from_str(hd, tuner_text.c_str());
    check(r == (ok ? 1 : -1));
    check(lumatuner_device_get_tuner(hd) == (ok ? tuner : w.tuner));
    check_name(hd);
  }
  lumatuner_device_destroy(hd);
  check(scripted::world().open.empty());
  return 0;
}
