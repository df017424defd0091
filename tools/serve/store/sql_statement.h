// A prepared SQLite statement that finalizes itself, with typed binds and
// column reads. Used, like the connection, under the Store's mutex.
#ifndef LUMATUNER_SERVE_SQL_STATEMENT_H
#define LUMATUNER_SERVE_SQL_STATEMENT_H

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace lumaserve {

class Statement {
 public:
  Statement(sqlite3 *db, const char *sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  // SQLITE_OK once prepared, else the failure.
  int prepared() const { return rc_; }

  Statement &bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Statement &bind(int i, const std::string &v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or the failure.
  int step() { return st_ ? sqlite3_step(st_) : rc_; }
  // Ready for new binds and another run.
  void reset() {
    if (!st_) return;  // clearing a statement never prepared would crash
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  // Steps a statement that returns no rows and resets it: SQLITE_OK, or
  // the failure.
  int run() {
    int rc = step();
    reset();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
  }

  int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
  std::string text(int col) const {
    const unsigned char *t = sqlite3_column_text(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return t ? std::string(reinterpret_cast<const char *>(t),
                           static_cast<size_t>(n))
             : std::string();
  }

 private:
  sqlite3_stmt *st_ = nullptr;
  int rc_ = SQLITE_OK;
};

}  // namespace lumaserve

#endif
