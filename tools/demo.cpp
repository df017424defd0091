// lumatuner-demo: starts an emulated box on a loopback address and uses the
// library against it the way a host application would: discovery, a device
// handle from a device string, box variables, tuning with a graded status,
// two seconds of transport stream, a short channel scan and a firmware
// upload, with the library's own diagnostics in a debug log.
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lumabox/box.h"
#include "lumabox/firmware_image.h"
#include "lumatuner.h"

namespace {

std::string ip_text(uint32_t ip) {
  char buf[20];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255,
                (ip >> 8) & 255, ip & 255);
  return buf;
}

const char *color_name(uint32_t c) {
  switch (c) {
    case LUMATUNER_COLOR_GREEN:
      return "green";
    case LUMATUNER_COLOR_YELLOW:
      return "yellow";
    case LUMATUNER_COLOR_RED:
      return "red";
    default:
      return "white";
  }
}

// Receives as args whatever scan() passes after the callback, so the type read here must stay the
// int * given there.
int on_scan_event(va_list args, const char *type, const char *text) {
  int *events = va_arg(args, int *);
  (*events)++;
  std::printf("  %-8s %s\n", type, text);
  return 1;
}

// Succeeds only when the one device found is the box just started. The array has room for eight,
// so a second device that answers is listed and makes the check fail.
bool discover(const lumabox::Box &box) {
  lumatuner_found_device_t found[8];
  int n = lumatuner_discover_find_devices_custom(box.ip(), DEVICE_TYPE_ANY,
                                                 DEVICE_ID_ANY, found, 8);
  if (n < 0) {
    std::printf("discovery failed\n");
    return false;
  }
  std::printf("discovery found %d device%s\n", n, n == 1 ? "" : "s");
  for (int i = 0; i < n; i++)
    std::printf(
        "  device %08X type %u at %s (check digit %s)\n", found[i].device_id,
        found[i].device_type, ip_text(found[i].ip_addr).c_str(),
        lumatuner_discover_validate_device_id(found[i].device_id) ? "valid"
                                                                  : "INVALID");
  return n == 1 && found[0].device_id == box.device_id();
}

void show_box(lumatuner_device_t *hd) {
  char *version = nullptr;
  uint32_t version_num = 0;
  // The version text and number are used only after a result of 1; until then they hold null and
  // 0.
  if (lumatuner_device_get_version(hd, &version, &version_num) == 1)
    std::printf("version %s (%u), firmware %s\n", version, version_num,
                lumatuner_device_firmware_version_check(hd) == 1 ? "recent"
                                                                 : "too old");
  const char *model = lumatuner_device_get_model_str(hd);
  std::printf("model %s: antenna plans 0x%02X, cable plans 0x%02X\n",
              model ? model : "(unknown)",
              lumatuner_device_model_channel_map_antenna(hd),
              lumatuner_device_model_channel_map_cable(hd));
}

// Tunes by frequency, waits for the lock and prints the graded status and the program list. A
// result of 1 from the wait is not taken as a lock: the return value comes from status.locked. A
// program list that stays empty is printed as it is and does not fail the step.
bool tune(lumatuner_device_t *hd, uint32_t frequency) {
  char channel[32];
  std::snprintf(channel, sizeof(channel), "auto:%u", frequency);
  if (lumatuner_device_set_tuner_channel(hd, channel) != 1) return false;
  lumatuner_tuner_status_t status;
  if (lumatuner_device_wait_for_lock(hd, &status) != 1) return false;
  std::printf("tuned %s: lock=%s ss=%u (%s) snq=%u (%s) seq=%u (%s)\n", channel,
              status.lock_text, status.ss,
              color_name(lumatuner_device_get_tuner_status_ss_color(&status)),
              status.snq,
              color_name(lumatuner_device_get_tuner_status_snq_color(&status)),
              status.seq,
              color_name(lumatuner_device_get_tuner_status_seq_color(&status)));
  // The box announces the multiplex's programs one by one after the lock;
  // the list is complete once it stops changing.
  std::string programs;
  int same = 0;
  // At most 60 readings 250 ms apart, about 15 s. Four repeats in a row end the loop early, so a
  // list must be read five times unchanged; a change sets the count back to 0, and an empty list
  // never counts as settled.
  for (int i = 0; i < 60 && same < 4; i++) {
    char *streaminfo = nullptr;
    if (lumatuner_device_get_tuner_streaminfo(hd, &streaminfo) != 1) break;
    same = programs == streaminfo && !programs.empty() ? same + 1 : 0;
    programs = streaminfo;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::printf("programs:\n%s", programs.c_str());
  return status.locked == 1;
}

// Receives for about two seconds, 200 rounds with a 10 ms sleep, and succeeds when at least one
// byte came.
bool stream(lumatuner_device_t *hd) {
  if (lumatuner_device_stream_start(hd) != 1) return false;
  char *target = nullptr;
  if (lumatuner_device_get_tuner_target(hd, &target) == 1)
    std::printf("streaming to %s\n", target);
  uint64_t bytes = 0;
  for (int i = 0; i < 200; i++) {
    uint32_t size = 0;
    // Empties what has arrived before sleeping again, in pieces of up to 1316 * 64 = 84224 bytes;
    // 1316 is seven 188-byte transport packets. A null result means nothing more for now, not the
    // end of the stream.
    while (lumatuner_device_stream_recv(hd, 1316 * 64, &size) != nullptr)
      bytes += size;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  lumatuner_device_stream_stop(hd);
  lumatuner_video_stats_t stats;
  lumatuner_video_get_stats(lumatuner_device_get_video_sock(hd), &stats);
  std::printf("received %llu bytes in 2 s: pkt=%d te=%d miss=%d drop=%d\n",
              static_cast<unsigned long long>(bytes), stats.pkt_count,
              stats.te_count, stats.miss_count, stats.drop_count);
  lumatuner_device_debug_print_video_stats(hd);
  return bytes > 0;
}

void scan(lumatuner_device_t *hd, uint32_t frequency) {
  std::printf("scanning three us-bcast frequencies from %u Hz:\n", frequency);
  const lumatuner_channel_entry_t *pos =
      lumatuner_channel_list_first(LUMATUNER_CHANNEL_MAP_US_BCAST);
  // Moves to the first list entry at or above the frequency. With frequency 0, when main() found
  // no channel, the scan begins at the first entry.
  while (pos && lumatuner_channel_entry_frequency(pos) < frequency)
    pos = lumatuner_channel_list_next(LUMATUNER_CHANNEL_MAP_US_BCAST, pos);
  int events = 0;
  // The position is passed by address, so the three calls work on one shared place in the list. A
  // result of 0 or below ends the scan early, which main() does not count as a failure.
  for (int i = 0; i < 3; i++)
    if (channelscan_execute_single(hd, LUMATUNER_CHANNEL_MAP_US_BCAST, &pos,
                                   on_scan_event, &events) <= 0)
      break;
  std::printf("%d scan events\n", events);
}

bool upgrade(lumatuner_device_t *hd) {
  std::vector<uint8_t> image = lumabox::make_firmware_image(64 * 1024);
  FILE *f = tmpfile();
  if (!f) return false;
  std::fwrite(image.data(), 1, image.size(), f);
  // Writing left the file position at the end; without the rewind the upload would find nothing to
  // read. The temporary file vanishes when it is closed.
  std::rewind(f);
  int r = lumatuner_device_upgrade(hd, f);
  std::fclose(f);
  std::printf("firmware upload of %zu bytes: %s\n", image.size(),
              r == 1   ? "accepted"
              : r == 0 ? "refused"
                       : "failed");
  return r == 1;
}

void print_log(const char *path) {
  FILE *f = std::fopen(path, "r");
  if (!f) return;
  std::printf("debug log:\n");
  char line[2100];
  while (std::fgets(line, sizeof(line), f)) std::printf("  %s", line);
  std::fclose(f);
}

}  // namespace

// Runs the steps in order against one box. No box, a failed discovery or no handle ends the
// program at once, since the later steps need them; after that a failed step only clears ok and
// the rest still run. The exit code is 0 when tuning, streaming and the upload all succeeded, else
// 1.
int main() {
  lumabox::Box box;
  if (!box.start()) {
    std::perror("lumatuner-demo: cannot start the emulated box");
    return 1;
  }
  std::printf("emulated box %08X on %s\n", box.device_id(),
              ip_text(box.ip()).c_str());
  if (!discover(box)) return 1;

  char log_path[] = "/tmp/lumatuner-demo-XXXXXX";
  int fd = mkstemp(log_path);
  // Only the unique name is wanted: the debug log is given the path, not this descriptor.
  if (fd >= 0) close(fd);
  lumatuner_debug_t *dbg = lumatuner_debug_create();
  lumatuner_debug_set_filename(dbg, log_path);
  lumatuner_debug_set_prefix(dbg, "demo");
  lumatuner_debug_enable(dbg);

  std::string device_str = ip_text(box.ip());
  lumatuner_device_t *hd = lumatuner_device_create_from_str(device_str.c_str());
  if (!hd) {
    std::printf("no device handle for %s\n", device_str.c_str());
    return 1;
  }
  lumatuner_device_set_debug(hd, dbg);
  std::printf("device handle %s\n", lumatuner_device_get_name(hd));

  bool ok = true;
  show_box(hd);
  const lumabox::RfEnvironment rf =
      box.config().rf ? *box.config().rf : lumabox::RfEnvironment::city();
  uint32_t frequency = 0;
  // Takes the first channel that locks, is usable, has an ss of at least 25 and carries programs,
  // so that tuning and streaming have something to show. The frequency stays 0 when there is none,
  // and tune() is then skipped.
  for (const auto &c : rf.channels())
    if (c.locks && !c.unusable && c.ss >= 25 && !c.programs.empty()) {
      frequency = c.frequency;
      break;
    }
  ok = frequency != 0 && tune(hd, frequency) && ok;
  // The call stands before ok so that it runs even after an earlier failure; "ok && stream(hd)"
  // would skip it.
  ok = stream(hd) && ok;
  scan(hd, frequency);
  ok = upgrade(hd) && ok;

  // The handle goes first because it was given dbg. The log is flushed before dbg is destroyed and
  // read only afterwards, so that print_log() sees the last lines too.
  lumatuner_device_destroy(hd);
  lumatuner_debug_flush(dbg, 3000);
  lumatuner_debug_destroy(dbg);
  print_log(log_path);
  std::remove(log_path);
  box.stop();
  std::printf("%s\n", ok ? "demo finished" : "demo FAILED");
  return ok ? 0 : 1;
}
