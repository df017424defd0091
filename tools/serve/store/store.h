// The gateway's store: one SQLite file (DIR/lumatuner.db) that the guide
// and the recordings keep their tables in, in WAL mode with
// synchronous=NORMAL (a commit survives the process being killed; an
// operating-system crash may lose the last ones), and a lock file
// (DIR/lumatuner.lock, held with flock for the store's life) so that a
// second gateway on the same directory refuses to start.
//
// Each component ("guide", "recordings", ...) brings its own tables up to
// date with migrate(); the versions are kept in schema_version.
//
// Thread safety: one connection, shared; use db() only while holding
// mutex(). full() and set_full() may be called from any thread without it.
#ifndef LUMATUNER_SERVE_STORE_H
#define LUMATUNER_SERVE_STORE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace lumaserve {

// $XDG_DATA_HOME/lumatuner, else $HOME/.local/share/lumatuner.
std::string default_data_dir();

class Store {
 public:
  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  // Creates DIR as needed. Null and *error (one plain sentence naming the
  // path and what is wrong) when it cannot be used; *in_use, when given,
  // says whether that is because another gateway holds the directory.
  static std::unique_ptr<Store> open(const std::string &dir, std::string *error,
                                     bool *in_use = nullptr);
  // Brings one component's tables up to steps.size(): step i takes
  // version i to i+1, each in its own transaction. A database newer than
  // the steps is refused.
  bool migrate(const std::string &component,
               const std::vector<std::string> &steps, std::string *error);

  // The connection; use it only while holding mutex().
  sqlite3 *db() { return db_; }
  std::mutex &mutex() { return mu_; }
  const std::string &dir() const { return dir_; }
  // The database file's path, for messages.
  const std::string &path() const { return path_; }

  // Set once a write failed for lack of room (SQLITE_FULL); writers stop
  // growing the store and the status says so. A writer whose later write
  // went through clears it.
  bool full() const {
    // Relaxed: a flag read on its own; the data it guards is under mu_.
    return full_.load(std::memory_order_relaxed);
  }
  void set_full(bool full) { full_.store(full, std::memory_order_relaxed); }

  // Runs SQL with no results (statements separated by ';'); under mutex().
  // False with *error naming the database and SQLite's message.
  bool exec(const std::string &sql, std::string *error);
  // A plain sentence on a failed call's result code, naming the file.
  std::string describe(int rc) const;

 private:
  Store(std::string dir, int lock_fd);

  const std::string dir_;
  const std::string path_;
  const int lock_fd_;
  sqlite3 *db_ = nullptr;
  std::mutex mu_;
  std::atomic<bool> full_{false};
};

}  // namespace lumaserve

#endif
