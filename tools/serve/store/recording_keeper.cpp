/*
 * Keeps recordings and series rules in the Store as one JSON body per row, keyed by id. Loading
 * comes first, since it also creates the tables that the later saves and removals write to. Those
 * all go through one write function, which takes the Store's mutex, and on failure prints to
 * stderr and returns nothing to its caller.
 */
#include "store/recording_keeper.h"

#include <sqlite3.h>

#include <cstdio>

namespace lumaserve {

namespace {

// The state column repeats what a save was given; load() rebuilds a recording from its body alone.
const std::vector<std::string> kSteps = {
    "CREATE TABLE recordings (id INTEGER PRIMARY KEY, state TEXT NOT NULL, "
    "body TEXT NOT NULL);"
    "CREATE TABLE series_rules (id INTEGER PRIMARY KEY, body TEXT NOT NULL);"};

// Every row's body, parsed; false when the query fails.
bool bodies(sqlite3 *db, const char *sql, std::vector<nlohmann::json> *out) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const auto *text =
        reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    // A null column is read as empty text, which does not parse. Such a row is skipped, and the
    // rows after it are still read.
    nlohmann::json j = nlohmann::json::parse(text ? text : "", nullptr, false);
    if (!j.is_discarded()) out->push_back(std::move(j));
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

}  // namespace

bool StoredRecordings::load(std::vector<Recording> *recordings,
                            std::vector<SeriesRule> *rules,
                            std::string *error) {
  if (!store_->migrate("recordings", kSteps, error)) return false;
  std::lock_guard<std::mutex> lock(store_->mutex());
  // Both tables are read in full before either output is touched, so a failed query adds nothing
  // to the caller's lists. A body that from_json() refuses is left out without failing the load.
  std::vector<nlohmann::json> recs, rs;
  if (!bodies(store_->db(), "SELECT body FROM recordings ORDER BY id", &recs) ||
      !bodies(store_->db(), "SELECT body FROM series_rules ORDER BY id", &rs)) {
    *error = "the recordings in " + store_->path() +
             " cannot be read: " + sqlite3_errmsg(store_->db());
    return false;
  }
  for (const auto &j : recs) {
    Recording r;
    if (from_json(j, &r)) recordings->push_back(std::move(r));
  }
  for (const auto &j : rs) {
    SeriesRule r;
    if (from_json(j, &r)) rules->push_back(std::move(r));
  }
  return true;
}

// The id is always parameter 1; state and body are bound only when not null, so the SQL must have
// exactly the placeholders its caller fills.
void StoredRecordings::write(const char *sql, int64_t id, const char *state,
                             const std::string *body) {
  std::lock_guard<std::mutex> lock(store_->mutex());
  sqlite3_stmt *st = nullptr;
  int rc = sqlite3_prepare_v2(store_->db(), sql, -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, id);
    // For a recording the state takes 2 and the body 3; for a rule there is no state, so the body
    // takes 2.
    int at = 2;
    if (state) sqlite3_bind_text(st, at++, state, -1, SQLITE_STATIC);
    if (body)
      sqlite3_bind_text(st, at, body->data(), static_cast<int>(body->size()),
                        SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
  }
  // Also reached when preparing failed: st is then null, which sqlite3_finalize() accepts as
  // nothing to do.
  sqlite3_finalize(st);
  if (rc == SQLITE_DONE || rc == SQLITE_OK) {
    warned_ = false;
    return;
  }
  if ((rc & 0xff) == SQLITE_FULL) store_->set_full(true);
  // Said once until a write goes through again: the recordings in memory
  // go on, only what a restart would find is behind.
  if (!warned_)
    std::fprintf(stderr, "lumatuner serve: recordings not kept: %s\n",
                 store_->describe(rc).c_str());
  warned_ = true;
}

// REPLACE on the id makes one statement serve both a new recording and a changed one.
void StoredRecordings::save(const Recording &r) {
  std::string body = to_json(r).dump();
  write("INSERT OR REPLACE INTO recordings (id, state, body) VALUES (?, ?, ?)",
        r.id, state_text(r.state), &body);
}

void StoredRecordings::save(const SeriesRule &r) {
  std::string body = to_json(r).dump();
  write("INSERT OR REPLACE INTO series_rules (id, body) VALUES (?, ?)", r.id,
        nullptr, &body);
}

void StoredRecordings::remove_recording(int64_t id) {
  write("DELETE FROM recordings WHERE id = ?", id, nullptr, nullptr);
}

void StoredRecordings::remove_rule(int64_t id) {
  write("DELETE FROM series_rules WHERE id = ?", id, nullptr, nullptr);
}

}  // namespace lumaserve
