/*
 * Readies the data directory in a fixed order: directory, lock file, connection, WAL mode,
 * integrity check, then the schema_version table that migrate() reads before running a component's
 * steps. Once the lock is taken a Store object owns it, so every later failure in open() gives
 * back connection and lock through the destructor. SQLite result codes become sentences in
 * describe(). exec() and describe() take no lock of their own, while migrate() takes the mutex
 * itself and must not be called with it held.
 */
#include "store/store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "store/transaction.h"

namespace lumaserve {

namespace {

// How long a statement waits for another connection's lock (a program
// reading the file) before it gives up with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 2000;

// The process that holds the lock, as it wrote itself into the file.
std::string holder(int fd) {
  // One byte is kept back because pread adds no terminator. strtol stops at the newline, so
  // "4312\n" gives "process 4312"; text without a positive number gives "", and the refusal then
  // names the lock file only.
  char buf[32] = "";
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  buf[n] = 0;
  long pid = std::strtol(buf, nullptr, 10);
  return pid > 0 ? "process " + std::to_string(pid) : "";
}

// The first column of the first row of `sql`, as text; "" when none.
int query_text(sqlite3 *db, const char *sql, std::string *out) {
  // A row and no row both come back as SQLITE_OK, so callers test a single value. When the prepare
  // fails, *out keeps what it held.
  sqlite3_stmt *st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(st);
  out->clear();
  if (rc == SQLITE_ROW) {
    // Copied before sqlite3_finalize, which frees the memory the column text points to.
    const unsigned char *t = sqlite3_column_text(st, 0);
    if (t) *out = reinterpret_cast<const char *>(t);
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  return rc;
}

}  // namespace

// A relative or empty XDG_DATA_HOME is passed over. An unset or empty HOME falls back to the
// password database, and then to the current directory.
std::string default_data_dir() {
  const char *xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/lumatuner";
  const char *home = std::getenv("HOME");
  std::string h = home && home[0] ? home : "";
  if (h.empty())
    if (const passwd *pw = getpwuid(getuid())) h = pw->pw_dir ? pw->pw_dir : "";
  if (h.empty()) h = ".";
  return h + "/.local/share/lumatuner";
}

// path_ is built from dir_, not from the parameter, which has been moved from by then; this relies
// on dir_ being declared first.
Store::Store(std::string dir, int lock_fd)
    : dir_(std::move(dir)), path_(dir_ + "/lumatuner.db"), lock_fd_(lock_fd) {}

// The lock goes last, so that no other gateway gets the directory while this connection is still
// open.
Store::~Store() {
  if (db_) sqlite3_close_v2(db_);
  if (lock_fd_ >= 0) close(lock_fd_);  // and with it the lock
}

std::unique_ptr<Store> Store::open(const std::string &dir, std::string *error,
                                   bool *in_use) {
  if (in_use) *in_use = false;
  std::error_code ec;
  if (std::filesystem::exists(dir, ec) &&
      !std::filesystem::is_directory(dir, ec)) {
    *error = "the data directory " + dir + " is not a directory";
    return nullptr;
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = "cannot create the data directory " + dir + ": " + ec.message();
    return nullptr;
  }
  std::string lock_path = dir + "/lumatuner.lock";
  // Opened without O_TRUNC, as the file may hold the pid of a running gateway, which the refusal
  // below reads. O_CLOEXEC keeps the descriptor out of executed programs, which would otherwise
  // hold the flock after this process ends.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open " + lock_path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since the calls below may overwrite errno.
    int e = errno;
    if (e == EWOULDBLOCK) {
      std::string who = holder(fd);
      *error = "another gateway uses the data directory " + dir + " (" +
               (who.empty() ? "" : who + " ") + "holds " + lock_path +
               "); give this one its own with --data DIR";
      if (in_use) *in_use = true;
    } else {
      *error = "cannot lock " + lock_path + ": " + std::strerror(e);
    }
    close(fd);
    return nullptr;
  }
  // The pid is for the refusal's message only: a failure to write it is
  // no failure of the store.
  std::string pid = std::to_string(getpid()) + "\n";
  // Emptied first: "812\n" written over "43120\n" would leave "0\n" behind.
  bool wrote = ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) ==
                                            static_cast<ssize_t>(pid.size());
  (void)wrote;
  std::unique_ptr<Store> store(new Store(dir, fd));

  // SQLite usually hands back a connection even when opening fails; describe() takes its message
  // from it and the destructor closes it.
  int rc = sqlite3_open_v2(store->path_.c_str(), &store->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    *error = store->describe(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(store->db_, kBusyTimeoutMs);
  std::string mode;
  rc = query_text(store->db_, "PRAGMA journal_mode=WAL", &mode);
  if (rc != SQLITE_OK) {
    *error = store->describe(rc);
    return nullptr;
  }
  if (mode != "wal") {
    *error = store->path_ + " cannot be kept in WAL mode (the journal is " +
             mode + ")";
    return nullptr;
  }
  // A damaged file is found now, not by the first write of a guide.
  std::string check;
  rc = query_text(store->db_, "PRAGMA quick_check", &check);
  // quick_check reports damage as rows under a successful result, so other text than "ok" is
  // turned into an error code for describe().
  if (rc == SQLITE_OK && check != "ok") rc = SQLITE_CORRUPT;
  if (rc != SQLITE_OK) {
    *error = store->describe(rc);
    return nullptr;
  }
  if (!store->exec("PRAGMA synchronous=NORMAL;"
                   "CREATE TABLE IF NOT EXISTS schema_version("
                   "component TEXT PRIMARY KEY, version INTEGER NOT NULL)",
                   error))
    return nullptr;
  return store;
}

bool Store::exec(const std::string &sql, std::string *error) {
  // Stops at the first statement that fails; those before it stay in effect unless the caller has
  // a transaction open.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  if ((rc & 0xff) == SQLITE_FULL) set_full(true);
  if (error) *error = describe(rc);
  return false;
}

std::string Store::describe(int rc) const {
  std::string detail = sqlite3_errstr(rc);
  if (db_) {
    // The connection keeps only its latest message, so describe() has to run before another call
    // on it.
    const char *msg = sqlite3_errmsg(db_);
    if (msg && detail != msg) detail += ": " + std::string(msg);
  }
  // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 517 & 255 = 5, SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return "the disk that holds " + path_ + " is full";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return path_ + " is locked by another program (" + detail + ")";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return path_ + " is damaged or not a database (" + detail +
             "); move it away and the gateway starts a new one";
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return path_ + " cannot be opened for writing (" + detail + ")";
    default:
      return path_ + ": " + detail;
  }
}

bool Store::migrate(const std::string &component,
                    const std::vector<std::string> &steps, std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  sqlite3_stmt *st = nullptr;
  int rc = sqlite3_prepare_v2(
      db_, "SELECT version FROM schema_version WHERE component = ?", -1, &st,
      nullptr);
  if (rc != SQLITE_OK) {
    *error = describe(rc);
    return false;
  }
  sqlite3_bind_text(st, 1, component.c_str(), -1, SQLITE_TRANSIENT);
  // A component without a row counts as version 0 and runs every step.
  int64_t version = 0;
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) version = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    *error = describe(rc);
    return false;
  }
  if (version > static_cast<int64_t>(steps.size())) {
    *error = path_ + " holds " + component + " tables of version " +
             std::to_string(version) + ", newer than this gateway knows (" +
             std::to_string(steps.size()) + "); run a newer lumatuner or " +
             "give this one another --data DIR";
    return false;
  }
  // sqlite3_exec binds no parameters, so the name goes in as a literal with its quotes doubled.
  std::string quoted;
  for (char c : component) quoted += c == '\'' ? "''" : std::string(1, c);
  // With version 1 stored and three steps, steps[1] and steps[2] run and record 2 and 3. A step's
  // position is its version, so new steps go at the end, and an edit to an old one never reaches a
  // database already past it.
  for (size_t i = static_cast<size_t>(version); i < steps.size(); i++) {
    std::string sql = steps[i] +
                      ";INSERT INTO schema_version(component, version) "
                      "VALUES('" +
                      quoted + "'," + std::to_string(i + 1) +
                      ") ON CONFLICT(component) DO UPDATE SET "
                      "version = excluded.version";
    // The step and its version row commit together; after a failure the next call resumes at the
    // step that failed.
    Transaction tx(db_);
    int rc = tx.begun();
    if (rc == SQLITE_OK)
      rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = tx.commit();
    if (rc != SQLITE_OK) {
      if ((rc & 0xff) == SQLITE_FULL) set_full(true);
      *error = "cannot bring the " + component + " tables to version " +
               std::to_string(i + 1) + ": " + describe(rc);
      return false;
    }
  }
  return true;
}

}  // namespace lumaserve
