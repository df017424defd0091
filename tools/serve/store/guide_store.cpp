#include "store/guide_store.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "store/sql_statement.h"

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

std::string genres_text(const std::vector<std::string> &genres) {
  return nlohmann::json(genres).dump();
}

std::string ratings_text(const std::vector<lt::guide::Rating> &ratings) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto &r : ratings) a.push_back({r.system, r.value});
  return a.dump();
}

std::vector<std::string> genres_of(const std::string &text) {
  std::vector<std::string> out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_array())
    for (const auto &g : j)
      if (g.is_string()) out.push_back(g.get<std::string>());
  return out;
}

std::vector<lt::guide::Rating> ratings_of(const std::string &text) {
  std::vector<lt::guide::Rating> out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_array())
    for (const auto &r : j)
      if (r.is_array() && r.size() == 2 && r[0].is_string() && r[1].is_string())
        out.push_back({r[0].get<std::string>(), r[1].get<std::string>()});
  return out;
}

// An event as stored, or as it would be.
struct Row {
  uint32_t id = 0;
  int64_t start = 0, end = 0;
  std::string title, description, extended, language, genres, ratings;
  int64_t seq = 0;
  bool shadowed = false;

  bool same_content(const Row &o) const {
    return start == o.start && end == o.end && title == o.title &&
           description == o.description && extended == o.extended &&
           language == o.language && genres == o.genres && ratings == o.ratings;
  }
  bool overlaps(int64_t s, int64_t e) const { return start < e && end > s; }
};

// Intervals of positive length that do not overlap, by start: so their
// ends are in order too, and only the last one starting at or before s
// and the first one after it can overlap [s, e).
class Intervals {
 public:
  bool overlaps(int64_t s, int64_t e) const {
    auto it = by_start_.upper_bound(s);
    if (it != by_start_.end() && it->first < e) return true;
    return it != by_start_.begin() && std::prev(it)->second > s;
  }
  void add(int64_t s, int64_t e) { by_start_.emplace(s, e); }

 private:
  std::map<int64_t, int64_t> by_start_;
};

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
  if (!store_->migrate("guide", kGuideSteps, &problem_)) return;
  std::lock_guard<std::mutex> lock(store_->mutex());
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
    q.bind(1, id).bind(2, from).bind(3, to);
    while (q.step() == SQLITE_ROW) out.push_back(event_row(q, id));
    q.reset();
  }
  return out;
}

std::optional<GuideChannelRow> GuideStore::channel_for(uint32_t frequency,
                                                       uint16_t program) {
  if (!usable_) return std::nullopt;
  std::lock_guard<std::mutex> lock(store_->mutex());
  Statement q(store_->db(),
              "SELECT id, frequency, program, number, name FROM "
              "guide_channels WHERE frequency = ? AND program = ? ORDER BY id "
              "LIMIT 1");
  q.bind(1, int64_t{frequency}).bind(2, int64_t{program});
  if (q.step() == SQLITE_ROW) return channel_row(q);
  return std::nullopt;
}

bool GuideStore::bump_locked(int64_t now) {
  uint64_t next = revision_.load(std::memory_order_relaxed) + 1;
  Statement q(store_->db(),
              "INSERT INTO guide_state(key, value) VALUES('revision', ?1), "
              "('changed_at', ?2) ON CONFLICT(key) DO UPDATE SET value = "
              "excluded.value");
  q.bind(1, static_cast<int64_t>(next)).bind(2, now);
  return q.step() == SQLITE_DONE;
}

bool GuideStore::put(uint32_t frequency, const lt::guide::Guide &guide,
                     int64_t now, std::string *error) {
  if (!usable_) {
    *error = "the guide is not kept: " + problem_;
    return false;
  }
  std::lock_guard<std::mutex> lock(store_->mutex());
  if (store_->full() && now - full_since_ < kFullRetry && now >= full_since_) {
    *error = "the store is full: " + store_->describe(SQLITE_FULL);
    return false;
  }
  sqlite3 *db = store_->db();
  int rc = SQLITE_OK;
  // The first failure, kept; the statements after it are skipped.
  auto ok = [&rc](int r) {
    if (rc == SQLITE_OK && r != SQLITE_OK && r != SQLITE_DONE &&
        r != SQLITE_ROW)
      rc = r;
    return rc == SQLITE_OK;
  };
  ok(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  const int64_t seq =
      static_cast<int64_t>(revision_.load(std::memory_order_relaxed)) + 1;
  bool changed = false;

  // Channels.
  {
    Statement up(db,
                 "INSERT INTO guide_channels(id, frequency, program, number, "
                 "name) VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE "
                 "SET frequency = excluded.frequency, program = "
                 "excluded.program, number = excluded.number, name = "
                 "excluded.name WHERE frequency IS NOT excluded.frequency OR "
                 "program IS NOT excluded.program OR number IS NOT "
                 "excluded.number OR name IS NOT excluded.name");
    ok(up.prepared());
    for (const lt::guide::Channel &c : guide.channels) {
      if (rc != SQLITE_OK) break;
      up.bind(1, c.id)
          .bind(2, int64_t{c.frequency})
          .bind(3, int64_t{c.program})
          .bind(4, c.number)
          .bind(5, c.name);
      if (ok(up.step()) && sqlite3_changes(db) > 0) changed = true;
      up.reset();
    }
  }
  // A whole guide of the multiplex lists all its channels: the others of
  // that frequency are gone, with their events.
  if (guide.complete && rc == SQLITE_OK) {
    std::set<std::string> listed;
    for (const auto &c : guide.channels) listed.insert(c.id);
    std::vector<std::string> gone;
    Statement q(db, "SELECT id FROM guide_channels WHERE frequency = ?");
    q.bind(1, int64_t{frequency});
    while (q.step() == SQLITE_ROW)
      if (!listed.count(q.text(0))) gone.push_back(q.text(0));
    Statement de(db, "DELETE FROM guide_events WHERE channel = ?");
    Statement dc(db, "DELETE FROM guide_channels WHERE id = ?");
    for (const std::string &id : gone) {
      de.bind(1, id);
      dc.bind(1, id);
      ok(de.step());
      ok(dc.step());
      de.reset();
      dc.reset();
      changed = true;
    }
  }

  // Events, channel by channel.
  std::map<std::string, std::vector<Row>> incoming;
  for (const lt::guide::Event &e : guide.events) {
    // An event of no length has no place in a schedule.
    if (!e.times_known || e.end <= e.start || e.end < now - kEventKeep)
      continue;
    Row r;
    r.id = e.event_id;
    r.start = e.start;
    r.end = e.end;
    r.title = e.title;
    r.description = e.description;
    r.extended = e.extended;
    r.language = e.language;
    r.genres = genres_text(e.genres);
    r.ratings = ratings_text(e.ratings);
    incoming[e.channel].push_back(std::move(r));
  }
  Statement stored_q(db,
                     "SELECT event_id, start_at, end_at, title, description, "
                     "extended, language, genres, ratings, seq, shadowed FROM "
                     "guide_events WHERE channel = ?");
  Statement write(db,
                  "INSERT OR REPLACE INTO guide_events(channel, event_id, "
                  "start_at, end_at, title, description, extended, language, "
                  "genres, ratings, seq, shadowed) VALUES(?1, ?2, ?3, ?4, ?5, "
                  "?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  Statement shade(db,
                  "UPDATE guide_events SET shadowed = ?3 WHERE channel = ?1 "
                  "AND event_id = ?2");
  Statement drop(db,
                 "DELETE FROM guide_events WHERE channel = ?1 AND event_id = "
                 "?2");
  ok(stored_q.prepared());
  ok(write.prepared());
  ok(shade.prepared());
  ok(drop.prepared());
  for (auto &[channel, rows] : incoming) {
    if (rc != SQLITE_OK) break;
    std::map<uint32_t, Row> stored;
    stored_q.bind(1, channel);
    while (stored_q.step() == SQLITE_ROW) {
      Row s;
      s.id = static_cast<uint32_t>(stored_q.integer(0));
      s.start = stored_q.integer(1);
      s.end = stored_q.integer(2);
      s.title = stored_q.text(3);
      s.description = stored_q.text(4);
      s.extended = stored_q.text(5);
      s.language = stored_q.text(6);
      s.genres = stored_q.text(7);
      s.ratings = stored_q.text(8);
      s.seq = stored_q.integer(9);
      s.shadowed = stored_q.integer(10) != 0;
      stored.emplace(s.id, std::move(s));
    }
    stored_q.reset();
    // One row per id: a guide lists an event once.
    std::map<uint32_t, Row> by_id;
    for (Row &r : rows) {
      auto s = stored.find(r.id);
      r.seq =
          s != stored.end() && s->second.same_content(r) ? s->second.seq : seq;
      by_id[r.id] = std::move(r);
    }
    // Newest first; an event overlapping one kept before it is shadowed.
    std::vector<Row *> order;
    for (auto &[id, r] : by_id) order.push_back(&r);
    std::sort(order.begin(), order.end(), [](const Row *a, const Row *b) {
      return a->seq != b->seq ? a->seq > b->seq : a->id > b->id;
    });
    Intervals kept;
    for (Row *r : order) {
      r->shadowed = kept.overlaps(r->start, r->end);
      if (!r->shadowed) kept.add(r->start, r->end);
    }
    for (auto &[id, r] : by_id) {
      if (rc != SQLITE_OK) break;
      auto s = stored.find(id);
      if (s == stored.end() || r.seq == seq) {
        write.bind(1, channel)
            .bind(2, int64_t{r.id})
            .bind(3, r.start)
            .bind(4, r.end)
            .bind(5, r.title)
            .bind(6, r.description)
            .bind(7, r.extended)
            .bind(8, r.language)
            .bind(9, r.genres)
            .bind(10, r.ratings)
            .bind(11, r.seq)
            .bind(12, int64_t{r.shadowed});
        ok(write.step());
        write.reset();
        changed = true;
      } else if (s->second.shadowed != r.shadowed) {
        shade.bind(1, channel)
            .bind(2, int64_t{id})
            .bind(3, int64_t{r.shadowed});
        ok(shade.step());
        shade.reset();
        changed = true;
      }
    }
    // What this guide no longer lists and a listed event overlaps was
    // replaced by the newer table.
    for (auto &[id, s] : stored) {
      if (rc != SQLITE_OK) break;
      if (by_id.count(id) || !kept.overlaps(s.start, s.end)) continue;
      drop.bind(1, channel).bind(2, int64_t{id});
      ok(drop.step());
      drop.reset();
      changed = true;
    }
  }

  if (rc == SQLITE_OK) {
    Statement m(db,
                "INSERT OR REPLACE INTO guide_multiplexes(frequency, read_at, "
                "complete, channels, events) VALUES(?, ?, ?, ?, ?)");
    size_t events = 0;
    for (const auto &[c, rows] : incoming) events += rows.size();
    m.bind(1, int64_t{frequency})
        .bind(2, now)
        .bind(3, int64_t{guide.complete})
        .bind(4, static_cast<int64_t>(guide.channels.size()))
        .bind(5, static_cast<int64_t>(events));
    ok(m.step());
  }
  if (changed && rc == SQLITE_OK && !bump_locked(now)) rc = sqlite3_errcode(db);
  if (rc == SQLITE_OK)
    ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  if (rc != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if ((rc & 0xff) == SQLITE_FULL) {
      store_->set_full(true);
      full_since_ = now;
      // The write-ahead log keeps the room the failed write took; emptied,
      // the store is no larger than what it holds.
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                nullptr, nullptr);
    }
    *error = store_->describe(rc);
    return false;
  }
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
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    return 0;
  Statement q(db, "DELETE FROM guide_events WHERE end_at < ?");
  q.bind(1, now - kEventKeep);
  int rc = q.step();
  size_t n = rc == SQLITE_DONE ? static_cast<size_t>(sqlite3_changes(db)) : 0;
  if (rc == SQLITE_DONE && n > 0 && !bump_locked(now)) rc = SQLITE_ERROR;
  if (rc != SQLITE_DONE ||
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return 0;
  }
  if (n > 0) {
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
