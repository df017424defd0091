// The box's model (cached per handle), the channel plans that suit it, the
// firmware version check and the upgrade entry point.
#include <cstring>

#include "device/device.h"

namespace {

constexpr uint32_t kMinFirmwareVersion = 20070219;

}  // namespace

extern "C" {

// Asks the box once and then answers from the handle. The copy is needed because the pointer
// returned must not depend on the reply text. An empty reply leaves the cache empty, so the next
// call asks again.
const char *lumatuner_device_get_model_str(lumatuner_device_t *hd) noexcept {
  if (hd->model[0] != '\0') return hd->model;
  char *text = nullptr;
  int r = lumatuner_control_get(hd->control, "/sys/model", &text, nullptr);
  if (r < 0) return nullptr;
  // A result of 0, an answer without a value, is cached as an ATSC model; a negative one caches
  // nothing, so a later call can still succeed.
  const char *model = r == 0 ? "lumatuner_atsc" : text;
  // A reply longer than the cache is cut, never overrunning it.
  size_t n = std::strlen(model);
  // Keeps at most 31 characters, leaving one byte for the NUL.
  if (n > sizeof(hd->model) - 1) n = sizeof(hd->model) - 1;
  std::memcpy(hd->model, model, n);
  hd->model[n] = '\0';
  return hd->model;
}

// Returns 0 both when the model could not be read and when it matches neither family; the caller
// cannot tell which.
uint32_t lumatuner_device_model_channel_map_antenna(
    lumatuner_device_t *hd) noexcept {
  const char *model = lumatuner_device_get_model_str(hd);
  if (!model) return 0;
  if (std::strstr(model, "atsc")) return LUMATUNER_CHANNEL_MAP_US_BCAST;
  if (std::strstr(model, "dvbt"))
    return LUMATUNER_CHANNEL_MAP_UK_BCAST | LUMATUNER_CHANNEL_MAP_NZ_BCAST;
  return 0;
}

uint32_t lumatuner_device_model_channel_map_cable(
    lumatuner_device_t *hd) noexcept {
  const char *model = lumatuner_device_get_model_str(hd);
  if (!model) return 0;
  if (std::strstr(model, "atsc"))
    return LUMATUNER_CHANNEL_MAP_US_CABLE | LUMATUNER_CHANNEL_MAP_US_HRC |
           LUMATUNER_CHANNEL_MAP_US_IRC;
  return 0;
}

uint32_t lumatuner_device_model_channel_map_all(
    lumatuner_device_t *hd) noexcept {
  // A model read by the first call is cached, so the second normally costs no request.
  uint32_t antenna = lumatuner_device_model_channel_map_antenna(hd);
  return antenna | lumatuner_device_model_channel_map_cable(hd);
}

int lumatuner_device_firmware_version_check(lumatuner_device_t *hd) noexcept {
  uint32_t version = 0;
  // Version text that does not begin with a number arrives as 0 and so is reported as too old, not
  // as an error.
  if (lumatuner_device_get_version(hd, nullptr, &version) <= 0) return -1;
  return version < kMinFirmwareVersion ? 0 : 1;
}

int lumatuner_device_upgrade(lumatuner_device_t *hd,
                             FILE *upgrade_file) noexcept {
  // Both tuners are released by fixed number, whichever one the handle names. The results are
  // ignored, so a refusal does not stop the upgrade.
  lumatuner_control_set(hd->control, "/tuner0/channel", "none", nullptr,
                        nullptr);
  lumatuner_control_set(hd->control, "/tuner1/channel", "none", nullptr,
                        nullptr);
  return lumatuner_control_upgrade(hd->control, upgrade_file);
}

}  // extern "C"
