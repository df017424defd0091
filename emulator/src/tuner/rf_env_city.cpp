// The built-in line-up: what an antenna and a cable feed in an invented
// mid-sized city deliver. Antenna stations sit on us-bcast frequencies
// (8vsb), the cable system on us-cable ones (qam256, one qam64); the two
// sets of frequencies do not overlap, so one feed serves both scans. Each
// program carries a day's schedule, which the guide tables repeat daily.
#include "lumabox/rf_env.h"
#include "tuner/rf_schedules.h"

namespace lumabox {

namespace {

// us-bcast channel n (14..69 UHF, 7..13 VHF high) and us-cable channel n
// (23..94, 100..) in Hz.
uint32_t bcast(uint32_t n) {
  return n >= 14 ? 473000000 + (n - 14) * 6000000
                 : 177000000 + (n - 7) * 6000000;
}

uint32_t cable(uint32_t n) {
  return n >= 100 ? 651000000 + (n - 100) * 6000000
                  : 219000000 + (n - 23) * 6000000;
}

RfChannel &station(RfEnvironment &rf, uint32_t freq, uint32_t ss,
                   uint32_t snq) {
  RfChannel &c = rf.add_channel(freq, "8vsb", ss, snq);
  c.lock_ms = 600;
  c.seq_ms = 1500;
  c.streaminfo_ms = 2000;
  return c;
}

RfChannel &cable_mux(RfEnvironment &rf, uint32_t freq, const char *mod) {
  RfChannel &c = rf.add_channel(freq, mod, 96, 88);
  c.lock_ms = 300;
  c.seq_ms = 500;
  c.streaminfo_ms = 1000;
  return c;
}

}  // namespace

RfEnvironment RfEnvironment::city() {
  RfEnvironment rf;

  station(rf, bcast(9), 74, 66)
      .program(1, "9.1", "RIVERTV", daily_schedule(ScheduleStyle::kStation, "River TV"))
      .program(2, "9.2", "RIVER-2", daily_schedule(ScheduleStyle::kClassics, "River 2"));
  station(rf, bcast(17), 91, 82)
      .program(3, "3.1", "KBOX-HD", daily_schedule(ScheduleStyle::kStation, "KBOX"))
      .program(4, "3.2", "KBOX-SD", daily_schedule(ScheduleStyle::kClassics, "KBOX"))
      .program(5, "3.3", "KBOX-WX", daily_schedule(ScheduleStyle::kWeather, "KBOX"));
  station(rf, bcast(22), 88, 79)
      .program(1, "5.1", "LUMA", daily_schedule(ScheduleStyle::kStation, "Luma"))
      .program(2, "5.2", "LUMA-2", daily_schedule(ScheduleStyle::kKids, "Luma"));
  station(rf, bcast(27), 83, 71)
      .program(1, "11.1", "METRO", daily_schedule(ScheduleStyle::kStation, "Metro"))
      .program(2, "11.2", "METRO-M", daily_schedule(ScheduleStyle::kMovies, "Metro"))
      .program(3, "11.3", "METRO-L", daily_schedule(ScheduleStyle::kNews, "Metro"));
  // A distant transmitter: weak, slow to lock and to clear up.
  RfChannel &valley = station(rf, bcast(31), 54, 41);
  valley.lock_ms = 1500;
  valley.seq_ms = 3000;
  valley.program(7, "20.1", "VALLEY", daily_schedule(ScheduleStyle::kArts, "Valley"));
  station(rf, bcast(35), 79, 68).program(1, "26.1", "HARBOR", daily_schedule(ScheduleStyle::kStation, "Harbor"));
  // Heard but too noisy to decode.
  RfChannel &ghost = station(rf, bcast(40), 41, 18);
  ghost.unusable = true;
  // A carrier the demodulator never locks to.
  RfChannel &hum = station(rf, bcast(44), 31, 9);
  hum.locks = false;
  station(rf, bcast(47), 86, 76)
      .program(1, "44.1", "CITYWX", daily_schedule(ScheduleStyle::kWeather, "City"))
      .program(4, "44.4", "GRID-TV", daily_schedule(ScheduleStyle::kSports, "Grid"));

  cable_mux(rf, cable(24), "qam64")
      .program(1, "0", "CBL-INFO", daily_schedule(ScheduleStyle::kInfo, "Cable"))
      .program(2, "0", "CBL-GUIDE", daily_schedule(ScheduleStyle::kInfo, "Cable"));
  cable_mux(rf, cable(70), "qam256")
      .program(1, "0", "CBL-NEWS", daily_schedule(ScheduleStyle::kNews, "Cable"))
      .program(2, "0", "CBL-SPORT", daily_schedule(ScheduleStyle::kSports, "Cable"))
      .program(3, "0", "(encrypted)", daily_schedule(ScheduleStyle::kShopping, "Premium"))
      .program(4, "0", "(encrypted)", daily_schedule(ScheduleStyle::kShopping, "Premium"));
  cable_mux(rf, cable(71), "qam256")
      .program(1, "0", "CBL-MOVIE", daily_schedule(ScheduleStyle::kMovies, "Cable"))
      .program(2, "0", "(encrypted)", daily_schedule(ScheduleStyle::kShopping, "Premium"))
      .program(3, "0", "CBL-KIDS", daily_schedule(ScheduleStyle::kKids, "Cable"));
  cable_mux(rf, cable(78), "qam256")
      .program(10, "0", "CBL-LOCAL", daily_schedule(ScheduleStyle::kStation, "Cable Local"))
      .program(11, "0", "CBL-ARTS", daily_schedule(ScheduleStyle::kArts, "Cable"));
  cable_mux(rf, cable(100), "qam256")
      .program(1, "0", "(encrypted)", daily_schedule(ScheduleStyle::kShopping, "Premium"))
      .program(2, "0", "(encrypted)", daily_schedule(ScheduleStyle::kShopping, "Premium"))
      .program(3, "0", "CBL-MUSIC", daily_schedule(ScheduleStyle::kMusic, "Cable"));
  RfChannel &damaged = cable_mux(rf, cable(101), "qam256");
  damaged.ss = 60;
  damaged.snq = 22;
  damaged.unusable = true;

  return rf;
}

}  // namespace lumabox
