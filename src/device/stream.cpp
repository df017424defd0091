// Stream control: points a tuner at this host's video receiver and passes
// reads, waits and flushes on to the receiver. A stop ends the receiver's
// waits until the next start, since no more will come.
#include <cinttypes>
#include <cstdio>

#include "device/device.h"
#include "os/os.h"
#include "video/waits.h"

namespace {

constexpr uint32_t kRingBytes = 5000000;
constexpr uint64_t kSettleMs = 64;

}  // namespace

extern "C" {

lumatuner_video_t *lumatuner_device_get_video_sock(
    lumatuner_device_t *hd) noexcept {
  if (hd->video) return hd->video;
  hd->video = lumatuner_video_create(0, kRingBytes);
  if (!hd->video) return nullptr;
  lumatuner_video_set_debug(hd->video, hd->dbg);
  return hd->video;
}

int lumatuner_device_set_tuner_target_to_local(
    lumatuner_device_t *hd) noexcept {
  lumatuner_video_t *video = lumatuner_device_get_video_sock(hd);
  if (!video) return -1;
  uint32_t addr = lumatuner_control_get_local_addr(hd->control);
  uint16_t port = lumatuner_video_get_local_port(video);
  char target[64];
  std::snprintf(target, sizeof(target),
                "%" PRIu32 ".%" PRIu32 ".%" PRIu32 ".%" PRIu32 ":%u",
                (addr >> 24) & 255, (addr >> 16) & 255, (addr >> 8) & 255,
                addr & 255, static_cast<unsigned>(port));
  return lumatuner_device_set_tuner_target(hd, target);
}

int lumatuner_device_stream_start(lumatuner_device_t *hd) noexcept {
  int r = lumatuner_device_set_tuner_target_to_local(hd);
  if (r <= 0) return r;
  lumatuner::os::sleep_ms(kSettleMs);
  lumatuner_video_flush(hd->video);
  lumatuner::video::set_waits_stopped(hd->video, false);
  return 1;
}

uint8_t *lumatuner_device_stream_recv(lumatuner_device_t *hd, uint32_t max_size,
                                      uint32_t *pactual_size) noexcept {
  if (!hd->video) return nullptr;
  return lumatuner_video_recv(hd->video, max_size, pactual_size);
}

int lumatuner_device_stream_wait(lumatuner_device_t *hd, uint32_t min_bytes,
                                 uint32_t timeout_ms) noexcept {
  if (!hd->video) return LUMATUNER_WAIT_NO_RECEIVER;
  // The handle may be destroyed by another thread while this waits: once
  // the receiver's wait returns, nothing here touches the handle again.
  return lumatuner_video_wait(hd->video, min_bytes, timeout_ms);
}

void lumatuner_device_stream_flush(lumatuner_device_t *hd) noexcept {
  if (hd->video) lumatuner_video_flush(hd->video);
}

int lumatuner_device_stream_stop(lumatuner_device_t *hd) noexcept {
  int r = lumatuner_device_set_tuner_target(hd, "none");
  // After the request, so that a host woken on another thread finds the
  // handle's session free; whatever the box said, the host wants no more.
  if (hd->video) lumatuner::video::set_waits_stopped(hd->video, true);
  return r;
}

void lumatuner_device_debug_print_video_stats(lumatuner_device_t *hd) noexcept {
  if (!lumatuner_debug_enabled(hd->dbg)) return;
  lumatuner::TunerVarName name(hd, "debug");
  char *value = nullptr;
  char *error = nullptr;
  int r = lumatuner_control_get(hd->control, name.text, &value, &error);
  if (r < 0) {
    lumatuner_debug_printf(
        hd->dbg, "video dev: communication error getting debug stats\n");
    return;
  }
  lumatuner_debug_printf(hd->dbg, "video dev: %s\n", error ? error : value);
  if (hd->video) lumatuner_video_debug_print_stats(hd->video);
}

}  // extern "C"
