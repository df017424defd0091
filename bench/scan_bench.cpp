// Wall time of a whole us-bcast scan (68 frequencies) of tuner 0 of an
// emulated box on loopback, which receives the built-in city line-up, and
// the events the scan reported by type. The scan's waits dominate: empty
// frequencies end after one 250 ms status read, stations wait for lock,
// for the quality figure and for their program list to settle.
//
//   cmake --build build --target scan_bench
//   build/bench/scan_bench [--mask N]   (channel-map mask, default 1)
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lumabox/box.h"
#include "lumatuner.h"

namespace {

struct Counts {
  unsigned scanning = 0;
  unsigned lock_total = 0;
  unsigned locked = 0;  // "LOCK" events of a usable lock
  unsigned program = 0;
};

int count_event(va_list args, const char *type, const char *text) {
  Counts *counts = va_arg(args, Counts *);
  if (std::strcmp(type, "SCANNING") == 0) {
    counts->scanning++;
  } else if (std::strcmp(type, "LOCK") == 0) {
    counts->lock_total++;
    if (std::strncmp(text, "none", 4) != 0 && text[0] != '(') counts->locked++;
  } else if (std::strcmp(type, "PROGRAM") == 0) {
    counts->program++;
  }
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  uint32_t mask = LUMATUNER_CHANNEL_MAP_US_BCAST;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--mask") == 0 && i + 1 < argc) {
      mask = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else {
      std::fprintf(stderr, "usage: %s [--mask N]\n", argv[0]);
      return 2;
    }
  }

  lumabox::Box box;
  if (!box.start()) {
    std::fprintf(stderr, "cannot start the emulated box\n");
    return 1;
  }
  lumatuner_device_t *hd = lumatuner_device_create(DEVICE_ID_ANY, box.ip(), 0);
  if (!hd) {
    std::fprintf(stderr, "cannot create the device handle\n");
    return 1;
  }

  Counts counts;
  auto t0 = std::chrono::steady_clock::now();
  int result = channelscan_execute_all(hd, mask, count_event, &counts);
  auto t1 = std::chrono::steady_clock::now();
  double seconds = std::chrono::duration<double>(t1 - t0).count();

  unsigned frequencies = lumatuner_channel_list_frequency_count(mask);
  std::printf("mask %u: %u frequencies, result %d\n", mask, frequencies,
              result);
  std::printf("wall time %.2f s (%.0f ms per frequency)\n", seconds,
              seconds * 1000.0 / (frequencies ? frequencies : 1));
  std::printf("events: SCANNING %u, LOCK %u (%u usable), PROGRAM %u\n",
              counts.scanning, counts.lock_total, counts.locked,
              counts.program);
  std::printf("control requests %u on %u connections\n",
              box.control().requests(), box.control().connections());

  lumatuner_device_destroy(hd);
  box.stop();
  return result == 1 ? 0 : 1;
}
