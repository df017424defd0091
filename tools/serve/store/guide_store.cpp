/*
 * Reads and writes the guide tables, holding the Store's mutex for as long as a call uses them.
 * The constructor migrates the tables and loads the last revision into an atomic, so that asking
 * for the revision needs no query. A put filters the guide's events, then runs the steps of
 * guide_writes.h in one transaction. Both a put and an expiry write the next revision inside their
 * transaction and publish it in memory only after the commit. Rows become structs by column
 * position, which ties each SELECT's column order to the code that reads it.
 */
#include "store/guide_store.h"

#include "store/guide_text.h"
#include "store/guide_writes.h"
#include "store/sql_statement.h"
#include "store/transaction.h"

namespace lumaserve {

namespace {

// Version 1. An event a newer one on its channel overlaps is kept as
// shadowed, not deleted, so that the same guide put again finds it
// unchanged and still the loser; reads skip it.
const std::vector<std::string> kGuideSteps = {
    "CREATE TABLE guide_channels(id TEXT PRIMARY KEY, frequency INTEGER NOT "
    "NULL, program INTEGER NOT NULL, number TEXT NOT NULL, name TEXT NOT "
    "NULL) WITHOUT ROWID;"
    "CREATE INDEX guide_channels_by_program ON guide_channels(frequency, "
    "program);"
    "CREATE TABLE guide_events(channel TEXT NOT NULL, event_id INTEGER NOT "
    "NULL, start_at INTEGER NOT NULL, end_at INTEGER NOT NULL, title TEXT NOT "
    "NULL, description TEXT NOT NULL, extended TEXT NOT NULL, language TEXT "
    "NOT NULL, genres TEXT NOT NULL, ratings TEXT NOT NULL, seq INTEGER NOT "
    "NULL, shadowed INTEGER NOT NULL, PRIMARY KEY(channel, event_id)) WITHOUT "
    "ROWID;"
    "CREATE INDEX guide_events_by_start ON guide_events(channel, start_at);"
    "CREATE INDEX guide_events_by_end ON guide_events(end_at);"
    "CREATE TABLE guide_multiplexes(frequency INTEGER PRIMARY KEY, read_at "
    "INTEGER NOT NULL, complete INTEGER NOT NULL, channels INTEGER NOT NULL, "
    "events INTEGER NOT NULL);"
    "CREATE TABLE guide_state(key TEXT PRIMARY KEY, value INTEGER NOT NULL)",
};

// Columns are taken by position from the SELECT in events(), which leaves out the channel because
// the caller already has it.
GuideEventRow event_row(const Statement &q, const std::string &channel) {
  GuideEventRow r;
  r.channel = channel;
  r.event_id = static_cast<uint32_t>(q.integer(0));
  r.start = q.integer(1);
  r.end = q.integer(2);
  r.title = q.text(3);
  r.description = q.text(4);
  r.extended = q.text(5);
  r.language = q.text(6);
  r.genres = genres_of(q.text(7));
  r.ratings = ratings_of(q.text(8));
  return r;
}

// Serves channels() and channel_for(), whose SELECTs must both list these five columns in this
// order.
GuideChannelRow channel_row(const Statement &q) {
  GuideChannelRow c;
  c.id = q.text(0);
  c.frequency = static_cast<uint32_t>(q.integer(1));
  c.program = static_cast<uint16_t>(q.integer(2));
  c.number = q.text(3);
  c.name = q.text(4);
  return c;
}

}  // namespace

GuideStore::GuideStore(Store *store) : store_(store) {
  if (!store_) {
    problem_ = "no store";
    return;
  }
  // On failure usable_ stays false, and the calls below that would touch the tables return before
  // they use the connection.
  if (!store_->migrate("guide", kGuideSteps, &problem_)) return;
  std::lock_guard<std::mutex> lock(store_->mutex());
  // A new database has no rows here: revision and changed_at stay 0, and the first change becomes
  // revision 1.
  Statement q(store_->db(), "SELECT key, value FROM guide_state");
  while (q.step() == SQLITE_ROW) {
    if (q.text(0) == "revision")
      revision_.store(static_cast<uint64_t>(q.integer(1)),
                      std::memory_order_release);
    if (q.text(0) == "changed_at")
      changed_at_.store(q.integer(1), std::memory_order_relaxed);
  }
  usable_ = true;
}

std::vector<GuideChannelRow> GuideStore::channels() {
  std::vector<GuideChannelRow> out;
  if (!usable_) return out;
  std::lock_guard<std::mutex> lock(store_->mutex());
  Statement q(store_->db(),
              "SELECT id, frequency, program, number, name FROM "
              "guide_channels ORDER BY id");
  while (q.step() == SQLITE_ROW) out.push_back(channel_row(q));
  return out;
}

std::vector<GuideEventRow> GuideStore::events(const std::string &channel,
                                              int64_t from, int64_t to) {
  std::vector<GuideEventRow> out;
  if (!usable_) return out;
  std::lock_guard<std::mutex> lock(store_->mutex());
  std::vector<std::string> ids;
  // A given id is used as it stands, so one that no event carries gives an empty list, not an
  // error.
  if (channel.empty()) {
    Statement c(store_->db(), "SELECT id FROM guide_channels ORDER BY id");
    while (c.step() == SQLITE_ROW) ids.push_back(c.text(0));
  } else {
    ids.push_back(channel);
  }
  // One channel at a time, each a range of the (channel, start) index.
  Statement q(store_->db(),
              "SELECT event_id, start_at, end_at, title, description, "
              "extended, language, genres, ratings FROM guide_events WHERE "
              "channel = ?1 AND start_at < ?3 AND end_at > ?2 AND shadowed = 0 "
              "ORDER BY start_at, event_id");
  for (const std::string &id : ids) {
    // Both bounds are exclusive: with from = 1000 and to = 2000, an event of 900 to 1000 is left
    // out, as is one starting at 2000, while one of 900 to 1001 is returned.
    q.bind(1, id).bind(2, from).bind(3, to);
    while (q.step() == SQLITE_ROW) out.push_back(event_row(q, id));
    // SQLite refuses new bindings on a statement stepped since its last reset, so the next channel
    // depends on this.
    q.reset();
  }
  return out;
}

std::optional<GuideChannelRow> GuideStore::channel_for(uint32_t frequency,
                                                       uint16_t program) {
  if (!usable_) return std::nullopt;
  std::lock_guard<std::mutex> lock(store_->mutex());
  // The index on (frequency, program) is not unique; ordering by id makes the lowest id the answer
  // whenever several channels match.
  Statement q(store_->db(),
              "SELECT id, frequency, program, number, name FROM "
              "guide_channels WHERE frequency = ? AND program = ? ORDER BY id "
              "LIMIT 1");
  q.bind(1, int64_t{frequency}).bind(2, int64_t{program});
  if (q.step() == SQLITE_ROW) return channel_row(q);
  return std::nullopt;
}

// Touches only the table. The atomics are left to the caller, after its commit, so that a commit
// that fails leaves memory at the revision still on disk.
int GuideStore::bump_locked(int64_t now) {
  uint64_t next = revision_.load(std::memory_order_relaxed) + 1;
  Statement q(store_->db(),
              "INSERT INTO guide_state(key, value) VALUES('revision', ?1), "
              "('changed_at', ?2) ON CONFLICT(key) DO UPDATE SET value = "
              "excluded.value");
  return q.bind(1, static_cast<int64_t>(next)).bind(2, now).run();
}

bool GuideStore::failed_locked(int rc, int64_t now, Transaction *tx,
                               std::string *error) {
  // Described before the rollback, which replaces the connection's message.
  *error = store_->describe(rc);
  tx->rollback();
  // The low byte of a result is SQLite's primary code, so extended codes of the same kind match
  // too.
  if ((rc & 0xff) == SQLITE_FULL) {
    store_->set_full(true);
    full_since_ = now;
    // The write-ahead log keeps the room the failed write took; emptied,
    // the store is no larger than what it holds.
    sqlite3_wal_checkpoint_v2(store_->db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                              nullptr, nullptr);
  }
  return false;
}

bool GuideStore::put(uint32_t frequency, const lt::guide::Guide &guide,
                     int64_t now, std::string *error) {
  if (!usable_) {
    *error = "the guide is not kept: " + problem_;
    return false;
  }
  std::lock_guard<std::mutex> lock(store_->mutex());
  // With the store found full at 1000, a put at 1299 is refused and one at 1300 is tried. A clock
  // set back before full_since_ also lets a put through, rather than holding puts off until the
  // clock catches up.
  if (store_->full() && now - full_since_ < kFullRetry && now >= full_since_) {
    *error = "the store is full: " + store_->describe(SQLITE_FULL);
    return false;
  }
  sqlite3 *db = store_->db();
  // bump_locked() arrives at the same number later, since the mutex keeps the revision still in
  // between. A put that changes nothing writes no event, so no row is left with a seq above the
  // published revision.
  const int64_t seq =
      static_cast<int64_t>(revision_.load(std::memory_order_relaxed)) + 1;
  EventsByChannel events = events_to_store(guide, now);
  // Counted before the events are moved away and before the merge, so events that end up shadowed
  // are included.
  const uint64_t listed = count_events(events);
  bool changed = false;
  Transaction tx(db);
  int rc = tx.begun();
  // Each step runs only if those before it succeeded, so rc keeps the first failure and one exit
  // undoes them all. write_multiplex() has no say in `changed`: the same guide put again moves
  // read_at but not the revision.
  if (rc == SQLITE_OK) rc = write_channels(db, guide, &changed);
  if (rc == SQLITE_OK) rc = drop_gone_channels(db, frequency, guide, &changed);
  if (rc == SQLITE_OK) rc = write_events(db, std::move(events), seq, &changed);
  if (rc == SQLITE_OK) rc = write_multiplex(db, frequency, guide, listed, now);
  if (rc == SQLITE_OK && changed) rc = bump_locked(now);
  if (rc == SQLITE_OK) rc = tx.commit();
  if (rc != SQLITE_OK) return failed_locked(rc, now, &tx, error);
  // A commit that went through shows there is room again, whichever writer had set the flag.
  store_->set_full(false);
  if (changed) {
    changed_at_.store(now, std::memory_order_relaxed);
    // Release: a reader that sees the new revision sees the commit.
    revision_.store(static_cast<uint64_t>(seq), std::memory_order_release);
  }
  return true;
}

size_t GuideStore::expire(int64_t now) {
  if (!usable_) return 0;
  std::lock_guard<std::mutex> lock(store_->mutex());
  sqlite3 *db = store_->db();
  Transaction tx(db);
  if (tx.begun() != SQLITE_OK) return 0;
  Statement q(db, "DELETE FROM guide_events WHERE end_at < ?");
  // With now = 200000 the limit is 200000 - 86400 = 113600: an event that ended at 113599 goes,
  // one that ended at 113600 stays.
  int rc = q.bind(1, now - kEventKeep).run();
  size_t n = rc == SQLITE_OK ? static_cast<size_t>(sqlite3_changes(db)) : 0;
  if (rc == SQLITE_OK && n > 0) rc = bump_locked(now);
  if (rc == SQLITE_OK) rc = tx.commit();
  if (rc != SQLITE_OK) return 0;
  if (n > 0) {
    // Memory catches up with what bump_locked() wrote; both are the old revision plus one, as the
    // mutex was held throughout.
    changed_at_.store(now, std::memory_order_relaxed);
    // Release: as in put().
    revision_.fetch_add(1, std::memory_order_release);
  }
  return n;
}

std::vector<GuideMultiplexRow> GuideStore::multiplexes() {
  std::vector<GuideMultiplexRow> out;
  if (!usable_) return out;
  std::lock_guard<std::mutex> lock(store_->mutex());
  // These figures describe the last guide put, not the tables as they are now: expire() deletes
  // events without adjusting them.
  Statement q(store_->db(),
              "SELECT frequency, read_at, complete, channels, events FROM "
              "guide_multiplexes ORDER BY frequency");
  while (q.step() == SQLITE_ROW) {
    GuideMultiplexRow m;
    m.frequency = static_cast<uint32_t>(q.integer(0));
    m.read_at = q.integer(1);
    m.complete = q.integer(2) != 0;
    m.channels = static_cast<uint64_t>(q.integer(3));
    m.events = static_cast<uint64_t>(q.integer(4));
    out.push_back(m);
  }
  return out;
}

uint64_t GuideStore::event_count() {
  if (!usable_) return 0;
  std::lock_guard<std::mutex> lock(store_->mutex());
  Statement q(store_->db(),
              "SELECT count(*) FROM guide_events WHERE shadowed = 0");
  return q.step() == SQLITE_ROW ? static_cast<uint64_t>(q.integer(0)) : 0;
}

}  // namespace lumaserve
