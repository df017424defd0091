// The radio world an emulated box's tuners see: which frequencies carry a
// signal, how strong and clean it is, how quickly a tuner locks and
// settles there, and which programs the multiplex carries.
//
// Tests build one in code with fast timings (every timing defaults to 0:
// lock at once, seq 100 at once, the program list complete at once):
//
//   lumabox::RfEnvironment rf;
//   rf.add_channel(57000000).program(3, "3.1", "KBOX-HD");
//   rf.add_channel(63000000, "qam256", 92, 80).unusable = true;
//   box.set_rf_environment(rf);
//
// Thread safety: a plain value. A box takes a copy and its tuners only
// read it.
#ifndef LUMABOX_RF_ENV_H
#define LUMABOX_RF_ENV_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumabox {

// A show of a program's daily schedule: it starts at the same time every
// day (UTC) and the multiplex's guide tables announce it for the days
// ahead (ATSC PSIP on 8vsb and qam channels, DVB SI on DVB-T ones).
struct RfShow {
  uint32_t start = 0;        // seconds after 00:00 UTC
  uint32_t duration = 1800;  // seconds
  std::string title;
  std::string description;
  // "news", "weather", "sports", "movie", "drama", "comedy", "children",
  // "cartoon", "music", "documentary", "nature", "talk", "game",
  // "cooking", "travel", "shopping", "education", "religion"; others go
  // without a genre.
  std::string genre;
  std::string rating;  // "TV-PG" (ATSC), a minimum age "12" (DVB); "" none
};

// One program of a multiplex as the stream information announces it and
// the transport stream carries it. PIDs of 0 are derived from the number:
// PMT 0x100 + 16 * (number mod 480), video PMT + 1, audio PMT + 4.
struct RfProgram {
  uint16_t number = 1;
  std::string vchannel;  // "3.1"; empty leaves it out of the line
  std::string name;      // "KBOX-HD"
  uint16_t pmt_pid = 0;
  uint16_t video_pid = 0;
  uint16_t audio_pid = 0;
  std::vector<RfShow> schedule;  // by start; empty: no guide for it

  uint16_t pmt_pid_or_default() const;
  uint16_t video_pid_or_default() const;
  uint16_t audio_pid_or_default() const;
  // "3: 3.1 KBOX-HD" (without the newline).
  std::string streaminfo_line() const;
};

struct RfChannel {
  uint32_t frequency = 0;  // Hz
  // Lock word once locked: "8vsb", "qam64", "qam256", "t8qam64"...
  std::string modulation = "8vsb";
  uint32_t ss = 80;      // signal strength, 0..100; below 25 means no signal
  uint32_t snq = 70;     // signal-to-noise quality, 0..100
  uint32_t bps = 0;      // bit rate of the multiplex; 0: the modulation's own
  uint32_t lock_ms = 0;  // tuning to lock
  uint32_t seq_ms = 0;   // lock to seq 100 (climbs evenly)
  uint32_t streaminfo_ms = 0;  // lock to the whole program list
  bool locks = true;           // false: a signal that never locks
  bool unusable = false;       // the lock shows as "(modulation)"
  // The program list changes at every read and so never settles: reads
  // alternate between the whole list and the list without its last line.
  bool streaminfo_flaps = false;
  // The last line of the program list lacks its newline.
  bool streaminfo_unterminated = false;
  std::vector<RfProgram> programs;

  // Appends a program with PIDs derived from its number; returns *this.
  RfChannel &program(uint16_t number, const std::string &vchannel,
                     const std::string &name,
                     std::vector<RfShow> schedule = {});
  // The bit rate the status reports and the stream is paced at.
  uint32_t bit_rate() const;
};

class RfEnvironment {
 public:
  // Adds the channel at frequency (replacing one already there) and
  // returns it for further settings; the reference stays valid until the
  // next add_channel.
  RfChannel &add_channel(uint32_t frequency,
                         const std::string &modulation = "8vsb",
                         uint32_t ss = 80, uint32_t snq = 70);
  // The channel a tuner set to frequency receives: one within half of the
  // 62500 Hz tuning step. Null where nothing is on the air.
  const RfChannel *find(uint32_t frequency) const;
  // Sorted by frequency. A temporary environment hands out a copy, so
  // that RfEnvironment::city().channels() does not dangle.
  const std::vector<RfChannel> &channels() const & { return channels_; }
  std::vector<RfChannel> channels() && { return std::move(channels_); }

  // Signal strength where nothing is on the air (below 25).
  uint32_t noise_ss = 8;

  // Built-in line-up: a mid-sized city's antenna channels and a cable
  // system, with realistic lock and settle times, each program with a
  // daily schedule.
  static RfEnvironment city();
  // The built-in DVB-T world: multiplexes on uk-bcast and nz-bcast
  // frequencies (lock "t8qam64"), each program with a daily schedule.
  static RfEnvironment dvb();
  // The built-in world of a box model: dvb() for a model that names
  // "dvbt", else city().
  static RfEnvironment for_model(const std::string &model);

  // Whether the box can send what each channel carries (rf_env_check.cpp):
  // names without control characters but tabs, virtual channels of one
  // word without any, program numbers from 1 and once each, PIDs
  // (derived ones too) once each and clear of the multiplex's own tables
  // (0x0000 to 0x001f, 0x1ffb and 0x1fff), no more programs than one PAT
  // section lists (253), and a program list that fits the reply a host
  // reads it in. False with the reason in *why. Loading and the tuners
  // (and so boxes) refuse an environment that fails it.
  bool check(std::string *why) const;

  // JSON form (see rf_env_json.cpp for the keys). false, with a reason in
  // *error, when the text or a value is unfit; *this is then unchanged.
  bool from_json(const std::string &text, std::string *error);
  bool load_file(const std::string &path, std::string *error);
  std::string to_json() const;

 private:
  std::vector<RfChannel> channels_;  // sorted by frequency
};

}  // namespace lumabox

#endif
