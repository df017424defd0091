// The programs of a line-up that a gateway can offer, each under the key
// that its stream URL uses (/stream/KEY). Keys are made here only, so the
// playlist, the API and the page never derive them on their own.
#ifndef LUMATUNER_LINEUP_OFFERS_H
#define LUMATUNER_LINEUP_OFFERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "lineup.h"

namespace lt {

struct Offer {
  // The virtual channel ("9.1") when the program has one that no earlier
  // program of the line-up has taken, else "FREQUENCY-PROGRAM".
  std::string key;
  uint32_t frequency = 0;
  uint16_t number = 0;
  std::string vchannel;    // may be empty
  std::string name;        // UTF-8
  uint32_t device_id = 0;  // the box that found it; 0 unknown
};

struct Offers {
  std::vector<Offer> programs;  // in line-up order
  unsigned encrypted = 0;       // programs left out: encrypted
  unsigned unnumbered = 0;      // left out: no program number to ask for
};

// Every program a player could be given: numbered (a program number the
// box can be asked for) and not encrypted.
Offers offered_programs(const Lineup &lineup);

// Sorts into channel order: programs with a virtual channel first, by its
// numbers ("2.1" < "9.1" < "9.10" < "11.1"), then the others by frequency
// and program number.
void channel_order(std::vector<Offer> *programs);

// The "FREQUENCY-PROGRAM" key, which names a program whatever its key.
std::string frequency_key(uint32_t frequency, uint16_t number);

}  // namespace lt

#endif
