// The character tables of broadcast text, as Unicode code points: the
// upper halves (0xA0..0xFF) of ISO 8859-1..15 and of DVB's default table
// (ISO/IEC 6937 with the euro sign), and what 6937's non-spacing accents
// (0xC1..0xCF, which come before their letter) make of the letters A..Z,
// a..z. 0 marks a hole. text_tables.cpp is written by gen_text_tables.py.
#ifndef LUMATUNER_GUIDE_TEXT_TABLES_H
#define LUMATUNER_GUIDE_TEXT_TABLES_H

#include <cstdint>

namespace lt::guide {

// [n]: ISO 8859-n; rows 0 and 12 (no such part) and row 1 (the code
// points themselves) are unused.
extern const uint16_t kIso8859Upper[16][96];
// 0xC1..0xCF hold the combining marks of the accents.
extern const uint16_t kIso6937Upper[96];
// [accent - 0xC1][letter]: letter 0..25 A..Z, 26..51 a..z.
extern const uint16_t kIso6937Composed[15][52];

}  // namespace lt::guide

#endif
