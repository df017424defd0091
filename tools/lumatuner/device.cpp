/*
 * Turns device texts into owned library handles and words the errors for a box that refuses or
 * stays silent. The handles made here pass through attach, which connects them to the debug log,
 * so the log has to be opened before the first handle is made.
 */
#include "device.h"

#include "debug_log.h"
#include "errors.h"
#include "values.h"

namespace lt {

namespace {

Device attach(lumatuner_device_t *hd) {
  if (hd) lumatuner_device_set_debug(hd, debug_log());
  return Device(hd);
}

}  // namespace

Device open_device(const std::string &text, std::string *why) {
  DeviceText d;
  if (!parse_device_text(text, &d, why)) return nullptr;
  switch (d.kind) {
    case DeviceText::Kind::kIdentifier:
      // The library reads "XXXXXXXX-N" itself.
      return attach(lumatuner_device_create_from_str(text.c_str()));
    case DeviceText::Kind::kAddress: {
      // The tuner suffix is cut off and set separately: "a.b.c.d-1" creates a handle from
      // "a.b.c.d" and then selects tuner 1.
      std::string base = text.substr(0, text.rfind('-'));
      if (!d.has_tuner) base = text;
      Device hd = attach(lumatuner_device_create_from_str(base.c_str()));
      if (hd && d.has_tuner) lumatuner_device_set_tuner(hd.get(), d.tuner);
      if (!hd) *why = "no device handle for " + text;
      return hd;
    }
    case DeviceText::Kind::kHostName:
      break;
  }
  // The whole text first, since host names may end in a dash and digits
  // themselves.
  if (Device hd = attach(lumatuner_device_create_from_str(text.c_str())))
    return hd;
  // Reached only when the whole text gave no handle; now the part before the dash is tried as the
  // host.
  if (!d.host_base.empty()) {
    if (Device hd =
            attach(lumatuner_device_create_from_str(d.host_base.c_str()))) {
      lumatuner_device_set_tuner(hd.get(), d.tuner);
      return hd;
    }
  }
  *why = "\"" + text +
         "\" is not a device identifier (8 hexadecimal digits), an address "
         "or a known host name";
  return nullptr;
}

Device open_or_complain(const std::string &text) {
  std::string why;
  Device hd = open_device(text, &why);
  if (!hd) error("%s", why.c_str());
  return hd;
}

Device open_tuner(lumatuner_device_t *hd, uint32_t tuner) {
  uint32_t id = lumatuner_device_get_device_id(hd);
  uint32_t ip = lumatuner_device_get_device_ip(hd);
  // A zero means the value is not known yet, so the one the handle was asked for stands in.
  if (id == 0) id = lumatuner_device_get_device_id_requested(hd);
  if (ip == 0) ip = lumatuner_device_get_device_ip_requested(hd);
  return attach(lumatuner_device_create(id, ip, tuner));
}

void no_answer(const std::string &device) {
  error("%s: no answer from the box", device.c_str());
}

std::string refusal_text(lumatuner_device_t *hd, const std::string &name) {
  char *value = nullptr;
  char *err = nullptr;
  if (lumatuner_device_get_var(hd, name.c_str(), &value, &err) == 0 && err)
    return err;
  return "refused";
}

}  // namespace lt
