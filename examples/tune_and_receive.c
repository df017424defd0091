/*
 * A C host: finds a box, opens one of its tuners from a device string,
 * tunes, reads the graded signal status, receives a few seconds of
 * transport stream and prints the receiver's counters.
 *
 *   tune_and_receive DEVICE [CHANNEL [SECONDS]]
 *
 * DEVICE is "a.b.c.d", "XXXXXXXX" or "XXXXXXXX-N" (identifier and tuner).
 * CHANNEL defaults to "auto:189000000", where the emulator's built-in city
 * has a station. Exits 0 when the stream delivered data.
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <lumatuner.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static const char *color_name(uint32_t color) {
  switch (color) {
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

/* The address in a device string of the "a.b.c.d" form, else 0 (ask every
 * local subnet). */
static uint32_t address_of(const char *device) {
  unsigned a, b, c, d;
  char rest;
  if (sscanf(device, "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) != 4) return 0;
  return (a << 24) | (b << 16) | (c << 8) | d;
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s DEVICE [CHANNEL [SECONDS]]\n", argv[0]);
    return 2;
  }
  const char *device = argv[1];
  const char *channel = argc > 2 ? argv[2] : "auto:189000000";
  int seconds = argc > 3 ? atoi(argv[3]) : 3;

  /* Discovery blocks for about a second when fewer boxes answer than asked
   * for. */
  lumatuner_found_device_t found[8];
  int n = lumatuner_discover_find_devices_custom(
      address_of(device), DEVICE_TYPE_ANY, DEVICE_ID_ANY, found, 8);
  if (n < 0) {
    fprintf(stderr, "discovery failed\n");
    return 1;
  }
  for (int i = 0; i < n; i++)
    printf("found box %08X type %u at %u.%u.%u.%u\n", found[i].device_id,
           found[i].device_type, found[i].ip_addr >> 24,
           (found[i].ip_addr >> 16) & 0xFF, (found[i].ip_addr >> 8) & 0xFF,
           found[i].ip_addr & 0xFF);

  lumatuner_device_t *hd = lumatuner_device_create_from_str(device);
  if (!hd) {
    fprintf(stderr, "no box for %s\n", device);
    return 1;
  }
  /* The name is owned by the handle and lives as long as it. */
  printf("tuner %s\n", lumatuner_device_get_name(hd));

  int ok = 0;
  lumatuner_tuner_status_t status;
  if (lumatuner_device_set_tuner_channel(hd, channel) != 1 ||
      lumatuner_device_wait_for_lock(hd, &status) != 1) {
    fprintf(stderr, "cannot tune %s\n", channel);
    goto done;
  }
  printf("%s: lock=%s ss=%u (%s) snq=%u (%s) seq=%u (%s)\n", channel,
         status.lock_text, status.ss,
         color_name(lumatuner_device_get_tuner_status_ss_color(&status)),
         status.snq,
         color_name(lumatuner_device_get_tuner_status_snq_color(&status)),
         status.seq,
         color_name(lumatuner_device_get_tuner_status_seq_color(&status)));

  if (lumatuner_device_stream_start(hd) != 1) {
    fprintf(stderr, "cannot start the stream\n");
    goto done;
  }
  unsigned long long bytes = 0;
  for (int i = 0; i < seconds * 20; i++) {
    uint32_t size;
    /* Each block stays valid until the next receive call. */
    while (lumatuner_device_stream_recv(hd, 1316 * 64, &size) != NULL)
      bytes += size;
    sleep_ms(50);
  }
  lumatuner_device_stream_stop(hd);
  lumatuner_video_stats_t stats;
  lumatuner_video_get_stats(lumatuner_device_get_video_sock(hd), &stats);
  printf("received %llu bytes in %d s: pkt=%d te=%d miss=%d drop=%d\n", bytes,
         seconds, stats.pkt_count, stats.te_count, stats.miss_count,
         stats.drop_count);
  ok = bytes > 0;

done:
  lumatuner_device_destroy(hd);
  return ok ? 0 : 1;
}
