// The scan engine behind `lumatuner scan` and the gateway's scan.
//
// A scan tunes every frequency of the chosen plans through the library's
// channelscan_execute_single. Each tuner (of one box or of several) has
// its own device handle and thread and takes the next frequency not yet
// taken, so the frequencies are split as the tuners free up; every result
// lands in its frequency's slot, so the line-up is the same, in the same
// order, whatever the tuners. Each tuner's channel is set back to "none"
// when it is done.
//
// Thread safety: run_scan blocks its caller and calls the callbacks on the
// caller's thread only; several scans may run at once on distinct tuners.
#ifndef LUMATUNER_LINEUP_SCAN_H
#define LUMATUNER_LINEUP_SCAN_H

#include <cstdint>
#include <functional>
#include <vector>

#include "lineup.h"
#include "lumatuner.h"

namespace lt {

struct ScanProgress {
  unsigned done = 0, total = 0;
  unsigned locks = 0, programs = 0;
  double elapsed = 0;
};

struct ScanTuner {
  uint32_t device_id = 0;
  uint32_t device_ip = 0;
  uint32_t tuner = 0;
};

struct ScanRequest {
  std::vector<ScanTuner> tuners;
  uint32_t channel_map = 0;
  lumatuner_debug_t *debug = nullptr;  // borrowed; may be null
  // About ten times a second and once at the end.
  std::function<void(const ScanProgress &)> progress;
  // Each frequency as its result lands, in the order they land.
  std::function<void(const LineupFrequency &)> found;
  // Asked as often as progress; true stops the scan.
  std::function<bool()> should_stop;
};

enum ScanResult : int {
  kScanDone = 1,
  kScanRefused = 0,       // the box refused (text in *why)
  kScanUnreachable = -1,  // a box stopped answering, or no handle
  kScanStopped = -2,      // should_stop said so
};

// Scans into *out (frequencies not reached stay unscanned); the reason in
// *why when the result is not kScanDone. A request without tuners, or with
// plans that hold no frequency, is refused.
ScanResult run_scan(const ScanRequest &request, Lineup *out, std::string *why);

// Every frequency of the mask with its channels, in list order.
std::vector<LineupFrequency> plan_frequencies(uint32_t channel_map);

// The tuners of a box: /tunerN/status answered, for N from 0 up to 15.
std::vector<uint32_t> box_tuners(lumatuner_device_t *device);

// Sets the channel of each tuner of the device's box back to "none".
void release_tuners(lumatuner_device_t *device,
                    const std::vector<uint32_t> &tuners);

}  // namespace lt

#endif
