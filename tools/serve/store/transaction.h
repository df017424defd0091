// A write transaction on the store's connection that rolls itself back
// unless it was committed, so that no way out of a writer (a failed
// statement, an early return) leaves the connection inside it. Begun
// IMMEDIATE: the write lock is taken at once, so that a transaction never
// fails halfway for another connection's lock.
//
// Thread safety: none of its own; it is made, committed and destroyed
// while the Store's mutex is held, like every use of the connection.
#ifndef LUMATUNER_SERVE_TRANSACTION_H
#define LUMATUNER_SERVE_TRANSACTION_H

struct sqlite3;

namespace lumaserve {

class Transaction {
 public:
  explicit Transaction(sqlite3 *db);
  ~Transaction() { rollback(); }
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  // SQLITE_OK once begun, else why it could not be (there is then nothing
  // to commit or roll back).
  int begun() const { return begun_; }
  // SQLITE_OK once committed, else the failure; a transaction whose commit
  // failed is still open until rollback() or the end of its scope.
  int commit();
  // Undoes what was written, unless committed or already undone. Call it
  // before work that needs the transaction over (a checkpoint); read the
  // connection's message on a failure first, which the rollback replaces.
  void rollback();

 private:
  sqlite3 *const db_;
  const int begun_;
  bool open_;
};

}  // namespace lumaserve

#endif
