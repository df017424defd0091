#include "store/transaction.h"

#include <sqlite3.h>

namespace lumaserve {

Transaction::Transaction(sqlite3 *db)
    : db_(db),
      begun_(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)),
      open_(begun_ == SQLITE_OK) {}

int Transaction::commit() {
  if (!open_) return begun_ != SQLITE_OK ? begun_ : SQLITE_MISUSE;
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) open_ = false;
  return rc;
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // Some failures (a full disk, an I/O error) end the transaction
  // themselves; a ROLLBACK then only fails.
  if (!sqlite3_get_autocommit(db_))
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace lumaserve
