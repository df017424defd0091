// The channel scan of the lumatuner tool and its result, the line-up.
//
// A scan tunes every frequency of the chosen plans through the library's
// channelscan_execute_single. With several tuners each tuner has its own
// device handle and thread and takes the next frequency not yet taken, so
// the frequencies are split as the tuners free up; every result lands in
// its frequency's slot, so the line-up is the same, in the same order, as
// with one tuner.
//
// The line-up's JSON form is a documented, versioned format that other
// tools read (tools/lumatuner/lineup-format.md); keep it stable.
#ifndef LUMATUNER_TOOL_LINEUP_H
#define LUMATUNER_TOOL_LINEUP_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lumatuner.h"

namespace lt {

struct LineupChannel {
  std::string map;  // "us-bcast"
  unsigned number = 0;
};

// One "PROGRAM" line of a locked frequency, parsed where the text allows.
struct LineupProgram {
  std::string line;             // as the box sent it: "3: 3.1 KBOX-HD"
  int number = -1;              // program number; -1 when the line has none
  std::string virtual_channel;  // "3.1"; empty when the line has none
  std::string name;             // "KBOX-HD"; may be empty
  bool encrypted = false;       // the line says "(encrypted)"
};

struct LineupFrequency {
  uint32_t frequency = 0;
  std::vector<LineupChannel> channels;
  bool scanned = false;
  std::string lock = "none";  // the lock word: "8vsb", "(qam256)", "none"
  bool locked = false;
  bool unusable = false;  // a lock in parentheses
  uint32_t ss = 0, snq = 0, seq = 0;
  std::vector<LineupProgram> programs;
};

struct Lineup {
  uint32_t device_id = 0;
  uint32_t device_ip = 0;
  std::string model;
  uint32_t channel_map = 0;
  std::vector<LineupFrequency> frequencies;  // in the plans' frequency order
  // How the scan went; not part of the line-up proper.
  std::vector<uint32_t> tuners;
  double seconds = 0;
  std::string finished;  // UTC, ISO 8601

  unsigned signals() const;  // frequencies with ss of 25 or more, or a lock
  unsigned locks() const;
  unsigned program_count() const;
};

LineupProgram parse_program_line(const std::string &line);
// Parses a "LOCK" event's text, "8vsb (ss=91 snq=82 seq=100)".
void parse_lock_text(const std::string &text, LineupFrequency *f);

// Every frequency of the mask with its channels, in list order.
std::vector<LineupFrequency> plan_frequencies(uint32_t channel_map);

struct ScanProgress {
  unsigned done = 0, total = 0;
  unsigned locks = 0, programs = 0;
  double elapsed = 0;
};

struct ScanRequest {
  // The box: the tuners come from its address and identifier.
  lumatuner_device_t *device = nullptr;
  uint32_t channel_map = 0;
  std::vector<uint32_t> tuners;
  // Called on the calling thread about ten times a second and once at
  // the end.
  std::function<void(const ScanProgress &)> progress;
  // Asked as often; true stops the scan (result 0 with *stopped set).
  std::function<bool()> should_stop;
};

// Scans into *out: 1 done, 0 the box refused (text in *why), -1 the box
// stopped answering, -2 stopped on request.
int run_scan(const ScanRequest &request, Lineup *out, std::string *why);

// Sets the channel of each tuner back to "none".
void release_tuners(lumatuner_device_t *device,
                    const std::vector<uint32_t> &tuners);

// The tuners of the box: /tunerN/status answered, for N from 0 up.
std::vector<uint32_t> box_tuners(lumatuner_device_t *device);

std::string lineup_json(const Lineup &lineup);
std::string lineup_csv(const Lineup &lineup);
std::string lineup_text(const Lineup &lineup);

}  // namespace lt

#endif
