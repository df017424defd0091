/*
 * Creates, names, retargets and destroys device handles, and supplies the number scanner used
 * wherever this library reads figures from text. Creation from a string tries an id, then a dotted
 * address, then a host name; each form ends in lumatuner_device_create, which makes the control
 * session and then applies the id, address and tuner through the public setters. Both setters
 * finish in refresh_name, so the display name follows the handle's target and the cached model is
 * forgotten. The remaining getters read the handle or ask its control session.
 */
#include "device/device.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os/os.h"

namespace lumatuner {

TunerVarName::TunerVarName(const lumatuner_device_t *hd, const char *leaf) {
  std::snprintf(text, sizeof(text), "/tuner%" PRIu32 "/%s", hd->tuner, leaf);
}

bool scan_u32(const char **p, int base, uint32_t *out) {
  const char *s = *p;
  while (std::isspace(static_cast<unsigned char>(*s))) s++;
  // The sign is only noted here, as strtoull handles it itself: "-1" comes back as the largest
  // 64-bit value, and its low 32 bits give 0xFFFFFFFF. Without the flag the decimal clamp would
  // catch every such number.
  bool negative = *s == '-';
  const char *digits = (*s == '+' || *s == '-') ? s + 1 : s;
  unsigned char first = static_cast<unsigned char>(*digits);
  // strtoull returns 0 both for "0" and for text with no number, so the first digit is checked
  // beforehand to tell them apart.
  if (!(base == 16 ? std::isxdigit(first) : std::isdigit(first))) return false;
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success; a stale ERANGE would turn a
  // good number into UINT32_MAX.
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, base);
  // A negative number wraps as scanf's does. Past 32 bits, a hexadecimal
  // word keeps its low bits (it is a bit pattern), a decimal quantity
  // clamps.
  if (errno == ERANGE || (base == 10 && !negative && v > UINT32_MAX))
    v = UINT32_MAX;
  *out = static_cast<uint32_t>(v);
  *p = end;
  return true;
}

}  // namespace lumatuner

namespace {

using lumatuner::scan_u32;

void refresh_name(lumatuner_device_t *hd) {
  // An empty model means "not fetched yet" to lumatuner_device_get_model_str, so the next query
  // asks the box now addressed.
  hd->model[0] = '\0';
  uint32_t id = lumatuner_control_get_device_id(hd->control);
  // Id 0x1234ABCD with tuner 1 gives "1234ABCD-1". The longest result is 19 characters, well
  // inside name.
  std::snprintf(hd->name, sizeof(hd->name), "%08" PRIX32 "-%" PRIu32, id,
                hd->tuner);
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)); }

// "XXXXXXXX" or "XXXXXXXX-N".
lumatuner_device_t *create_from_id_form(const char *s) {
  // The NUL is not a hex digit, so a short string ends the loop before anything past it is read.
  for (int i = 0; i < 8; i++)
    if (!is_hex(s[i])) return nullptr;
  const char *p = s;
  uint32_t id = 0, tuner = 0;
  // A ninth hex digit would be scanned too, but the test of s[8] below then refuses the string.
  if (!scan_u32(&p, 16, &id)) return nullptr;
  if (s[8] == '-') {
    const char *t = s + 9;
    if (!scan_u32(&t, 10, &tuner)) return nullptr;
  } else if (s[8] != '\0') {
    return nullptr;
  }
  return lumatuner_device_create(id, 0, tuner);
}

// "a.b.c.d", each number unchecked; what follows is ignored.
lumatuner_device_t *create_from_dotted_form(const char *s) {
  uint32_t n[4];
  const char *p = s;
  for (int i = 0; i < 4; i++) {
    // The dot is consumed only before the second, third and fourth numbers.
    if (i > 0 && *p++ != '.') return nullptr;
    if (!scan_u32(&p, 10, &n[i])) return nullptr;
  }
  uint32_t ip = (n[0] << 24) | (n[1] << 16) | (n[2] << 8) | n[3];
  return lumatuner_device_create(DEVICE_ID_ANY, ip, 0);
}

lumatuner_device_t *create_from_host_name(const char *s) {
  uint32_t ip = 0;
  // Address 0 counts as a failure: the id form passes 0 for "address not known", and here there is
  // no id to go by instead.
  if (!lumatuner::os::resolve_ipv4(s, "65001", &ip) || ip == 0) return nullptr;
  return lumatuner_device_create(DEVICE_ID_ANY, ip, 0);
}

}  // namespace

extern "C" {

lumatuner_device_t *lumatuner_device_create(uint32_t device_id,
                                            uint32_t device_ip,
                                            uint32_t tuner) noexcept {
  // The parentheses zero the whole record, so video and dbg start null, which the tests of
  // hd->video rely on.
  auto *hd = new (std::nothrow) lumatuner_device_t();
  if (!hd) return nullptr;
  hd->control = lumatuner_control_create(0, 0);
  if (!hd->control) {
    delete hd;
    return nullptr;
  }
  lumatuner_device_set_device(hd, device_id, device_ip);
  lumatuner_device_set_tuner(hd, tuner);
  return hd;
}

lumatuner_device_t *lumatuner_device_create_from_str(
    const char *device_str) noexcept {
  if (!device_str) return nullptr;
  // The order decides ambiguous strings: a host called "deadbeef" is taken as a device id and
  // never looked up.
  lumatuner_device_t *hd = create_from_id_form(device_str);
  if (!hd) hd = create_from_dotted_form(device_str);
  if (!hd) hd = create_from_host_name(device_str);
  return hd;
}

// Accepts null. The debug log is not destroyed here, since the handle only borrows it.
void lumatuner_device_destroy(lumatuner_device_t *hd) noexcept {
  if (!hd) return;
  if (hd->video) lumatuner_video_destroy(hd->video);
  lumatuner_control_destroy(hd->control);
  delete hd;
}

void lumatuner_device_set_device(lumatuner_device_t *hd, uint32_t device_id,
                                 uint32_t device_ip) noexcept {
  lumatuner_control_set_device(hd->control, device_id, device_ip);
  refresh_name(hd);
}

void lumatuner_device_set_tuner(lumatuner_device_t *hd,
                                uint32_t tuner) noexcept {
  hd->tuner = tuner;
  refresh_name(hd);
}

int lumatuner_device_set_tuner_from_str(lumatuner_device_t *hd,
                                        const char *tuner_str) noexcept {
  const char *p = tuner_str;
  uint32_t tuner = 0;
  // Accepts "1" as well as "/tuner1"; text after the number is ignored, so "/tuner1/status" also
  // selects tuner 1. On -1 the handle keeps its tuner.
  if (!scan_u32(&p, 10, &tuner)) {
    if (std::strncmp(tuner_str, "/tuner", 6) != 0) return -1;
    p = tuner_str + 6;
    if (!scan_u32(&p, 10, &tuner)) return -1;
  }
  lumatuner_device_set_tuner(hd, tuner);
  return 1;
}

void lumatuner_device_set_debug(lumatuner_device_t *hd,
                                lumatuner_debug_t *dbg) noexcept {
  // Kept in the handle because the receiver may not exist yet; lumatuner_device_get_video_sock
  // passes it on when it makes one.
  hd->dbg = dbg;
  lumatuner_control_set_debug(hd->control, dbg);
  if (hd->video) lumatuner_video_set_debug(hd->video, dbg);
}

uint32_t lumatuner_device_get_device_id(lumatuner_device_t *hd) noexcept {
  return lumatuner_control_get_device_id(hd->control);
}

uint32_t lumatuner_device_get_device_ip(lumatuner_device_t *hd) noexcept {
  return lumatuner_control_get_device_ip(hd->control);
}

uint32_t lumatuner_device_get_device_id_requested(
    lumatuner_device_t *hd) noexcept {
  return lumatuner_control_get_device_id_requested(hd->control);
}

uint32_t lumatuner_device_get_device_ip_requested(
    lumatuner_device_t *hd) noexcept {
  return lumatuner_control_get_device_ip_requested(hd->control);
}

uint32_t lumatuner_device_get_tuner(lumatuner_device_t *hd) noexcept {
  return hd->tuner;
}

// Points into the handle: the text changes with either setter and is gone after destroy.
const char *lumatuner_device_get_name(lumatuner_device_t *hd) noexcept {
  return hd->name;
}

lumatuner_control_t *lumatuner_device_get_control_sock(
    lumatuner_device_t *hd) noexcept {
  return hd->control;
}

uint32_t lumatuner_device_get_local_machine_addr(
    lumatuner_device_t *hd) noexcept {
  return lumatuner_control_get_local_addr(hd->control);
}

}  // extern "C"
