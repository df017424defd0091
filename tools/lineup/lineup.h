// The line-up: what a channel scan found, as the tool and the gateway both
// keep it. One model, one reader and one writer of its documented JSON
// form (tools/lumatuner/lineup-format.md), the box's program-line and
// lock-text parsers, and the scan engine that fills it (scan.h).
#ifndef LUMATUNER_LINEUP_LINEUP_H
#define LUMATUNER_LINEUP_LINEUP_H

#include <cstdint>
#include <string>
#include <vector>

namespace lt {

struct LineupChannel {
  std::string map;  // "us-bcast"
  unsigned number = 0;
};

// One "PROGRAM" line of a locked frequency, parsed where the text allows.
// The texts are the box's bytes; the writers make them valid UTF-8.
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
  uint32_t device_id = 0;  // the box whose tuner scanned it; 0 unknown
};

struct LineupDevice {
  uint32_t id = 0;
  uint32_t ip = 0;
  std::string model;
};

// A tuner that took part in a scan.
struct LineupTuner {
  uint32_t device_id = 0;
  uint32_t tuner = 0;
};

struct Lineup {
  // Every box scanned, in the order of the scan's tuners; the first is
  // the document's "device".
  std::vector<LineupDevice> devices;
  uint32_t channel_map = 0;
  std::vector<LineupFrequency> frequencies;  // in the plans' frequency order
  // How the scan went; not part of the line-up proper.
  std::vector<LineupTuner> tuners;
  double seconds = 0;
  std::string finished;  // UTC, ISO 8601

  unsigned signals() const;  // frequencies with a signal (heard())
  unsigned locks() const;
  unsigned program_count() const;
};

// Signal strength from which a frequency counts as heard without a lock.
constexpr uint32_t kHeardStrength = 25;
// A signal worth listing: ss of kHeardStrength or more, or any lock.
bool heard(const LineupFrequency &f);

// A scan's line-up merged into the one kept: each frequency the scan
// reached replaces the kept one (their channels joined), except that a
// frequency where the scan found nothing keeps the programs found there
// under plans the scan did not cover (a cable scan does not wipe the
// antenna's programs on a shared frequency); frequencies the scan did not
// reach stay. The scan's run (tuners, time) becomes the document's.
Lineup merge_lineups(const Lineup &kept, const Lineup &scan);

// "3: 3.1 KBOX-HD": the program number before a colon (0 to 65535, digits
// only, spaces around it allowed), then a virtual channel ("9", "9.1" or
// "9-1") when the line has a number, then the name.
LineupProgram parse_program_line(const std::string &line);
// A "LOCK" event's text, "8vsb (ss=91 snq=82 seq=100)", into f's lock
// members; marks f scanned.
void parse_lock_text(const std::string &text, LineupFrequency *f);

}  // namespace lt

#endif
