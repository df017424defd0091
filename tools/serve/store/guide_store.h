// The program guide the gateway keeps in its Store: the channels the guide
// tables name and their events, keyed by channel and event id, and when
// each multiplex was last read.
//
// Each put() is one multiplex's guide as its collector holds it now, which
// is newer than anything stored: its events replace those of the same
// key, and stored events it does not list that overlap its own on the
// same channel are dropped. Two overlapping events within one guide are a
// table that contradicts itself: the one that changed most recently is
// kept (on a tie, the higher event id, the one the broadcaster allotted
// later). Events that ended more than kEventKeep ago are dropped. Those
// rules are guide_merge.h's; put() reads, asks them and writes.
//
// Without a usable Store every read is empty and every write does
// nothing, so that the gateway streams on without a guide.
//
// Thread safety: every member may be called from any thread; the tables
// are read and written under the Store's mutex, the revision is an atomic.
#ifndef LUMATUNER_SERVE_GUIDE_STORE_H
#define LUMATUNER_SERVE_GUIDE_STORE_H

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guide.h"
#include "store/guide_merge.h"
#include "store/store.h"

namespace lumaserve {

class Transaction;

struct GuideChannelRow {  // a channel as the guide tables name it
  std::string id;         // lt::guide::Channel::id ("atsc.TSID.SOURCE", ...)
  uint32_t frequency = 0;
  uint16_t program = 0;
  std::string number, name;
};

struct GuideEventRow {  // lt::guide::Event's fields, times in Unix seconds UTC
  std::string channel;
  uint32_t event_id = 0;
  int64_t start = 0, end = 0;
  std::string title, description, extended, language;
  std::vector<std::string> genres;
  std::vector<lt::guide::Rating> ratings;
};

// What the store knows of one multiplex's collection.
struct GuideMultiplexRow {
  uint32_t frequency = 0;
  int64_t read_at = 0;  // Unix s of the last guide put for it
  bool complete = false;
  uint64_t channels = 0, events = 0;  // in that guide
};

class GuideStore {
 public:
  // `store` may be null (no store): the guide is then empty.
  explicit GuideStore(Store *store);
  GuideStore(const GuideStore &) = delete;
  GuideStore &operator=(const GuideStore &) = delete;

  // Whether the guide is kept; why not, when it is not.
  bool usable() const { return usable_; }
  const std::string &problem() const { return problem_; }
  Store *store() const { return store_; }

  // Channels the tables named, and the events of those whose start < to
  // and end > from, by channel then start. channel empty: every channel.
  std::vector<GuideChannelRow> channels();
  std::vector<GuideEventRow> events(const std::string &channel, int64_t from,
                                    int64_t to);
  // The guide channel that carries (frequency, program), if any.
  std::optional<GuideChannelRow> channel_for(uint32_t frequency,
                                             uint16_t program);
  // Goes up with every change: for ETag; and when it last changed (Unix
  // s). Read it before the data, so that a tag never names newer data than
  // was served.
  uint64_t revision() const {
    // Acquire: pairs with the release after a commit.
    return revision_.load(std::memory_order_acquire);
  }
  int64_t changed_at() const {
    // Relaxed: a figure for Last-Modified, set beside the revision.
    return changed_at_.load(std::memory_order_relaxed);
  }

  // Stores one multiplex's guide as read at `now` (Unix s): its channels
  // and its events with known times. False with *error when it could not
  // be written (the store then keeps what it had; a full disk also sets
  // Store::full()). While the store is full, nothing is added but by a
  // retry every kFullRetry.
  bool put(uint32_t frequency, const lt::guide::Guide &guide, int64_t now,
           std::string *error);
  // Drops events that ended before now - kEventKeep; how many.
  size_t expire(int64_t now);

  std::vector<GuideMultiplexRow> multiplexes();
  uint64_t event_count();

  static constexpr int64_t kFullRetry = 300;

 private:
  // The next revision and now, written: SQLITE_OK or the failure. Under
  // the store's mutex, in the write's transaction.
  int bump_locked(int64_t now);
  // A put that failed with rc: *error, its transaction undone and a full
  // disk noted; false. Under the store's mutex.
  bool failed_locked(int rc, int64_t now, Transaction *tx, std::string *error);

  Store *const store_;
  bool usable_ = false;
  std::string problem_;
  std::atomic<uint64_t> revision_{0};
  std::atomic<int64_t> changed_at_{0};
  int64_t full_since_ = 0;  // under the store's mutex
};

}  // namespace lumaserve

#endif
