// Daily schedules for the built-in worlds: a day of plausible shows for
// each kind of program, the station's name put into titles that carry it.
#ifndef LUMABOX_RF_SCHEDULES_H
#define LUMABOX_RF_SCHEDULES_H

#include <string>
#include <vector>

#include "lumabox/rf_env.h"

namespace lumabox {

enum class ScheduleStyle {
  kStation,   // a local station: news, talk, games, drama, a film
  kClassics,  // a second channel: old comedies and films
  kWeather,   // the forecast every half hour
  kNews,      // rolling news
  kKids,      // children's shows by day, films at night
  kSports,
  kMovies,
  kMusic,
  kShopping,
  kInfo,   // a cable system's own guide and notices
  kArts,   // documentaries, music and the arts
  kMaori,  // a channel in te reo Māori and English
};

// Shows from 00:00 to 24:00 UTC, in order; "%s" in a title or a
// description becomes the station's name. Ratings are ATSC's words
// ("TV-PG"), or minimum ages ("12") with dvb_ratings.
std::vector<RfShow> daily_schedule(ScheduleStyle style,
                                   const std::string &station,
                                   bool dvb_ratings = false);

}  // namespace lumabox

#endif
