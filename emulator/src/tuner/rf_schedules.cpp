/*
 * Turns one-day tables of shows into the list a program carries, for a given schedule style.
 * daily_schedule() either points at a table and converts its rows, or lets every_half_hour()
 * generate a day of like shows; both ways fill the same vector. Clock text and minutes become
 * seconds from the start of the day, and fill() puts the station's name where a text has the
 * marker. Ratings stay ATSC words until one last pass, which may turn them into DVB ages. The
 * tables are constant, so calls share no changing state.
 */
#include "tuner/rf_schedules.h"

#include <cstdio>

namespace lumabox {

namespace {

// A row of a day table. Its pointers refer to string literals, which live as long as the process,
// so nothing here is copied or freed.
struct Slot {
  // Read by seconds_of(), which needs the colon. "24:00" is not used as a start; the end of the
  // day is reached by the last row's length.
  const char *at;  // "HH:MM"
  // Not derived from the next row, so the two must be kept in step: 22:00 plus 35 minutes has to
  // meet the row at 22:35, or the day gets a gap or an overlap.
  unsigned minutes;
  // May hold one "%s" for the station's name; fill() replaces the first one only.
  const char *title;
  const char *description;
  const char *genre;
  // An ATSC word, or an empty string for a show without a rating. Not null, because a std::string
  // is made from it.
  const char *rating;
};

// One day of a station, long enough for every hour to be covered.
const Slot kStation[] = {
    {"00:00", 60, "Late Movie: The Lighthouse Keeper",
     "A keeper on a remote island finds a stranger washed ashore and a "
     "logbook that does not match his own. A slow-burning mystery of "
     "storms, signals and a town that would rather forget; restored from "
     "the original negative, with the director's closing scene.",
     "movie", "TV-14"},
    {"01:00", 120, "Overnight Replay", "The best of the day's programmes.",
     "talk", "TV-G"},
    {"03:00", 180, "Paid Programming", "Advertiser-supplied programming.",
     "shopping", ""},
    {"06:00", 120, "%s Morning Report",
     "Traffic, weather and the overnight headlines every fifteen minutes.",
     "news", "TV-G"},
    {"08:00", 60, "Good Morning, River Valley",
     "Guests, recipes and the day ahead in the valley.", "talk", "TV-G"},
    {"09:00", 60, "The Price Is Close",
     "Contestants guess the price of "
     "everyday things for a chance at the grand prize.",
     "game", "TV-G"},
    {"10:00", 60, "Hospital Ridge", "A new surgeon arrives; old rivals meet.",
     "drama", "TV-14"},
    {"11:00", 60, "Kitchen Table",
     "Home cooks bring one family recipe each week.", "cooking", "TV-G"},
    {"12:00", 30, "%s News at Noon", "Local news, weather and sport.", "news",
     "TV-G"},
    {"12:30", 90, "Afternoon Matinee: Two Roads West",
     "Two brothers drive a herd across the plains in the dry year.", "movie",
     "TV-PG"},
    {"14:00", 60, "Courtroom Seven", "Small claims argued before the judge.",
     "talk", "TV-PG"},
    {"15:00", 60, "Word Ladder", "A word game for the whole family.", "game",
     "TV-G"},
    {"16:00", 60, "Wild Valley",
     "The river's otters and herons, season by "
     "season.",
     "nature", "TV-G"},
    {"17:00", 60, "%s News at Five", "The day's news, weather and sport.",
     "news", "TV-G"},
    {"18:00", 30, "%s News at Six", "The evening bulletin.", "news", "TV-G"},
    {"18:30", 30, "Quiz Night", "Three teams, nine rounds.", "game", "TV-G"},
    {"19:00", 60, "Harbour Lights", "The fishing town faces a hard winter.",
     "drama", "TV-PG"},
    {"20:00", 60, "The Neighbours Upstairs", "A comedy of thin walls.",
     "comedy", "TV-PG"},
    {"21:00", 60, "Precinct North", "Detectives follow a stolen violin.",
     "drama", "TV-14"},
    {"22:00", 35, "%s Late News", "The day's news and tomorrow's weather.",
     "news", "TV-G"},
    {"22:35", 85, "Tonight with the Band", "Talk, music and a late guest.",
     "talk", "TV-14"},
};

// The lengths of a table must add up to 1440 minutes. Here 2 + 4 + 3 + 3 + 4 + 2 + 2 + 2 + 2 hours
// make 24.
const Slot kClassics[] = {
    {"00:00", 120, "Classic Film: Harbour of Fog",
     "A ship's cook and a stowaway in a black-and-white thriller.", "movie",
     "TV-PG"},
    {"02:00", 240, "Classic Comedies", "Half-hour comedies from the archive.",
     "comedy", "TV-G"},
    {"06:00", 180, "Cartoon Classics", "Animated shorts from the archive.",
     "cartoon", "TV-Y"},
    {"09:00", 180, "Westerns Morning", "Two westerns back to back.", "movie",
     "TV-PG"},
    {"12:00", 240, "Sitcom Afternoon", "Family comedies, one after another.",
     "comedy", "TV-G"},
    {"16:00", 120, "Game Show Hour", "Old game shows with their prizes.",
     "game", "TV-G"},
    {"18:00", 120, "Classic Detectives", "A case a week, solved by Sunday.",
     "drama", "TV-PG"},
    {"20:00", 120, "Saturday Night Film Club", "A film and its story.", "movie",
     "TV-PG"},
    {"22:00", 120, "Comedy Late", "Sketches and stand-up from the archive.",
     "comedy", "TV-14"},
};

// With DVB ratings this whole channel carries no ages, since TV-G, TV-Y and TV-Y7 have no entry in
// dvb_age().
const Slot kKids[] = {
    {"00:00", 360, "Night Films", "Family films through the night.", "movie",
     "TV-G"},
    {"06:00", 60, "Wake Up, Little Bear", "Songs and stories for the morning.",
     "children", "TV-Y"},
    {"07:00", 60, "Puzzle Bus", "The bus stops where a puzzle needs solving.",
     "children", "TV-Y"},
    {"08:00", 120, "Cartoon Parade", "Animated adventures.", "cartoon",
     "TV-Y7"},
    {"10:00", 120, "Make and Do", "Crafts from things in the house.",
     "children", "TV-Y"},
    {"12:00", 180, "Story Time", "Picture books read aloud.", "children",
     "TV-Y"},
    {"15:00", 180, "After School", "Science, quizzes and cartoons.", "children",
     "TV-Y7"},
    {"18:00", 120, "Family Film", "A film for all ages.", "movie", "TV-G"},
    {"20:00", 240, "Bedtime Stories", "Gentle stories into the night.",
     "children", "TV-Y"},
};

// Only the 20:00 row has an age in DVB form: its TV-14 becomes "15", while the TV-G rows become
// empty.
const Slot kSports[] = {
    {"00:00", 360, "Sports Replay", "The day's matches again.", "sports",
     "TV-G"},
    {"06:00", 120, "Sports Morning", "Results, tables and the week ahead.",
     "sports", "TV-G"},
    {"08:00", 240, "Cycling: Valley Tour", "Stage coverage of the race.",
     "sports", "TV-G"},
    {"12:00", 180, "Football: City v Harbour", "Live from the stadium.",
     "sports", "TV-G"},
    {"15:00", 180, "Tennis: Lakeside Open", "Quarter-finals.", "sports",
     "TV-G"},
    {"18:00", 120, "Basketball Tonight", "The night's game.", "sports", "TV-G"},
    {"20:00", 120, "Fight Night", "Boxing from the Arena.", "sports", "TV-14"},
    {"22:00", 120, "Sports Late", "Highlights and interviews.", "sports",
     "TV-G"},
};

// Twelve rows of two hours, so a change to one length moves the start of each later row. The 22:00
// row is the only one in these tables with TV-MA, and so the only one to reach age 18.
const Slot kMovies[] = {
    {"00:00", 120, "Midnight Film: The Long Tunnel",
     "Trapped miners and a rescue against the clock.", "movie", "TV-14"},
    {"02:00", 120, "The Quiet Orchard", "An orchard passes to a stranger.",
     "movie", "TV-PG"},
    {"04:00", 120, "Paper Moons", "A printer's apprentice falls in love.",
     "movie", "TV-PG"},
    {"06:00", 120, "The Last Ferry", "A storm strands a ferry's passengers.",
     "movie", "TV-PG"},
    {"08:00", 120, "Mountain Post", "A postman's winter on the high road.",
     "movie", "TV-G"},
    {"10:00", 120, "Dinner at Eight", "Six guests and one secret.", "movie",
     "TV-PG"},
    {"12:00", 120, "Glass City", "A detective in a city of mirrors.", "movie",
     "TV-14"},
    {"14:00", 120, "Blue Harvest", "A farming family's last season.", "movie",
     "TV-PG"},
    {"16:00", 120, "The Clockmaker's Daughter",
     "She repairs the town clock and its history.", "movie", "TV-G"},
    {"18:00", 120, "Northern Lights", "Two scientists at a polar station.",
     "movie", "TV-PG"},
    {"20:00", 120, "Premiere: Seven Bridges",
     "A courier has one night to cross a city divided by its river and "
     "seven bridges, each held by someone who wants the parcel she "
     "carries. Premiere of the new restoration.",
     "movie", "TV-14"},
    {"22:00", 120, "Night Train South", "A thriller on the sleeper train.",
     "movie", "TV-MA"},
};

// A row becomes one show whatever its length: the first gives a single entry of 21600 seconds, not
// six of an hour.
const Slot kMusic[] = {
    {"00:00", 360, "Night Mix", "Music videos through the night.", "music",
     "TV-PG"},
    {"06:00", 180, "Morning Hits", "The chart, counted down.", "music", "TV-G"},
    {"09:00", 180, "Classical Hour", "Orchestras and soloists.", "music",
     "TV-G"},
    {"12:00", 240, "Request Line", "Songs the viewers asked for.", "music",
     "TV-G"},
    {"16:00", 120, "Jazz at Four", "Small bands, big sound.", "music", "TV-G"},
    {"18:00", 180, "Live Session", "A band plays live in the studio.", "music",
     "TV-PG"},
    {"21:00", 180, "Concert of the Week", "A full concert from the Arena.",
     "music", "TV-PG"},
};

// The empty ratings stay empty in both systems, because dvb_age() answers an unknown word with an
// empty string.
const Slot kShopping[] = {
    {"00:00", 360, "Night Deals", "Offers through the night.", "shopping", ""},
    {"06:00", 180, "Kitchen Corner", "Pans, knives and gadgets.", "shopping",
     ""},
    {"09:00", 180, "Style at Home", "Linen, lamps and rugs.", "shopping", ""},
    {"12:00", 240, "Garden Shop", "Tools and plants for the season.",
     "shopping", ""},
    {"16:00", 240, "Gadget Hour", "Electronics at a price.", "shopping", ""},
    {"20:00", 240, "Jewellery Box", "Rings, watches and chains.", "shopping",
     ""},
};

// The last row shows how a day closes: 20:00 is second 72000, and 240 minutes add 14400, which
// gives exactly 86400.
const Slot kArts[] = {
    {"00:00", 360, "Arts Overnight", "Documentaries from the archive.",
     "documentary", "TV-G"},
    {"06:00", 120, "Gallery Walk", "A museum's rooms, slowly.", "documentary",
     "TV-G"},
    {"08:00", 120, "Opera in Brief", "The great operas in an hour each.",
     "music", "TV-G"},
    {"10:00", 120, "Makers", "Potters, weavers and smiths at work.",
     "documentary", "TV-G"},
    {"12:00", 180, "The Ocean Floor", "Life where light never reaches.",
     "nature", "TV-G"},
    {"15:00", 180, "Poets' Corner", "Readings and conversation.", "education",
     "TV-G"},
    {"18:00", 120, "Stage Tonight", "A play from the city theatre.", "drama",
     "TV-PG"},
    {"20:00", 240, "Symphony Night", "The city orchestra in concert.", "music",
     "TV-G"},
};

// Letters with macrons take two bytes each in UTF-8, so "Pō Kiriata" has 10 characters but 11
// bytes. Code that limits these texts by size has to cut between characters. The search in fill()
// is not disturbed, as "%s" is plain ASCII.
const Slot kMaori[] = {
    {"00:00", 360, "Pō Kiriata",
     "Ngā kiriata o te pō. Films through the "
     "night.",
     "movie", "TV-PG"},
    {"06:00", 60, "Ata Mārie", "He kōrero mō te rā. The morning programme.",
     "talk", "TV-G"},
    {"07:00", 120, "Tamariki",
     "Waiata me ngā kōrero mō ngā tamariki. "
     "Songs and stories for children.",
     "children", "TV-Y"},
    {"09:00", 180, "Kōrero Mai", "Learn te reo Māori, one phrase a day.",
     "education", "TV-G"},
    {"12:00", 60, "Te Karere o te Rā", "Ngā kōrero o te rā. The midday news.",
     "news", "TV-G"},
    {"13:00", 180, "Whenua",
     "Te taiao me ōna tāngata. The land and its "
     "people.",
     "documentary", "TV-G"},
    {"16:00", 120, "Hākinakina", "Sport from around the motu.", "sports",
     "TV-G"},
    {"18:00", 60, "Te Karere", "Ngā kōrero o te pō. The evening news.", "news",
     "TV-G"},
    {"19:00", 120, "Waiata", "Kapa haka and music.", "music", "TV-G"},
    {"21:00", 180, "Kiriata: Te Awa Roa",
     "He kōrero mō tētahi whānau e hoe ana i te awa roa ki te kāinga o ō "
     "rātou tūpuna. A family paddles the long river back to their "
     "ancestors' home, and each bend brings a story of those who went "
     "before. In te reo Māori with English subtitles.",
     "movie", "TV-PG"},
};

// Clock text to seconds since 00:00: "22:35" gives 22 * 3600 + 35 * 60 = 81300.
uint32_t seconds_of(const char *hhmm) {
  // Zeroed first because sscanf() leaves untouched what it cannot match; text without a number
  // counts as midnight.
  unsigned h = 0, m = 0;
  // %u reads decimal, so the leading zero of "08:00" does no harm. %i would take it for octal and
  // stop at the 8.
  std::sscanf(hhmm, "%u:%u", &h, &m);
  return h * 3600 + m * 60;
}

// Works by text search and not by printf, so other percent signs in the text or in the name have
// no meaning. For a station called River, "%s News at Noon" becomes "River News at Noon".
std::string fill(const char *text, const std::string &station) {
  std::string s = text;
  size_t at = s.find("%s");
  // Without a marker find() gives npos, and replace() would throw on that position, so such a text
  // is returned as it is. The 2 is the length of the marker.
  if (at != std::string::npos) s.replace(at, 2, station);
  return s;
}

// ATSC's TV rating words as DVB minimum ages.
std::string dvb_age(const std::string &tv) {
  if (tv == "TV-PG") return "8";
  if (tv == "TV-14") return "15";
  if (tv == "TV-MA") return "18";
  // TV-G, the children's ratings and an empty rating end here: no minimum age.
  return "";
}

// One show every half hour (a forecast, a bulletin), all day.
std::vector<RfShow> every_half_hour(const char *title, const char *desc,
                                    const char *genre,
                                    const std::string &station) {
  std::vector<RfShow> out;
  // 86400 / 1800 gives 48 shows. The bound is exclusive, so the last one starts at 84600 and ends
  // at midnight.
  for (uint32_t t = 0; t < 86400; t += 1800) {
    RfShow s;
    s.start = t;
    s.duration = 1800;
    s.title = fill(title, station);
    s.description = fill(desc, station);
    s.genre = genre;
    // An ATSC word as in the tables, so that the last pass of daily_schedule() can treat generated
    // shows and table rows alike.
    s.rating = "TV-G";
    out.push_back(s);
  }
  return out;
}

}  // namespace

// A new style needs its enum value and a case here: one with a table calls use(), a generated one
// assigns to out directly.
std::vector<RfShow> daily_schedule(ScheduleStyle style,
                                   const std::string &station,
                                   bool dvb_ratings) {
  // These stay null and 0 for the generated styles, so the row loop does not run and their shows
  // are left alone.
  const Slot *slots = nullptr;
  size_t count = 0;
  // Takes the array itself by reference. Passed as a pointer, it would lose its length and sizeof
  // would measure the pointer. The parameter is generic because arrays of different lengths are
  // different types.
  auto use = [&](const auto &table) {
    slots = table;
    count = sizeof(table) / sizeof(table[0]);
  };
  std::vector<RfShow> out;
  // There is no default case: a value outside the enum leaves count at 0 and out empty, and the
  // caller gets an empty list.
  switch (style) {
    case ScheduleStyle::kStation:
      use(kStation);
      break;
    case ScheduleStyle::kClassics:
      use(kClassics);
      break;
    case ScheduleStyle::kKids:
      use(kKids);
      break;
    case ScheduleStyle::kSports:
      use(kSports);
      break;
    case ScheduleStyle::kMovies:
      use(kMovies);
      break;
    case ScheduleStyle::kMusic:
      use(kMusic);
      break;
    case ScheduleStyle::kShopping:
      use(kShopping);
      break;
    case ScheduleStyle::kArts:
      use(kArts);
      break;
    case ScheduleStyle::kMaori:
      use(kMaori);
      break;
    case ScheduleStyle::kWeather:
      out = every_half_hour("%s Forecast",
                            "Radar, the seven-day outlook and the river "
                            "levels.",
                            "weather", station);
      break;
    case ScheduleStyle::kNews:
      out = every_half_hour("%s News Now", "The latest headlines.", "news",
                            station);
      break;
    case ScheduleStyle::kInfo:
      // The empty argument is the genre; these shows have a rating but no genre word.
      out = every_half_hour("%s Channel Guide",
                            "What is on tonight, and notices to customers.", "",
                            station);
      break;
  }
  // Rows are appended as they stand, so the list is in order of time only because the tables are.
  for (size_t i = 0; i < count; i++) {
    RfShow s;
    s.start = seconds_of(slots[i].at);
    s.duration = slots[i].minutes * 60;
    s.title = fill(slots[i].title, station);
    s.description = fill(slots[i].description, station);
    s.genre = slots[i].genre;
    s.rating = slots[i].rating;
    out.push_back(s);
  }
  // Has to run once, after either source has filled the list. A second pass would wipe the ages,
  // since dvb_age("8") is empty.
  if (dvb_ratings)
    for (RfShow &s : out) s.rating = dvb_age(s.rating);
  return out;
}

}  // namespace lumabox
