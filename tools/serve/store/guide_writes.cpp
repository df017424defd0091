/*
 * Carries out the SQL of a guide put on a connection whose transaction the caller has opened and
 * will commit or roll back. Channels are upserted first, then those the guide no longer lists are
 * removed with their events, then each channel's stored events are read, merged with the given
 * ones and written back as the merge decides. A `changed` flag passed through these steps is only
 * ever raised, so it tells whether any of them altered the guide. The multiplex's own row comes
 * last and does not count as a change.
 */
#include "store/guide_writes.h"

#include <string>
#include <vector>

#include "store/sql_statement.h"

namespace lumaserve {

namespace {

// The guide_events statements, prepared once for all of a put's channels.
class EventTable {
 public:
  // The SELECT's column order is what stored() reads by position, and the numbered parameters are
  // what apply() binds; change them together.
  explicit EventTable(sqlite3 *db)
      : read_(db,
              "SELECT event_id, start_at, end_at, title, description, "
              "extended, language, genres, ratings, seq, shadowed FROM "
              "guide_events WHERE channel = ?"),
        write_(db,
               "INSERT OR REPLACE INTO guide_events(channel, event_id, "
               "start_at, end_at, title, description, extended, language, "
               "genres, ratings, seq, shadowed) VALUES(?1, ?2, ?3, ?4, ?5, "
               "?6, ?7, ?8, ?9, ?10, ?11, ?12)"),
        shade_(db,
               "UPDATE guide_events SET shadowed = ?3 WHERE channel = ?1 "
               "AND event_id = ?2"),
        drop_(db,
              "DELETE FROM guide_events WHERE channel = ?1 AND event_id = "
              "?2") {}

  // Gives the first preparation failure of the four, so that write_events() can stop before it
  // reads or writes anything.
  int prepared() const {
    for (const Statement *s : {&read_, &write_, &shade_, &drop_})
      if (s->prepared() != SQLITE_OK) return s->prepared();
    return SQLITE_OK;
  }

  int read(const std::string &channel, std::vector<StoredEvent> *out) {
    read_.bind(1, channel);
    int rc;
    while ((rc = read_.step()) == SQLITE_ROW) out->push_back(stored(read_));
    // The result of the last step is kept in rc before this, so a read that broke off is still
    // reported while the statement is made ready for the next channel.
    read_.reset();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

  // Runs one merge decision. For kKeep nothing is run, so an event that has not changed costs no
  // write.
  int apply(const std::string &channel, const EventDecision &d) {
    const StoredEvent &e = d.event;
    switch (d.action) {
      case EventAction::kWrite:
        return write_.bind(1, channel)
            .bind(2, int64_t{e.id})
            .bind(3, e.start)
            .bind(4, e.end)
            .bind(5, e.title)
            .bind(6, e.description)
            .bind(7, e.extended)
            .bind(8, e.language)
            .bind(9, e.genres)
            .bind(10, e.ratings)
            .bind(11, e.seq)
            .bind(12, int64_t{e.shadowed})
            .run();
      // Only the flag is updated, so the row keeps its old seq and text: an event uncovered by
      // another's removal does not look newly changed to the next merge.
      case EventAction::kShade:
        return shade_.bind(1, channel)
            .bind(2, int64_t{e.id})
            .bind(3, int64_t{e.shadowed})
            .run();
      case EventAction::kDrop:
        return drop_.bind(1, channel).bind(2, int64_t{e.id}).run();
      case EventAction::kKeep:
        break;
    }
    return SQLITE_OK;
  }

 private:
  // Genres and ratings stay as JSON text here, since the merge works on the text and has no need
  // of the lists.
  static StoredEvent stored(const Statement &q) {
    StoredEvent s;
    s.id = static_cast<uint32_t>(q.integer(0));
    s.start = q.integer(1);
    s.end = q.integer(2);
    s.title = q.text(3);
    s.description = q.text(4);
    s.extended = q.text(5);
    s.language = q.text(6);
    s.genres = q.text(7);
    s.ratings = q.text(8);
    s.seq = q.integer(9);
    s.shadowed = q.integer(10) != 0;
    return s;
  }

  Statement read_, write_, shade_, drop_;
};

}  // namespace

int write_channels(sqlite3 *db, const lt::guide::Guide &guide, bool *changed) {
  // IS NOT compares the stored row with the new one field by field. Since the key is the id alone,
  // a channel that comes back with another frequency has its row moved there, not doubled.
  Statement up(db,
               "INSERT INTO guide_channels(id, frequency, program, number, "
               "name) VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE "
               "SET frequency = excluded.frequency, program = "
               "excluded.program, number = excluded.number, name = "
               "excluded.name WHERE frequency IS NOT excluded.frequency OR "
               "program IS NOT excluded.program OR number IS NOT "
               "excluded.number OR name IS NOT excluded.name");
  int rc = up.prepared();
  for (const lt::guide::Channel &c : guide.channels) {
    if (rc != SQLITE_OK) break;
    rc = up.bind(1, c.id)
             .bind(2, int64_t{c.frequency})
             .bind(3, int64_t{c.program})
             .bind(4, c.number)
             .bind(5, c.name)
             .run();
    // The upsert's WHERE leaves a row that is already the same unwritten.
    if (rc == SQLITE_OK && sqlite3_changes(db) > 0) *changed = true;
  }
  return rc;
}

int drop_gone_channels(sqlite3 *db, uint32_t frequency,
                       const lt::guide::Guide &guide, bool *changed) {
  std::vector<std::string> stored;
  // Runs after write_channels(), so the ids found include those just written from this guide. They
  // are all read before the first DELETE, so no row is removed under a running query.
  Statement q(db, "SELECT id FROM guide_channels WHERE frequency = ?");
  q.bind(1, int64_t{frequency});
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) stored.push_back(q.text(0));
  if (rc != SQLITE_DONE) return rc;
  Statement de(db, "DELETE FROM guide_events WHERE channel = ?");
  Statement dc(db, "DELETE FROM guide_channels WHERE id = ?");
  for (const std::string &id : channels_gone(guide, stored)) {
    // Events go by channel id, with no foreign key to remove them along with the channel's row, so
    // both deletes are needed.
    rc = de.bind(1, id).run();
    if (rc == SQLITE_OK) rc = dc.bind(1, id).run();
    if (rc != SQLITE_OK) return rc;
    *changed = true;
  }
  return SQLITE_OK;
}

int write_events(sqlite3 *db, EventsByChannel events, int64_t seq,
                 bool *changed) {
  EventTable table(db);
  int rc = table.prepared();
  // Only channels present in `events` are visited; the stored events of any other channel stay
  // untouched. A failure in the inner loop leaves rc set, which ends the outer loop on its next
  // pass before another read.
  for (auto &[channel, given] : events) {
    std::vector<StoredEvent> stored;
    if (rc == SQLITE_OK) rc = table.read(channel, &stored);
    if (rc != SQLITE_OK) break;
    for (const EventDecision &d :
         merge_events(std::move(stored), std::move(given), seq)) {
      // Raised before the write is tried, which does no harm: if the write fails, the caller rolls
      // back and never looks at the flag.
      if (d.action != EventAction::kKeep) *changed = true;
      rc = table.apply(channel, d);
      if (rc != SQLITE_OK) break;
    }
  }
  return rc;
}

int write_multiplex(sqlite3 *db, uint32_t frequency,
                    const lt::guide::Guide &guide, uint64_t events,
                    int64_t now) {
  Statement m(db,
              "INSERT OR REPLACE INTO guide_multiplexes(frequency, read_at, "
              "complete, channels, events) VALUES(?, ?, ?, ?, ?)");
  // The channel count is of all the guide lists, with or without events, while `events` is the
  // number the caller found fit to store.
  return m.bind(1, int64_t{frequency})
      .bind(2, now)
      .bind(3, int64_t{guide.complete})
      .bind(4, static_cast<int64_t>(guide.channels.size()))
      .bind(5, static_cast<int64_t>(events))
      .run();
}

}  // namespace lumaserve
