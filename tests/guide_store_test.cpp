// The gateway's store and the guide kept in it, in-process on real SQLite
// files in scratch directories: opening, locking and refusing, migrations,
// and the guide's replacement rules, expiry and reads; then the
// emulator's guides and a broadcast capture through the collector into the
// store.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guide.h"
#include "store/guide_merge.h"
#include "store/guide_store.h"
#include "store/store.h"
#include "store/transaction.h"
#include "ts/ts_mux.h"
#include "tuner/rf_schedules.h"

namespace {

namespace fs = std::filesystem;
namespace g = lt::guide;
using lumaserve::GuideEventRow;
using lumaserve::GuideStore;
using lumaserve::Store;

constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

fs::path scratch(const std::string &name) {
  fs::path dir =
      fs::temp_directory_path() /
      (name + "_" + std::to_string(getpid()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  return dir;
}

std::unique_ptr<Store> open_store(const fs::path &dir) {
  std::string why;
  std::unique_ptr<Store> s = Store::open(dir.string(), &why);
  EXPECT_TRUE(s) << why;
  return s;
}

std::string pragma(Store *s, const char *sql) {
  std::lock_guard<std::mutex> lock(s->mutex());
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(s->db(), sql, -1, &st, nullptr);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

g::Channel channel(const std::string &id, uint32_t frequency, uint16_t program,
                   const std::string &number = "",
                   const std::string &name = "") {
  g::Channel c;
  c.id = id;
  c.frequency = frequency;
  c.program = program;
  c.number = number;
  c.name = name;
  return c;
}

g::Event event(const std::string &ch, uint32_t id, int64_t start, int64_t end,
               const std::string &title) {
  g::Event e;
  e.channel = ch;
  e.event_id = id;
  e.times_known = true;
  e.start = start;
  e.end = end;
  e.title = title;
  return e;
}

// "id title [start,end)" of each event, for comparing whole schedules.
std::vector<std::string> shown(const std::vector<GuideEventRow> &rows) {
  std::vector<std::string> out;
  for (const auto &r : rows)
    out.push_back(std::to_string(r.event_id) + " " + r.title + " [" +
                  std::to_string(r.start - kNow) + "," +
                  std::to_string(r.end - kNow) + ")");
  return out;
}

// --- The store ----------------------------------------------------------

TEST(Store, OpensInWalModeAndMakesTheDirectory) {
  fs::path dir = scratch("lt_store") / "a" / "b";
  auto s = open_store(dir);
  ASSERT_TRUE(s);
  EXPECT_TRUE(fs::exists(dir / "lumatuner.db"));
  EXPECT_TRUE(fs::exists(dir / "lumatuner.lock"));
  EXPECT_EQ(s->dir(), dir.string());
  EXPECT_EQ(pragma(s.get(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma(s.get(), "PRAGMA synchronous"), "1") << "NORMAL";
  EXPECT_FALSE(s->full());
  std::ifstream lock(dir / "lumatuner.lock");
  long pid = 0;
  lock >> pid;
  EXPECT_EQ(pid, getpid());
  s.reset();
  fs::remove_all(dir.parent_path().parent_path());
}

TEST(Store, ASecondOpenOfOneDirectoryIsRefusedUntilTheFirstCloses) {
  fs::path dir = scratch("lt_store");
  auto first = open_store(dir);
  ASSERT_TRUE(first);
  std::string why;
  bool in_use = false;
  EXPECT_FALSE(Store::open(dir.string(), &why, &in_use));
  EXPECT_TRUE(in_use);
  EXPECT_NE(why.find("another gateway uses the data directory " + dir.string()),
            std::string::npos)
      << why;
  EXPECT_NE(why.find("process " + std::to_string(getpid())), std::string::npos)
      << why;
  EXPECT_NE(why.find("--data DIR"), std::string::npos) << why;
  first.reset();
  EXPECT_TRUE(open_store(dir));
  fs::remove_all(dir);
}

// Each way a directory or its database cannot be used gives one sentence
// naming the path, and no store.
TEST(Store, UnusableDirectoriesAndFilesAreNamed) {
  fs::path root = scratch("lt_store");
  fs::create_directories(root);
  std::ofstream(root / "plain") << "x";
  fs::create_directories(root / "damaged");
  {
    std::ofstream out(root / "damaged" / "lumatuner.db", std::ios::binary);
    for (int i = 0; i < 4096; i++) out << "not a database ";
  }
  // A program that holds the file in an exclusive transaction.
  fs::create_directories(root / "locked");
  sqlite3 *other = nullptr;
  ASSERT_EQ(sqlite3_open((root / "locked" / "lumatuner.db").c_str(), &other),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t "
                         "VALUES(1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  struct Case {
    fs::path dir;
    std::string says;
  } cases[] = {
      {root / "plain", "is not a directory"},
      {root / "plain" / "sub", "cannot create the data directory"},
      {root / "damaged", "is damaged or not a database"},
      {root / "locked", "is locked by another program"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dir);
    std::string why;
    bool in_use = true;
    EXPECT_FALSE(Store::open(c.dir.string(), &why, &in_use));
    EXPECT_FALSE(in_use);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_NE(why.find(c.dir.string()), std::string::npos) << why;
  }
  sqlite3_close(other);
  // Released, the locked one opens.
  EXPECT_TRUE(open_store(root / "locked"));
  fs::remove_all(root);
}

TEST(Store, MigrationsRunOnceEachAndANewerDatabaseIsRefused) {
  fs::path dir = scratch("lt_store");
  std::vector<std::string> steps = {"CREATE TABLE a(x)",
                                    "ALTER TABLE a ADD COLUMN y"};
  std::string why;
  {
    auto s = open_store(dir);
    ASSERT_TRUE(s->migrate("test", {steps[0]}, &why)) << why;
    ASSERT_TRUE(s->migrate("test", {steps[0]}, &why)) << "again: nothing";
    ASSERT_TRUE(s->migrate("test", steps, &why)) << why;
    EXPECT_EQ(pragma(s.get(),
                     "SELECT version FROM schema_version WHERE "
                     "component = 'test'"),
              "2");
    ASSERT_TRUE(s->exec("INSERT INTO a(x, y) VALUES(1, 2)", &why)) << why;
    // Another component keeps its own version.
    ASSERT_TRUE(s->migrate("other", {"CREATE TABLE b(x)"}, &why)) << why;
    // A step that fails leaves its version as it was, and none of its
    // tables.
    EXPECT_FALSE(s->migrate(
        "other", {"CREATE TABLE b(x)", "CREATE TABLE c(x); CREATE TABLE a(x)"},
        &why));
    EXPECT_NE(why.find("cannot bring the other tables to version 2"),
              std::string::npos)
        << why;
    EXPECT_EQ(pragma(s.get(),
                     "SELECT count(*) FROM sqlite_master WHERE name "
                     "= 'c'"),
              "0");
  }
  auto s = open_store(dir);
  EXPECT_EQ(pragma(s.get(), "SELECT y FROM a"), "2") << "kept across a reopen";
  EXPECT_FALSE(s->migrate("test", {steps[0]}, &why));
  EXPECT_NE(why.find("test tables of version 2, newer than this gateway "
                     "knows (1)"),
            std::string::npos)
      << why;
  s.reset();
  fs::remove_all(dir);
}

TEST(Store, DefaultDirectoryFollowsXdgThenHome) {
  const char *xdg = std::getenv("XDG_DATA_HOME");
  const char *home = std::getenv("HOME");
  std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(lumaserve::default_data_dir(), "/srv/data/lumatuner");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  setenv("HOME", "/home/viewer", 1);
  EXPECT_EQ(lumaserve::default_data_dir(),
            "/home/viewer/.local/share/lumatuner");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(lumaserve::default_data_dir(),
            "/home/viewer/.local/share/lumatuner");
  if (xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (home) setenv("HOME", saved_home.c_str(), 1);
}

// --- The transaction helper --------------------------------------------------

// A scratch database on a plain connection: no busy timeout, so that a
// lock held elsewhere fails at once.
struct RawDb {
  explicit RawDb(const fs::path &file) {
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA foreign_keys = ON; CREATE TABLE IF NOT EXISTS p(x "
                 "INTEGER PRIMARY KEY); CREATE TABLE IF NOT EXISTS t(x "
                 "REFERENCES p(x) DEFERRABLE INITIALLY DEFERRED)",
                 nullptr, nullptr, nullptr);
  }
  ~RawDb() { sqlite3_close(db); }
  int rows() {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr);
    int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  int exec(const char *sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  }
  bool in_transaction() { return !sqlite3_get_autocommit(db); }
  sqlite3 *db = nullptr;
};

// What a writer does between begin and the end of the scope, and what is
// left: only a commit that went through keeps the row, and every way out
// leaves the connection outside a transaction.
TEST(StoreTransaction, RollsBackUnlessCommitted) {
  fs::path dir = scratch("lt_store_tx");
  fs::create_directories(dir);
  using lumaserve::Transaction;
  struct Case {
    const char *name;
    // Runs inside the transaction; what commit() answered, or -1 if the
    // writer did not commit.
    int (*write)(RawDb &, Transaction &);
    int rows_left;
  } cases[] = {
      {"committed",
       [](RawDb &d, Transaction &tx) {
         d.exec("INSERT INTO t VALUES(NULL)");
         return tx.commit();
       },
       1},
      {"left without a commit",
       [](RawDb &d, Transaction &) {
         d.exec("INSERT INTO t VALUES(NULL)");
         return -1;
       },
       0},
      {"rolled back, then committed: nothing to commit",
       [](RawDb &d, Transaction &tx) {
         d.exec("INSERT INTO t VALUES(NULL)");
         tx.rollback();
         EXPECT_FALSE(d.in_transaction());
         EXPECT_NE(tx.commit(), SQLITE_OK);
         return -1;
       },
       0},
      {"a commit that fails (a deferred key broken) is still rolled back",
       [](RawDb &d, Transaction &tx) {
         d.exec("INSERT INTO t VALUES(7)");
         int rc = tx.commit();
         EXPECT_EQ(rc & 0xff, SQLITE_CONSTRAINT);
         EXPECT_TRUE(d.in_transaction()) << "open until its scope ends";
         return -1;
       },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawDb d(dir / "t.db");
    d.exec("DELETE FROM t");
    {
      Transaction tx(d.db);
      ASSERT_EQ(tx.begun(), SQLITE_OK);
      EXPECT_TRUE(d.in_transaction());
      int committed = c.write(d, tx);
      if (committed != -1) {
        EXPECT_EQ(committed, SQLITE_OK);
      }
    }
    EXPECT_FALSE(d.in_transaction());
    EXPECT_EQ(d.rows(), c.rows_left);
  }
  fs::remove_all(dir);
}

// A transaction that could not begin commits nothing and, at its end,
// rolls back nothing: not another connection's, nor one already open on
// its own connection.
TEST(StoreTransaction, OneThatCouldNotBeginTouchesNothing) {
  fs::path dir = scratch("lt_store_tx");
  fs::create_directories(dir);
  using lumaserve::Transaction;
  RawDb holder(dir / "t.db"), other(dir / "t.db");
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(NULL)"),
            SQLITE_OK);
  {
    Transaction locked_out(other.db);
    EXPECT_EQ(locked_out.begun(), SQLITE_BUSY);
    EXPECT_EQ(locked_out.commit(), SQLITE_BUSY);
  }
  {
    Transaction nested(holder.db);
    EXPECT_NE(nested.begun(), SQLITE_OK);
  }
  EXPECT_TRUE(holder.in_transaction()) << "the open one is left open";
  ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
  EXPECT_EQ(other.rows(), 1);
  fs::remove_all(dir);
}

// --- The guide store ------------------------------------------------------

class GuideStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch("lt_guide_store");
    reopen();
  }
  void TearDown() override {
    guide_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }
  void reopen() {
    guide_.reset();
    store_.reset();
    store_ = open_store(dir_);
    ASSERT_TRUE(store_);
    guide_ = std::make_unique<GuideStore>(store_.get());
    ASSERT_TRUE(guide_->usable()) << guide_->problem();
  }
  void put(const g::Guide &guide, int64_t now = kNow,
           uint32_t frequency = 189000000) {
    std::string why;
    ASSERT_TRUE(guide_->put(frequency, guide, now, &why)) << why;
  }
  std::vector<std::string> schedule(const std::string &ch) {
    return shown(guide_->events(ch, kNow - 10 * 86400, kNow + 10 * 86400));
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<GuideStore> guide_;
};

TEST_F(GuideStoreTest, KeepsChannelsAndEventsWithEveryField) {
  g::Guide in;
  in.channels = {channel("atsc.1.2", 189000000, 3, "9.1", "RIVERTV"),
                 channel("atsc.1.3", 189000000, 4, "9.2", "RIVER2")};
  g::Event e = event("atsc.1.2", 7, kNow, kNow + 1800, "News at Noon");
  e.description = "The day's news.";
  e.extended = "More of it.";
  e.language = "eng";
  e.genres = {"News", "Weather"};
  e.ratings = {{"VCHIP", "TV-G"}, {"CZE", "12"}};
  in.events = {e, event("atsc.1.3", 8, kNow, kNow + 600, "Other")};
  g::Event untimed = event("atsc.1.2", 9, 0, 0, "No STT");
  untimed.times_known = false;
  in.events.push_back(untimed);
  EXPECT_EQ(guide_->revision(), 0u);
  put(in, kNow - 100);
  EXPECT_EQ(guide_->revision(), 1u);
  EXPECT_EQ(guide_->changed_at(), kNow - 100);

  auto channels = guide_->channels();
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0].id, "atsc.1.2");
  EXPECT_EQ(channels[0].frequency, 189000000u);
  EXPECT_EQ(channels[0].program, 3);
  EXPECT_EQ(channels[0].number, "9.1");
  EXPECT_EQ(channels[0].name, "RIVERTV");
  auto found = guide_->channel_for(189000000, 4);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "atsc.1.3");
  EXPECT_FALSE(guide_->channel_for(189000000, 5));
  EXPECT_FALSE(guide_->channel_for(195000000, 3));

  auto rows = guide_->events("atsc.1.2", kNow - 1, kNow + 1);
  ASSERT_EQ(rows.size(), 1u) << "the untimed event is not stored";
  const GuideEventRow &r = rows[0];
  EXPECT_EQ(r.channel, "atsc.1.2");
  EXPECT_EQ(r.event_id, 7u);
  EXPECT_EQ(r.start, kNow);
  EXPECT_EQ(r.end, kNow + 1800);
  EXPECT_EQ(r.title, "News at Noon");
  EXPECT_EQ(r.description, "The day's news.");
  EXPECT_EQ(r.extended, "More of it.");
  EXPECT_EQ(r.language, "eng");
  EXPECT_EQ(r.genres, (std::vector<std::string>{"News", "Weather"}));
  ASSERT_EQ(r.ratings.size(), 2u);
  EXPECT_EQ(r.ratings[1].system, "CZE");
  EXPECT_EQ(r.ratings[1].value, "12");
  EXPECT_EQ(guide_->events("", kNow, kNow + 1).size(), 2u) << "every channel";
  EXPECT_EQ(guide_->event_count(), 2u);

  // The same guide again changes nothing.
  put(in, kNow);
  EXPECT_EQ(guide_->revision(), 1u);
  EXPECT_EQ(guide_->changed_at(), kNow - 100);
  auto mux = guide_->multiplexes();
  ASSERT_EQ(mux.size(), 1u);
  EXPECT_EQ(mux[0].frequency, 189000000u);
  EXPECT_EQ(mux[0].read_at, kNow);
  EXPECT_EQ(mux[0].events, 2u);
  EXPECT_EQ(mux[0].channels, 2u);
  EXPECT_FALSE(mux[0].complete);
}

// The window: start < to and end > from, by channel then start.
TEST_F(GuideStoreTest, WindowsTakeWhatOverlapsThem) {
  g::Guide in;
  in.channels = {channel("b", 1, 1), channel("a", 1, 2)};
  in.events = {event("b", 1, kNow, kNow + 100, "b1"),
               event("a", 3, kNow + 100, kNow + 200, "a2"),
               event("a", 2, kNow, kNow + 100, "a1"),
               event("a", 4, kNow + 200, kNow + 300, "a3")};
  put(in);
  struct Case {
    std::string channel;
    int64_t from, to;
    std::vector<std::string> titles;
  } cases[] = {
      {"", kNow, kNow + 300, {"a1", "a2", "a3", "b1"}},
      {"a", kNow + 100, kNow + 200, {"a2"}},  // touching edges are out
      {"a", kNow + 99, kNow + 101, {"a1", "a2"}},
      {"a", kNow + 300, kNow + 400, {}},
      {"a", kNow - 50, kNow, {}},
      {"b", kNow + 50, kNow + 51, {"b1"}},
      {"c", kNow, kNow + 300, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.channel + " " + std::to_string(c.from - kNow));
    std::vector<std::string> titles;
    for (const auto &r : guide_->events(c.channel, c.from, c.to))
      titles.push_back(r.title);
    EXPECT_EQ(titles, c.titles);
  }
}

// A newer table's word stands: an event changed under its id, and events
// that the new ones overlap gone; the events it does not touch kept.
TEST_F(GuideStoreTest, NewerTablesReplaceWhatTheyOverlap) {
  g::Guide v1;
  v1.channels = {channel("c", 1, 1)};
  v1.events = {event("c", 1, kNow, kNow + 3600, "Morning"),
               event("c", 2, kNow + 3600, kNow + 7200, "Noon"),
               event("c", 3, kNow + 7200, kNow + 10800, "Evening")};
  put(v1);
  g::Guide v2 = v1;
  // One event retitled, two others replaced by one across both their
  // times (the table's new version no longer lists them).
  v2.events = {event("c", 1, kNow, kNow + 3600, "Breakfast"),
               event("c", 10, kNow + 3600, kNow + 9000, "Special")};
  put(v2, kNow + 1);
  EXPECT_EQ(schedule("c"),
            (std::vector<std::string>{"1 Breakfast [0,3600)",
                                      "10 Special [3600,9000)"}));
  EXPECT_EQ(guide_->revision(), 2u);
  // An event moved under its id moves; one the guide no longer lists but
  // nothing overlaps stays.
  g::Guide v3 = v2;
  v3.events = {event("c", 10, kNow + 4000, kNow + 10800, "Special")};
  put(v3, kNow + 2);
  EXPECT_EQ(schedule("c"),
            (std::vector<std::string>{"1 Breakfast [0,3600)",
                                      "10 Special [4000,10800)"}));
  // Events on another channel are untouched.
  g::Guide other;
  other.channels = {channel("d", 1, 2)};
  other.events = {event("d", 1, kNow, kNow + 3600, "Elsewhere")};
  put(other, kNow + 3);
  EXPECT_EQ(schedule("c").size(), 2u);
  EXPECT_EQ(schedule("d").size(), 1u);
}

// A guide that contradicts itself: the event that changed last wins, and
// on a tie the higher id; put again, the same one still wins and nothing
// changes.
TEST_F(GuideStoreTest, ContradictoryTablesKeepTheNewerVersionStably) {
  g::Guide a;
  a.channels = {channel("c", 1, 1)};
  a.events = {event("c", 5, kNow, kNow + 3600, "Old plan")};
  put(a);
  g::Guide b = a;
  b.events.push_back(event("c", 6, kNow + 1800, kNow + 5400, "New plan"));
  b.events.push_back(event("c", 4, kNow + 5400, kNow + 9000, "Later"));
  put(b, kNow + 1);
  EXPECT_EQ(schedule("c"), (std::vector<std::string>{"6 New plan [1800,5400)",
                                                     "4 Later [5400,9000)"}));
  uint64_t rev = guide_->revision();
  for (int i = 0; i < 3; i++) put(b, kNow + 2 + i);
  EXPECT_EQ(guide_->revision(), rev) << "no flip-flop";
  EXPECT_EQ(schedule("c").size(), 2u);
  // First seen together: the higher id.
  g::Guide tie;
  tie.channels = {channel("t", 1, 2)};
  tie.events = {event("t", 8, kNow, kNow + 600, "Eight"),
                event("t", 9, kNow + 300, kNow + 900, "Nine")};
  put(tie, kNow + 10);
  EXPECT_EQ(schedule("t"), (std::vector<std::string>{"9 Nine [300,900)"}));
  // Once the loser is the one that changes, it is the newer.
  tie.events[0].title = "Eight, revised";
  put(tie, kNow + 11);
  EXPECT_EQ(schedule("t"),
            (std::vector<std::string>{"8 Eight, revised [0,600)"}));
  EXPECT_EQ(guide_->event_count(), 3u);
}

TEST_F(GuideStoreTest, EventsEndedADayAgoAreDroppedAndNeverStored) {
  const int64_t day = lumaserve::kEventKeep;
  g::Guide in;
  in.channels = {channel("c", 1, 1)};
  in.events = {event("c", 1, kNow - day - 7200, kNow - day - 3600, "Gone"),
               event("c", 2, kNow - day - 600, kNow - day + 600, "Kept"),
               event("c", 3, kNow, kNow + 600, "Now"),
               event("c", 4, kNow + 600, kNow + 600, "No length")};
  put(in);
  EXPECT_EQ(schedule("c"), (std::vector<std::string>{"2 Kept [-87000,-85800)",
                                                     "3 Now [0,600)"}));
  uint64_t rev = guide_->revision();
  EXPECT_EQ(guide_->expire(kNow), 0u);
  EXPECT_EQ(guide_->revision(), rev);
  EXPECT_EQ(guide_->expire(kNow + 601), 1u);
  EXPECT_EQ(schedule("c"), (std::vector<std::string>{"3 Now [0,600)"}));
  EXPECT_GT(guide_->revision(), rev);
  EXPECT_EQ(guide_->changed_at(), kNow + 601);
}

// A whole guide of a multiplex lists every channel it carries: one it no
// longer lists goes, with its events; a guide not yet whole removes none.
TEST_F(GuideStoreTest, AWholeGuideDropsChannelsItNoLongerLists) {
  g::Guide in;
  in.channels = {channel("x", 189000000, 1), channel("y", 189000000, 2),
                 channel("z", 195000000, 1)};
  in.events = {event("y", 1, kNow, kNow + 60, "Y")};
  put(in);
  g::Guide partial;
  partial.channels = {channel("x", 189000000, 1)};
  put(partial, kNow + 1);
  EXPECT_EQ(guide_->channels().size(), 3u);
  partial.complete = true;
  put(partial, kNow + 2);
  std::vector<std::string> ids;
  for (const auto &c : guide_->channels()) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "z"}))
      << "z is another multiplex's";
  EXPECT_TRUE(schedule("y").empty());
  EXPECT_TRUE(guide_->multiplexes()[0].complete);
}

// What was put is there at once after a reopen, revision and all.
TEST_F(GuideStoreTest, AReopenedStoreHasEverything) {
  g::Guide in;
  in.channels = {channel("c", 1, 1, "2.1", "TWO")};
  for (uint32_t i = 0; i < 500; i++)
    in.events.push_back(event("c", i, kNow + i * 600, kNow + (i + 1) * 600,
                              "Show " + std::to_string(i)));
  put(in);
  in.events[0].title = "Changed";
  put(in, kNow + 5);
  auto before = schedule("c");
  uint64_t rev = guide_->revision();
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(schedule("c"), before);
  EXPECT_EQ(guide_->revision(), rev);
  EXPECT_EQ(guide_->changed_at(), kNow + 5);
  EXPECT_EQ(guide_->channels().at(0).name, "TWO");
}

TEST(GuideStoreOff, WithoutAStoreEverythingIsEmpty) {
  GuideStore guide(nullptr);
  EXPECT_FALSE(guide.usable());
  EXPECT_FALSE(guide.problem().empty());
  g::Guide in;
  in.channels = {channel("c", 1, 1)};
  std::string why;
  EXPECT_FALSE(guide.put(1, in, kNow, &why));
  EXPECT_NE(why.find("not kept"), std::string::npos) << why;
  EXPECT_TRUE(guide.channels().empty());
  EXPECT_TRUE(guide.events("", 0, kNow * 2).empty());
  EXPECT_FALSE(guide.channel_for(1, 1));
  EXPECT_EQ(guide.revision(), 0u);
}

// A guide store on a database whose guide tables are newer than it knows
// is off, saying why, and leaves them alone.
TEST(GuideStoreOff, NewerGuideTablesAreLeftAlone) {
  fs::path dir = scratch("lt_guide_store");
  std::string why;
  {
    auto s = open_store(dir);
    ASSERT_TRUE(s->exec("INSERT INTO schema_version VALUES('guide', 99)", &why))
        << why;
  }
  auto s = open_store(dir);
  GuideStore guide(s.get());
  EXPECT_FALSE(guide.usable());
  EXPECT_NE(guide.problem().find("guide tables of version 99"),
            std::string::npos)
      << guide.problem();
  s.reset();
  fs::remove_all(dir);
}

// --- The merge rules ---------------------------------------------------------

using lumaserve::EventAction;
using lumaserve::EventDecision;
using lumaserve::StoredEvent;

constexpr int64_t kSeq = 10;  // the put's revision, above every stored seq
constexpr bool kShadowed = true;

StoredEvent ev(uint32_t id, int64_t start, int64_t end,
               const std::string &title, int64_t seq = 0,
               bool shadowed = false) {
  StoredEvent e;
  e.id = id;
  e.start = start;
  e.end = end;
  e.title = title;
  e.genres = "[]";
  e.ratings = "[]";
  e.seq = seq;
  e.shadowed = shadowed;
  return e;
}

std::string said(const EventDecision &d) {
  const char *action = "";
  switch (d.action) {
    case EventAction::kKeep:
      action = "keep";
      break;
    case EventAction::kWrite:
      action = "write";
      break;
    case EventAction::kShade:
      action = "shade";
      break;
    case EventAction::kDrop:
      action = "drop";
      break;
  }
  const StoredEvent &e = d.event;
  return std::string(action) + " " + std::to_string(e.id) + " " + e.title +
         " [" + std::to_string(e.start) + "," + std::to_string(e.end) +
         ") seq " + std::to_string(e.seq) +
         (e.shadowed ? " shadowed" : " shown");
}

std::vector<std::string> merged(const std::vector<StoredEvent> &stored,
                                const std::vector<StoredEvent> &given,
                                int64_t seq = kSeq) {
  std::vector<std::string> out;
  for (const EventDecision &d : lumaserve::merge_events(stored, given, seq))
    out.push_back(said(d));
  return out;
}

// One channel as the store would hold it after each decision is carried
// out; a keep must name the row exactly as it is held.
using Channel = std::map<uint32_t, StoredEvent>;

void carry_out(Channel *held, const std::vector<EventDecision> &decisions) {
  for (const EventDecision &d : decisions) {
    const StoredEvent &e = d.event;
    switch (d.action) {
      case EventAction::kWrite:
        (*held)[e.id] = e;
        break;
      case EventAction::kShade:
        ASSERT_TRUE(held->count(e.id)) << said(d);
        held->at(e.id).shadowed = e.shadowed;
        break;
      case EventAction::kDrop:
        ASSERT_TRUE(held->count(e.id)) << said(d);
        held->erase(e.id);
        break;
      case EventAction::kKeep: {
        ASSERT_TRUE(held->count(e.id)) << said(d);
        const StoredEvent &h = held->at(e.id);
        EXPECT_TRUE(h.same_content(e) && h.seq == e.seq &&
                    h.shadowed == e.shadowed)
            << said(d);
        break;
      }
    }
  }
}

std::vector<StoredEvent> rows_of(const Channel &held) {
  std::vector<StoredEvent> out;
  for (const auto &[id, e] : held) out.push_back(e);
  return out;
}

// What a viewer sees: the shown events by start.
std::vector<std::string> shown_of(const Channel &held) {
  std::vector<StoredEvent> rows;
  for (const auto &[id, e] : held)
    if (!e.shadowed) rows.push_back(e);
  std::sort(rows.begin(), rows.end(),
            [](const StoredEvent &a, const StoredEvent &b) {
              return a.start < b.start;
            });
  std::vector<std::string> out;
  for (const StoredEvent &e : rows)
    out.push_back(std::to_string(e.id) + " " + e.title + " [" +
                  std::to_string(e.start) + "," + std::to_string(e.end) + ")");
  return out;
}

// Each rule of one channel's merge, on what is stored (seqs below kSeq)
// and what the guide gives. Every case is also run with the guide's
// events in the reverse order, which changes nothing (but where a guide
// lists one id twice: there the order is the case); and once carried out,
// the same guide put again changes nothing.
TEST(GuideMerge, EachRuleDecidesEveryEventOfAChannel) {
  struct Case {
    const char *name;
    std::vector<StoredEvent> stored, given;
    std::vector<std::string> want;
  } cases[] = {
      {"a new event is written, shown",
       {},
       {ev(1, 0, 10, "A")},
       {"write 1 A [0,10) seq 10 shown"}},
      {"an unchanged event is kept with the seq it changed in",
       {ev(1, 0, 10, "A", 3)},
       {ev(1, 0, 10, "A")},
       {"keep 1 A [0,10) seq 3 shown"}},
      {"a retitled event is written with the put's seq",
       {ev(1, 0, 10, "A", 3)},
       {ev(1, 0, 10, "B")},
       {"write 1 B [0,10) seq 10 shown"}},
      {"an event moved under its id is written where it is now",
       {ev(1, 0, 10, "A", 3)},
       {ev(1, 5, 15, "A")},
       {"write 1 A [5,15) seq 10 shown"}},
      {"an event moved onto a neighbour no longer listed drops it",
       {ev(1, 0, 10, "A", 3), ev(2, 10, 20, "B", 3)},
       {ev(1, 0, 15, "A")},
       {"write 1 A [0,15) seq 10 shown", "drop 2 B [10,20) seq 3 shown"}},
      {"events no longer listed that a new one covers are dropped, the "
       "others kept",
       {ev(1, 0, 10, "Morning", 3), ev(2, 10, 20, "Noon", 3),
        ev(3, 20, 30, "Evening", 3)},
       {ev(10, 10, 25, "Special")},
       {"write 10 Special [10,25) seq 10 shown",
        "keep 1 Morning [0,10) seq 3 shown", "drop 2 Noon [10,20) seq 3 shown",
        "drop 3 Evening [20,30) seq 3 shown"}},
      {"events that only touch do not overlap, before or after",
       {ev(1, 0, 10, "A", 3), ev(4, 30, 40, "D", 3)},
       {ev(3, 10, 20, "B"), ev(2, 20, 30, "C")},
       {"write 2 C [20,30) seq 10 shown", "write 3 B [10,20) seq 10 shown",
        "keep 1 A [0,10) seq 3 shown", "keep 4 D [30,40) seq 3 shown"}},
      {"of two new events that overlap, the higher id is shown",
       {},
       {ev(8, 0, 10, "Eight"), ev(9, 5, 15, "Nine")},
       {"write 8 Eight [0,10) seq 10 shadowed",
        "write 9 Nine [5,15) seq 10 shown"}},
      {"a changed event is shown over an unchanged one, whatever the ids",
       {ev(9, 0, 10, "Old plan", 3)},
       {ev(9, 0, 10, "Old plan"), ev(4, 5, 15, "New plan")},
       {"write 4 New plan [5,15) seq 10 shown",
        "shade 9 Old plan [0,10) seq 3 shadowed"}},
      {"of two unchanged events the one changed later stays shown, and the "
       "loser shadowed",
       {ev(1, 0, 10, "A", 5), ev(2, 5, 15, "B", 4, kShadowed)},
       {ev(1, 0, 10, "A"), ev(2, 5, 15, "B")},
       {"keep 1 A [0,10) seq 5 shown", "keep 2 B [5,15) seq 4 shadowed"}},
      {"a loser that changes is the newer, and shown",
       {ev(8, 0, 10, "Eight", 3, kShadowed), ev(9, 5, 15, "Nine", 3)},
       {ev(8, 0, 10, "Eight, revised"), ev(9, 5, 15, "Nine")},
       {"write 8 Eight, revised [0,10) seq 10 shown",
        "shade 9 Nine [5,15) seq 3 shadowed"}},
      {"a loser is shown again once what shadowed it moves away",
       {ev(8, 0, 10, "Eight", 3, kShadowed), ev(9, 5, 15, "Nine", 3)},
       {ev(8, 0, 10, "Eight"), ev(9, 20, 30, "Nine")},
       {"shade 8 Eight [0,10) seq 3 shown",
        "write 9 Nine [20,30) seq 10 shown"}},
      {"a loser is shown again once what shadowed it is no longer listed, "
       "which it drops",
       {ev(8, 0, 10, "Eight", 3, kShadowed), ev(9, 5, 15, "Nine", 3)},
       {ev(8, 0, 10, "Eight")},
       {"shade 8 Eight [0,10) seq 3 shown", "drop 9 Nine [5,15) seq 3 shown"}},
      {"an event no longer listed that only a shadowed one overlaps is kept",
       {ev(1, 0, 10, "Kept", 3)},
       {ev(6, 5, 15, "Loser"), ev(7, 10, 20, "Winner")},
       {"write 6 Loser [5,15) seq 10 shadowed",
        "write 7 Winner [10,20) seq 10 shown",
        "keep 1 Kept [0,10) seq 3 shown"}},
      {"in a chain, the one shadowed in the middle leaves both ends shown",
       {},
       {ev(1, 0, 10, "A"), ev(2, 5, 15, "B"), ev(3, 12, 20, "C")},
       {"write 1 A [0,10) seq 10 shown", "write 2 B [5,15) seq 10 shadowed",
        "write 3 C [12,20) seq 10 shown"}},
      {"an event inside a shown one, around it, or from the same start is "
       "shadowed",
       {},
       {ev(9, 0, 100, "Long"), ev(5, 10, 20, "Inside"),
        ev(4, -10, 200, "Around"), ev(3, 0, 5, "Same start")},
       {"write 3 Same start [0,5) seq 10 shadowed",
        "write 4 Around [-10,200) seq 10 shadowed",
        "write 5 Inside [10,20) seq 10 shadowed",
        "write 9 Long [0,100) seq 10 shown"}},
      {"a guide that lists an id twice: the later listing stands",
       {ev(1, 0, 10, "First", 3)},
       {ev(1, 0, 10, "First"), ev(1, 0, 20, "Second")},
       {"write 1 Second [0,20) seq 10 shown"}},
      {"a guide that lists an id twice, the other way round",
       {ev(1, 0, 10, "First", 3)},
       {ev(1, 0, 20, "Second"), ev(1, 0, 10, "First")},
       {"keep 1 First [0,10) seq 3 shown"}},
      {"what the guide gives as seq and shadowed is not its content",
       {ev(1, 0, 10, "A", 3)},
       {ev(1, 0, 10, "A", 7, kShadowed)},
       {"keep 1 A [0,10) seq 3 shown"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merged(c.stored, c.given), c.want);
    std::set<uint32_t> ids;
    for (const StoredEvent &e : c.given) ids.insert(e.id);
    std::vector<StoredEvent> reversed(c.given.rbegin(), c.given.rend());
    if (ids.size() == c.given.size()) {
      EXPECT_EQ(merged(c.stored, reversed), c.want) << "reversed";
    }
    Channel held;
    for (const StoredEvent &e : c.stored) held[e.id] = e;
    ASSERT_NO_FATAL_FAILURE(
        carry_out(&held, lumaserve::merge_events(c.stored, c.given, kSeq)));
    for (const std::string &again : merged(rows_of(held), c.given, kSeq + 1))
      EXPECT_EQ(again.rfind("keep ", 0), 0u) << "put again: " << again;
  }
}

// Every field of an event but its seq and shadowed flag is its content: a
// change in any one is a new version, written with the put's seq.
TEST(GuideMerge, AChangeInAnyFieldIsANewVersion) {
  struct Case {
    const char *field;
    void (*change)(StoredEvent &);
  } cases[] = {
      {"start", [](StoredEvent &e) { e.start = 1; }},
      {"end", [](StoredEvent &e) { e.end = 11; }},
      {"title", [](StoredEvent &e) { e.title = "a"; }},
      {"description", [](StoredEvent &e) { e.description = "d"; }},
      {"extended", [](StoredEvent &e) { e.extended = "x"; }},
      {"language", [](StoredEvent &e) { e.language = "eng"; }},
      {"genres", [](StoredEvent &e) { e.genres = "[\"News\"]"; }},
      {"ratings", [](StoredEvent &e) { e.ratings = "[[\"CZE\",\"12\"]]"; }},
  };
  const StoredEvent stored = ev(1, 0, 10, "A", 3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    StoredEvent given = stored;
    c.change(given);
    auto decisions = lumaserve::merge_events({stored}, {given}, kSeq);
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].action, EventAction::kWrite);
    EXPECT_TRUE(decisions[0].event.same_content(given));
    EXPECT_EQ(decisions[0].event.seq, kSeq);
  }
}

// A guide is put as its collector holds it: whole at once, or growing,
// each put listing what came before and the piece read since (a later
// listing of an id replacing the earlier). Where events overlap, the
// order they came in decides: put whole, the higher id is shown; grown,
// the one that came or changed later. Either way, the final guide put
// again changes nothing.
TEST(GuideMerge, AGuideWholeOrInPieces) {
  struct Case {
    const char *name;
    std::vector<std::vector<StoredEvent>> pieces;
    std::vector<std::string> whole, grown;  // what is shown after
  } cases[] = {
      {"a schedule without overlaps ends the same",
       {{ev(1, 0, 10, "A")}, {ev(2, 10, 20, "B")}, {ev(3, 20, 30, "C")}},
       {"1 A [0,10)", "2 B [10,20)", "3 C [20,30)"},
       {"1 A [0,10)", "2 B [10,20)", "3 C [20,30)"}},
      {"an event retitled in a later piece ends the same",
       {{ev(1, 0, 10, "A")}, {ev(1, 0, 10, "A, revised")}},
       {"1 A, revised [0,10)"},
       {"1 A, revised [0,10)"}},
      {"an overlapping event of a higher id ends the same",
       {{ev(8, 0, 10, "Eight")}, {ev(9, 5, 15, "Nine")}},
       {"9 Nine [5,15)"},
       {"9 Nine [5,15)"}},
      {"an overlapping event of a lower id: whole, the higher; grown, the "
       "later",
       {{ev(9, 0, 10, "Nine")}, {ev(8, 5, 15, "Eight")}},
       {"9 Nine [0,10)"},
       {"8 Eight [5,15)"}},
      {"an event stretched over its neighbour: whole, the higher id; grown, "
       "the stretched one",
       {{ev(1, 0, 10, "A"), ev(2, 10, 20, "B")}, {ev(1, 0, 15, "A")}},
       {"2 B [10,20)"},
       {"1 A [0,15)"}},
      {"a winner moved away in a later piece uncovers the loser either way",
       {{ev(8, 0, 10, "Eight"), ev(9, 5, 15, "Nine")}, {ev(9, 20, 30, "Nine")}},
       {"8 Eight [0,10)", "9 Nine [20,30)"},
       {"8 Eight [0,10)", "9 Nine [20,30)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StoredEvent> guide;
    Channel whole, grown;
    int64_t seq = 1;
    for (const auto &piece : c.pieces) {
      guide.insert(guide.end(), piece.begin(), piece.end());
      ASSERT_NO_FATAL_FAILURE(carry_out(
          &grown, lumaserve::merge_events(rows_of(grown), guide, seq++)));
    }
    ASSERT_NO_FATAL_FAILURE(
        carry_out(&whole, lumaserve::merge_events({}, guide, seq++)));
    EXPECT_EQ(shown_of(whole), c.whole);
    EXPECT_EQ(shown_of(grown), c.grown);
    for (Channel *held : {&whole, &grown})
      for (const std::string &again : merged(rows_of(*held), guide, seq))
        EXPECT_EQ(again.rfind("keep ", 0), 0u) << "put again: " << again;
  }
}

// Which of a guide's events have a place in a schedule, and in what form:
// times known, of some length, not ended more than kEventKeep before now;
// by channel, in the guide's order, genres and ratings as stored text.
TEST(GuideMerge, EventsWithAPlaceInASchedule) {
  const int64_t keep = lumaserve::kEventKeep;
  g::Guide guide;
  auto add = [&guide](const std::string &ch, uint32_t id, int64_t start,
                      int64_t end, const std::string &title) {
    guide.events.push_back(event(ch, id, kNow + start, kNow + end, title));
  };
  add("b", 1, 0, 600, "now");
  add("a", 2, -keep - 600, -keep, "ended just kEventKeep ago");
  add("a", 3, -keep - 600, -keep - 1, "ended a second before that");
  add("a", 4, 600, 600, "no length");
  add("a", 5, 900, 600, "ends before it starts");
  add("b", 6, 0, 600, "times unknown");
  guide.events.back().times_known = false;
  add("a", 7, 1200, 1800, "later, listed last");
  guide.events.back().genres = {"News", "Q\"uoted"};
  guide.events.back().ratings = {{"VCHIP", "TV-G"}, {"CZE", "12"}};
  lumaserve::EventsByChannel by_channel =
      lumaserve::events_to_store(guide, kNow);
  std::map<std::string, std::vector<std::string>> titles;
  for (const auto &[ch, rows] : by_channel)
    for (const StoredEvent &e : rows) titles[ch].push_back(e.title);
  EXPECT_EQ(titles,
            (std::map<std::string, std::vector<std::string>>{
                {"a", {"ended just kEventKeep ago", "later, listed last"}},
                {"b", {"now"}}}));
  EXPECT_EQ(lumaserve::count_events(by_channel), 3u);
  const StoredEvent &last = by_channel.at("a").back();
  EXPECT_EQ(last.id, 7u);
  EXPECT_EQ(last.start, kNow + 1200);
  EXPECT_EQ(last.end, kNow + 1800);
  EXPECT_EQ(last.genres, "[\"News\",\"Q\\\"uoted\"]");
  EXPECT_EQ(last.ratings, "[[\"VCHIP\",\"TV-G\"],[\"CZE\",\"12\"]]");
  EXPECT_EQ(by_channel.at("b").at(0).genres, "[]");
  EXPECT_EQ(by_channel.at("b").at(0).ratings, "[]");
}

// A whole guide lists every channel of its multiplex, so the stored ones
// it leaves out are gone; a guide not yet whole removes none.
TEST(GuideMerge, OnlyAWholeGuideRemovesChannels) {
  struct Case {
    const char *name;
    bool complete;
    std::vector<std::string> listed, stored, gone;
  } cases[] = {
      {"whole, one left out", true, {"x"}, {"x", "y"}, {"y"}},
      {"whole, every one listed", true, {"x", "y"}, {"y", "x"}, {}},
      {"whole and empty: all of them", true, {}, {"x", "y"}, {"x", "y"}},
      {"whole, nothing stored", true, {"x"}, {}, {}},
      {"not yet whole", false, {"x"}, {"x", "y"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g::Guide guide;
    guide.complete = c.complete;
    for (const std::string &id : c.listed)
      guide.channels.push_back(channel(id, 1, 1));
    EXPECT_EQ(lumaserve::channels_gone(guide, c.stored), c.gone);
  }
}

// --- Faults ---------------------------------------------------------------

// A week of half-hour events on `channels` channels, titled after `tag`:
// a guide whose put writes a good part of a megabyte.
g::Guide week(const std::string &tag, int channels) {
  g::Guide out;
  out.complete = true;
  for (int c = 0; c < channels; c++) {
    std::string id = "dvb.1.2." + std::to_string(c);
    out.channels.push_back(
        channel(id, 482000000, static_cast<uint16_t>(c + 1)));
    for (uint32_t i = 0; i < 7 * 48; i++) {
      g::Event e = event(id, i, kNow + i * 1800, kNow + (i + 1) * 1800,
                         tag + " " + std::to_string(i));
      e.description = std::string(200, 'd');
      out.events.push_back(std::move(e));
    }
  }
  return out;
}

// The titles' tags of what the store shows: one tag when a put was whole.
std::set<std::string> tags_shown(GuideStore *guide) {
  std::set<std::string> tags;
  for (const GuideEventRow &r : guide->events("", 0, kNow * 2))
    tags.insert(r.title.substr(0, r.title.find(' ')));
  return tags;
}

// A gateway killed in the middle of writing a guide leaves the store as
// it was before that write or after it, never between, and undamaged.
TEST(GuideStoreFaults, KilledMidWriteLosesNothingCommitted) {
  fs::path dir = scratch("lt_guide_store_kill");
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The writer: whole guides one after another, until killed.
      std::string why;
      auto s = Store::open(dir.string(), &why);
      if (!s) _exit(1);
      GuideStore guide(s.get());
      for (int i = 0;; i++)
        if (!guide.put(482000000, week(i % 2 ? "odd" : "even", 4), kNow + i,
                       &why))
          _exit(2);
    }
    // Into the writes, at a different point each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 130 * round));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed: " << status;
    auto s = open_store(dir);
    ASSERT_TRUE(s);
    EXPECT_EQ(pragma(s.get(), "PRAGMA integrity_check"), "ok");
    GuideStore guide(s.get());
    ASSERT_TRUE(guide.usable()) << guide.problem();
    std::set<std::string> tags = tags_shown(&guide);
    EXPECT_EQ(tags.size(), 1u) << "a guide half written";
    EXPECT_EQ(guide.event_count(), 4u * 7 * 48);
  }
  fs::remove_all(dir);
}

// A disk that fills: the store stops growing and says so, what it held
// is still read, further writes wait kFullRetry, and once there is room
// again the guide is kept again. On a small tmpfs of its own (root).
TEST(GuideStoreFaults, FullDiskStopsGrowingAndSaysSo) {
  fs::path dir = scratch("lt_guide_store_full");
  fs::create_directories(dir);
  if (getuid() != 0 || std::system(("mount -t tmpfs -o size=640k tmpfs " +
                                    dir.string() + " 2>/dev/null")
                                       .c_str()) != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "a small tmpfs needs root and mount";
  }
  // Room that is given back later.
  fs::path filler = dir / "filler";
  std::ofstream(filler) << std::string(160 << 10, 'f');
  {
    auto s = open_store(dir);
    ASSERT_TRUE(s);
    GuideStore guide(s.get());
    ASSERT_TRUE(guide.usable()) << guide.problem();
    std::string why;
    ASSERT_TRUE(guide.put(482000000, week("small", 1), kNow, &why)) << why;
    uint64_t held = guide.event_count();
    // Then ever more channels, until the disk is full.
    bool full = false;
    for (int channels = 2; channels <= 64 && !full; channels *= 2)
      full = !guide.put(482000000, week("big", channels), kNow, &why);
    ASSERT_TRUE(full) << "the tmpfs held it all";
    EXPECT_NE(why.find("the disk that holds " + s->path() + " is full"),
              std::string::npos)
        << why;
    EXPECT_TRUE(s->full());
    EXPECT_GE(guide.event_count(), held) << "what was kept is read";
    EXPECT_EQ(pragma(s.get(), "PRAGMA integrity_check"), "ok");
    EXPECT_FALSE(guide.put(482000000, week("small", 1), kNow + 10, &why));
    EXPECT_NE(why.find("the store is full"), std::string::npos) << why;

    // Room again, and the retry's time come: the guide is kept again.
    fs::remove(filler);
    EXPECT_TRUE(guide.put(482000000, week("small", 1),
                          kNow + GuideStore::kFullRetry + 1, &why))
        << why;
    EXPECT_FALSE(s->full());
    EXPECT_EQ(tags_shown(&guide), std::set<std::string>{"small"});
    EXPECT_EQ(guide.event_count(), 7u * 48);
  }
  std::system(("umount " + dir.string()).c_str());
  fs::remove_all(dir);
}

// --- Guides from streams through the store -------------------------------

constexpr int64_t kMuxStart = 1736942400;  // 2025-01-15 12:00 UTC

// The emulator's multiplex of three programs with a guide of the kind, run
// for seconds of its own time into a collector.
g::Guide emulated_guide(lumabox::TsGuideKind kind,
                        std::vector<std::vector<lumabox::RfShow>> *schedules) {
  lumabox::TsMuxConfig cfg;
  cfg.programs.clear();
  cfg.bit_rate = 19392658;
  cfg.guide = kind;
  cfg.start_utc_ms = kMuxStart * 1000;
  cfg.transport_stream_id = 491;
  cfg.original_network_id = 0x233A;
  const char *names[] = {"KBOX-HD", "KBOX-SD", "TAIAO"};
  lumabox::ScheduleStyle styles[] = {lumabox::ScheduleStyle::kStation,
                                     lumabox::ScheduleStyle::kMovies,
                                     lumabox::ScheduleStyle::kMaori};
  for (uint16_t i = 0; i < 3; i++) {
    lumabox::TsProgram p;
    p.number = static_cast<uint16_t>(3 + i);
    p.pmt_pid = static_cast<uint16_t>(0x100 + 16 * p.number);
    p.video_pid = static_cast<uint16_t>(p.pmt_pid + 1);
    p.audio_pid = static_cast<uint16_t>(p.pmt_pid + 4);
    p.name = names[i];
    cfg.programs.push_back(p);
    cfg.vchannels.push_back("3." + std::to_string(i + 1));
    cfg.schedules.push_back(lumabox::daily_schedule(
        styles[i], names[i], kind == lumabox::TsGuideKind::kDvb));
  }
  *schedules = cfg.schedules;
  lumabox::TsMux mux(cfg);
  g::GuideCollector c;
  c.set_frequency(491000000);
  uint8_t p[188];
  for (uint64_t i = 0; i < 12 * cfg.bit_rate / 1504 && !c.complete(); i++) {
    mux.next_packet(p);
    c.feed_packet(p);
  }
  return c.guide();
}

// Every emulated channel's schedule for the window its tables send comes
// out of the store with its UTC times, and each channel is found by its
// multiplex and program.
TEST_F(GuideStoreTest, EmulatedGuidesComeBackWhole) {
  struct Case {
    lumabox::TsGuideKind kind;
    int64_t from, to;  // the tables' window
  } cases[] = {
      {lumabox::TsGuideKind::kAtscTerrestrial, kMuxStart,
       kMuxStart + 7 * 86400},
      {lumabox::TsGuideKind::kDvb, kMuxStart / 86400 * 86400,
       kMuxStart / 86400 * 86400 + 8 * 86400},
  };
  for (const Case &c : cases) {
    bool dvb = c.kind == lumabox::TsGuideKind::kDvb;
    SCOPED_TRACE(dvb ? "DVB" : "ATSC");
    std::vector<std::vector<lumabox::RfShow>> schedules;
    g::Guide guide = emulated_guide(c.kind, &schedules);
    ASSERT_TRUE(guide.complete);
    put(guide, kMuxStart, 491000000);
    for (uint16_t i = 0; i < 3; i++) {
      auto ch = guide_->channel_for(491000000, static_cast<uint16_t>(3 + i));
      ASSERT_TRUE(ch);
      EXPECT_EQ(ch->id.rfind(dvb ? "dvb.9018.491." : "atsc.491.", 0), 0u)
          << ch->id;
      auto want = lumabox::schedule_events(schedules[i], c.from, c.to);
      auto got = guide_->events(ch->id, c.from, c.to);
      ASSERT_EQ(got.size(), want.size()) << ch->id;
      for (size_t k = 0; k < want.size(); k++) {
        EXPECT_EQ(got[k].start, want[k].start);
        EXPECT_EQ(got[k].end, want[k].start + want[k].duration);
        EXPECT_EQ(got[k].title, want[k].show->title);
      }
    }
    ASSERT_NO_FATAL_FAILURE(reopen());
  }
  // The DVB guide, whole, is all the multiplex carries now.
  auto channels = guide_->channels();
  ASSERT_EQ(channels.size(), 3u);
  for (const auto &ch : channels) EXPECT_EQ(ch.id.rfind("dvb.", 0), 0u);
}

// LUMATUNER_CAPTURES, else shared/captures beside the source tree.
fs::path captures_dir() {
  if (const char *dir = std::getenv("LUMATUNER_CAPTURES")) return dir;
  return fs::path(LT_SOURCE_DIR).parent_path() / "shared" / "captures";
}

// A broadcast capture's schedule through the store: every timed event the
// collector gives is stored, no two shown on one channel overlap, and each
// one shown is the collector's, field for field.
TEST_F(GuideStoreTest, BroadcastCaptureThroughTheStore) {
  fs::path file = captures_dir() / "dvb-eit-schedule.ts";
  if (!fs::exists(file))
    GTEST_SKIP() << "no " << file
                 << "; set LUMATUNER_CAPTURES or put shared/captures beside "
                    "the source tree";
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  g::GuideCollector c;
  c.feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  g::Guide guide = c.guide();
  ASSERT_GT(guide.events.size(), 500u);
  // The capture carries no clock: read as at its first event.
  int64_t now = INT64_MAX;
  for (const g::Event &e : guide.events)
    if (e.times_known) now = std::min(now, e.start);
  put(guide, now, 0);
  std::map<std::pair<std::string, uint32_t>, const g::Event *> given;
  for (const g::Event &e : guide.events)
    if (e.times_known && e.end > e.start) given[{e.channel, e.event_id}] = &e;
  auto rows = guide_->events("", 0, int64_t{1} << 40);
  std::map<std::string, int64_t> last_end;
  for (const GuideEventRow &r : rows) {
    auto it = given.find({r.channel, r.event_id});
    ASSERT_NE(it, given.end()) << r.channel << " " << r.event_id;
    const g::Event &e = *it->second;
    EXPECT_EQ(r.start, e.start);
    EXPECT_EQ(r.end, e.end);
    EXPECT_EQ(r.title, e.title);
    EXPECT_EQ(r.description, e.description);
    EXPECT_EQ(r.extended, e.extended);
    EXPECT_EQ(r.genres, e.genres);
    EXPECT_EQ(r.ratings.size(), e.ratings.size());
    EXPECT_GE(r.start, last_end[r.channel]) << "overlap on " << r.channel;
    last_end[r.channel] = r.end;
  }
  std::string shadowed = pragma(
      store_.get(), "SELECT count(*) FROM guide_events WHERE shadowed = 1");
  EXPECT_EQ(rows.size() + std::stoul(shadowed), given.size());
  std::printf("capture: %zu events given, %zu shown, %s overlapped\n",
              given.size(), rows.size(), shadowed.c_str());
}

}  // namespace
