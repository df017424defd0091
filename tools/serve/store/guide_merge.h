// The rules by which one multiplex's guide, newer than anything stored,
// replaces what the store holds, apart from SQL: which of the guide's
// events have a place in a schedule, which channels a whole guide
// removes, and, channel by channel, what becomes of each event stored or
// given.
//
// An event's seq is the revision it last changed in: a given event the
// same as the stored one keeps its seq, a new or changed one takes the
// put's. Two events that overlap on one channel are a table that
// contradicts itself: the one with the higher seq is shown (on a tie, the
// higher event id, the one the broadcaster allotted later) and the other
// is kept shadowed, so that the same guide put again finds it unchanged
// and still the loser. A stored event the guide no longer lists is
// dropped when a shown one overlaps it (the newer table replaced it), and
// kept when none does.
#ifndef LUMATUNER_SERVE_GUIDE_MERGE_H
#define LUMATUNER_SERVE_GUIDE_MERGE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "guide.h"

namespace lumaserve {

// How long an ended event is kept.
constexpr int64_t kEventKeep = 24 * 3600;

// An event as the store holds it, or as it would.
struct StoredEvent {
  uint32_t id = 0;
  int64_t start = 0, end = 0;  // Unix s; end > start
  std::string title, description, extended, language;
  std::string genres, ratings;  // as guide_text.h writes them
  int64_t seq = 0;
  bool shadowed = false;  // overlapped by one shown instead: not shown

  // The same times and text; seq and shadowed aside.
  bool same_content(const StoredEvent &o) const;
};

using EventsByChannel = std::map<std::string, std::vector<StoredEvent>>;

// The guide's events that have a place in a schedule, by channel, in the
// guide's order: times known, of some length, and not ended before
// now - kEventKeep. Their seq and shadowed are the merge's to set.
EventsByChannel events_to_store(const lt::guide::Guide &guide, int64_t now);
// How many events, on every channel.
uint64_t count_events(const EventsByChannel &events);

// Of the channels the store has on the guide's multiplex (`stored`, ids),
// those a whole guide no longer lists: they are gone, with their events.
// A guide not yet whole lists only what it has read so far: none.
std::vector<std::string> channels_gone(const lt::guide::Guide &guide,
                                       const std::vector<std::string> &stored);

enum class EventAction {
  kKeep,   // stays as stored
  kWrite,  // new or changed: written whole
  kShade,  // unchanged, but now shown where it was shadowed, or the reverse
  kDrop,   // no longer listed, and overlapped by one that is shown
};

struct EventDecision {
  EventAction action = EventAction::kKeep;
  StoredEvent event;  // as it is to be stored; for kDrop, as it was
};

// What becomes of one channel's events: `stored` is all the store holds
// for the channel, `given` the guide's events for it (events_to_store's),
// `seq` the put's revision, above every stored seq. One decision per
// event id of either: the given ones by id, then the others by id. A
// guide lists an event once; of two listings of one id, the later stands.
std::vector<EventDecision> merge_events(std::vector<StoredEvent> stored,
                                        std::vector<StoredEvent> given,
                                        int64_t seq);

}  // namespace lumaserve

#endif
