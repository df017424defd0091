/*
 * Works out how a newly read guide changes the stored one, and leaves the writing to the caller.
 * events_to_store() turns the guide into rows by channel; merge_events() sets one list of such
 * rows against the stored ones and gives each event an action. Unchanged events keep their old
 * seq, and newer events shade older ones they overlap. channels_gone() names the stored channels
 * that a complete guide no longer lists.
 */
#include "store/guide_merge.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "store/guide_text.h"

namespace lumaserve {

namespace {

// Intervals of positive length that do not overlap, by start: so their
// ends are in order too, and only the last one starting at or before s
// and the first one after it can overlap [s, e).
class Intervals {
 public:
  // With [100, 200) and [300, 400) held, [200, 300) is free, since touching ends do not overlap,
  // while [150, 250) is not: the interval starting at 100 ends after 150.
  bool overlaps(int64_t s, int64_t e) const {
    auto it = by_start_.upper_bound(s);
    if (it != by_start_.end() && it->first < e) return true;
    return it != by_start_.begin() && std::prev(it)->second > s;
  }
  // The caller must have found overlaps() false first; otherwise the ends would no longer be in
  // order and the two-neighbour test could miss an overlap.
  void add(int64_t s, int64_t e) { by_start_.emplace(s, e); }

 private:
  std::map<int64_t, int64_t> by_start_;
};

using ById = std::map<uint32_t, StoredEvent>;

// The later of two events of one id stands.
ById by_id(std::vector<StoredEvent> events) {
  ById out;
  for (StoredEvent &e : events) {
    uint32_t id = e.id;
    out[id] = std::move(e);
  }
  return out;
}

// Only a new or changed event takes `seq`. One repeated unchanged keeps its stored number, so
// reading the same guide again does not make it look newer.
void set_seqs(ById &given, const ById &stored, int64_t seq) {
  for (auto &[id, e] : given) {
    auto s = stored.find(id);
    e.seq =
        s != stored.end() && s->second.same_content(e) ? s->second.seq : seq;
  }
}

// Newest first, an event that overlaps one shown before it is shadowed;
// the times of those shown.
Intervals shade(ById &given) {
  std::vector<StoredEvent *> order;
  for (auto &[id, e] : given) order.push_back(&e);
  std::sort(order.begin(), order.end(),
            [](const StoredEvent *a, const StoredEvent *b) {
              return a->seq != b->seq ? a->seq > b->seq : a->id > b->id;
            });
  Intervals shown;
  for (StoredEvent *e : order) {
    e->shadowed = shown.overlaps(e->start, e->end);
    // A shadowed event is not added, so it cannot hide an older one in turn.
    if (!e->shadowed) shown.add(e->start, e->end);
  }
  return shown;
}

EventAction given_action(const StoredEvent &e, const StoredEvent *stored,
                         int64_t seq) {
  // After set_seqs() an event bearing this merge's seq is new or changed. This relies on `seq`
  // being above those already stored, as does the newest-first order in shade().
  if (!stored || e.seq == seq) return EventAction::kWrite;
  return stored->shadowed != e.shadowed ? EventAction::kShade
                                        : EventAction::kKeep;
}

}  // namespace

bool StoredEvent::same_content(const StoredEvent &o) const {
  return start == o.start && end == o.end && title == o.title &&
         description == o.description && extended == o.extended &&
         language == o.language && genres == o.genres && ratings == o.ratings;
}

EventsByChannel events_to_store(const lt::guide::Guide &guide, int64_t now) {
  EventsByChannel out;
  for (const lt::guide::Event &e : guide.events) {
    // An event of no length has no place in a schedule.
    if (!e.times_known || e.end <= e.start || e.end < now - kEventKeep)
      continue;
    StoredEvent r;
    r.id = e.event_id;
    r.start = e.start;
    r.end = e.end;
    r.title = e.title;
    r.description = e.description;
    r.extended = e.extended;
    r.language = e.language;
    r.genres = genres_text(e.genres);
    r.ratings = ratings_text(e.ratings);
    // A channel whose events were all passed over gets no entry at all.
    out[e.channel].push_back(std::move(r));
  }
  return out;
}

uint64_t count_events(const EventsByChannel &events) {
  uint64_t n = 0;
  for (const auto &[channel, rows] : events) n += rows.size();
  return n;
}

std::vector<std::string> channels_gone(const lt::guide::Guide &guide,
                                       const std::vector<std::string> &stored) {
  std::vector<std::string> gone;
  // A guide still being read may lack a channel simply because it has not come yet, so nothing is
  // called gone.
  if (!guide.complete) return gone;
  std::set<std::string> listed;
  for (const lt::guide::Channel &c : guide.channels) listed.insert(c.id);
  for (const std::string &id : stored)
    if (!listed.count(id)) gone.push_back(id);
  return gone;
}

std::vector<EventDecision> merge_events(std::vector<StoredEvent> stored,
                                        std::vector<StoredEvent> given,
                                        int64_t seq) {
  ById had = by_id(std::move(stored));
  ById now = by_id(std::move(given));
  // The seqs must be settled before shade(), which orders by them.
  set_seqs(now, had, seq);
  Intervals shown = shade(now);
  std::vector<EventDecision> out;
  out.reserve(now.size() + had.size());
  for (auto &[id, e] : now) {
    auto s = had.find(id);
    EventAction action =
        given_action(e, s != had.end() ? &s->second : nullptr, seq);
    out.push_back({action, std::move(e)});
  }
  // Stored events the new guide does not mention: one that overlaps a shown new event is dropped,
  // the rest are kept as they were. With 20:00 to 21:00 now shown, an old 20:30 to 21:30 goes and
  // an old 21:00 to 22:00 stays.
  for (auto &[id, s] : had) {
    if (now.count(id)) continue;
    bool replaced = shown.overlaps(s.start, s.end);
    out.push_back(
        {replaced ? EventAction::kDrop : EventAction::kKeep, std::move(s)});
  }
  return out;
}

}  // namespace lumaserve
