// The built-in DVB-T world, the default of a box whose model names "dvbt":
// multiplexes on uk-bcast and nz-bcast frequencies, locked as "t8qam64"
// (8 MHz, 64-QAM), whose guide is DVB SI (SDT, EIT present/following and
// schedule, TDT and TOT). Each program carries a day's schedule; texts
// with accents, the euro sign and macrons exercise the character tables.
#include "lumabox/rf_env.h"
#include "tuner/rf_schedules.h"

namespace lumabox {

namespace {

uint32_t uk(uint32_t n) { return 474000000 + (n - 21) * 8000000; }
uint32_t nz(uint32_t n) { return 506000000 + (n - 25) * 8000000; }

RfChannel &mux(RfEnvironment &rf, uint32_t freq, uint32_t ss, uint32_t snq) {
  RfChannel &c = rf.add_channel(freq, "t8qam64", ss, snq);
  c.lock_ms = 500;
  c.seq_ms = 1200;
  c.streaminfo_ms = 1500;
  return c;
}

std::vector<RfShow> dvb(ScheduleStyle style, const std::string &station) {
  return daily_schedule(style, station, true);
}

}  // namespace

RfEnvironment RfEnvironment::dvb() {
  RfEnvironment rf;
  using S = ScheduleStyle;

  // Two multiplexes of an English-language region.
  mux(rf, uk(22), 88, 80)
      .program(1, "1", "AVON ONE", lumabox::dvb(S::kStation, "Avon One"))
      .program(2, "2", "AVON TWO", lumabox::dvb(S::kArts, "Avon Two"))
      .program(3, "7", "AVON KIDS", lumabox::dvb(S::kKids, "Avon Kids"));
  std::vector<RfShow> cafe = lumabox::dvb(S::kStation, "Castle");
  for (RfShow &s : cafe)
    if (s.genre == "cooking") {
      s.title = "Café Society";
      s.description =
          "Crêpes, pâtés and a prize of €500 for the best "
          "recipe.";
    }
  mux(rf, uk(26), 81, 72)
      .program(1, "3", "CASTLE 3", cafe)
      .program(2, "30", "CASTLE FILM", lumabox::dvb(S::kMovies, "Castle"))
      .program(3, "40", "SHOPWAY", lumabox::dvb(S::kShopping, "Shopway"));

  // A multiplex of an island nation's plan, in two languages.
  mux(rf, nz(30), 84, 77)
      .program(1, "1", "TAIAO", lumabox::dvb(S::kMaori, "Taiao"))
      .program(2, "2", "KIWI NEWS", lumabox::dvb(S::kNews, "Kiwi"))
      .program(3, "6", "KIWI SPORT", lumabox::dvb(S::kSports, "Kiwi"));
  // Heard but too weak to decode.
  RfChannel &far = mux(rf, nz(34), 38, 15);
  far.unusable = true;
  return rf;
}

}  // namespace lumabox
