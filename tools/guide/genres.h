// The names of programme genres: ATSC genre descriptor attributes (A/65
// Table 6.20, 0x20..0xAD) and DVB content nibbles (EN 300 468 Table 29).
#ifndef LUMATUNER_GUIDE_GENRES_H
#define LUMATUNER_GUIDE_GENRES_H

#include <cstdint>

namespace lt::guide {

// Null for a code without a name.
const char *atsc_genre_name(uint8_t code);
// The level-2 name, else the level-1 one ("movie/drama (general)" for
// 0x1F); null for a reserved or user-defined level 1.
const char *dvb_content_name(uint8_t nibbles);

}  // namespace lt::guide

#endif
