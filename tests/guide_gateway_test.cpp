// The gateway's guide store as a user meets it: `lumatuner serve` as a
// process with --data, an emulated box of its own per test on 127.79.23.x,
// and curl. A data directory the gateway cannot use costs the guide, never
// the streams; one that another gateway holds is refused.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gateway.h"
#include "support/netns.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct LineupProgram {
  int number;
  const char *vchannel, *name;
};

struct Multiplex {
  uint32_t frequency;
  const char *lock;
  std::vector<LineupProgram> programs;
};

// The line-up of the multiplexes, on the box at box_ip.
json lineup_json(const std::string &box_ip,
                 const std::vector<Multiplex> &multiplexes) {
  std::vector<lttest::LineupProgram> programs;
  for (const Multiplex &m : multiplexes)
    for (const LineupProgram &p : m.programs)
      programs.push_back({m.frequency, p.number, p.vchannel, p.name, m.lock});
  return lttest::lineup_json("0A0B0C23", box_ip, programs);
}

// The built-in city's first multiplex, and the DVB world's.
const std::vector<LineupProgram> kRiver = {{1, "9.1", "RIVERTV"},
                                           {2, "9.2", "RIVER-2"}};
const std::vector<LineupProgram> kAvon = {
    {1, "1", "AVON ONE"}, {2, "2", "AVON TWO"}, {3, "7", "AVON KIDS"}};

// A stored event, with its channel's name.
struct StoredEvent {
  std::string channel, title;
  int64_t start = 0, end = 0;
};

// What a gateway left in the store, read once it has ended; *check is
// SQLite's integrity check.
std::vector<StoredEvent> stored_events(const fs::path &data,
                                       std::string *check = nullptr) {
  std::vector<StoredEvent> out;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2((data / "lumatuner.db").c_str(), &db,
                      SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT c.name, e.title, e.start_at, e.end_at FROM "
                     "guide_events e JOIN guide_channels c ON c.id = "
                     "e.channel WHERE e.shadowed = 0 ORDER BY c.name, "
                     "e.start_at",
                     -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW)
    out.push_back({reinterpret_cast<const char *>(sqlite3_column_text(st, 0)),
                   reinterpret_cast<const char *>(sqlite3_column_text(st, 1)),
                   sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3)});
  sqlite3_finalize(st);
  if (check) {
    st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    if (st && sqlite3_step(st) == SQLITE_ROW)
      *check = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The names of the channels the store holds.
std::vector<std::string> stored_channels(const fs::path &data) {
  std::vector<std::string> out;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2((data / "lumatuner.db").c_str(), &db,
                      SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM guide_channels ORDER BY name", -1,
                       &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW)
      out.push_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The day's shows of each program of a box's world, by name, as its
// --rf-json gives them: start (seconds into the UTC day), length, title.
struct Show {
  int64_t start, length;
  std::string title;
};
std::map<std::string, std::vector<Show>> world_shows(const json &world) {
  std::map<std::string, std::vector<Show>> out;
  for (const auto &c : world["channels"])
    for (const auto &p : c["programs"]) {
      auto &list = out[p["name"].get<std::string>()];
      for (const auto &s : p.value("schedule", json::array())) {
        std::string hm = s["start"];
        int64_t start = std::stoll(hm.substr(0, 2)) * 3600 +
                        std::stoll(hm.substr(3, 2)) * 60;
        list.push_back({start, s["minutes"].get<int64_t>() * 60,
                        s["title"].get<std::string>()});
      }
    }
  return out;
}

class GuideGateway : public ::testing::Test {
 protected:
  // Each test's box has an address of its own, so that tests run in
  // parallel without sharing tuners.
  void start_box(int n, const std::vector<std::string> &box_args = {},
                 uint32_t frequency = 189000000, const char *lock = "8vsb",
                 const std::vector<LineupProgram> &programs = kRiver) {
    if (!lttest::have_command("curl")) GTEST_SKIP() << "curl is not installed";
    box_ip_ = "127.79.23." + std::to_string(n);
    dir_ = lttest::scratch_dir("guide_gateway_" + std::to_string(n));
    std::vector<std::string> args = box_args;
    int tuners = 2;
    auto given = std::find(args.begin(), args.end(), "--tuners");
    if (given != args.end() && given + 1 != args.end()) {
      tuners = std::stoi(given[1]);
      args.erase(given, given + 2);
    }
    ASSERT_TRUE(box_.start(box_ip_, tuners, args, (dir_ / "box.log").string()))
        << box_.log();
    lineup_path_ = (dir_ / "lineup.json").string();
    write_lineup({{frequency, lock, programs}});
  }

  void TearDown() override {
    for (auto &g : gateways_) EXPECT_EQ(g->stop(SIGTERM), 0) << g->said();
    gateways_.clear();
    if (!mounted_.empty())
      lttest::sh("umount " + mounted_.string() + " 2>/dev/null");
    box_.stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void write_lineup(const std::vector<Multiplex> &multiplexes) {
    lttest::write_lineup(lineup_path_, lineup_json(box_ip_, multiplexes));
  }

  // Viewers' streams alone feed the guide unless a test asks for sweeps.
  std::vector<std::string> gateway_args(int port, const fs::path &data) {
    std::vector<std::string> options = {"--box",      box_ip_,  "--lineup",
                                        lineup_path_, "--data", data.string()};
    options.insert(options.end(), extra_args_.begin(), extra_args_.end());
    return lttest::gateway_command("127.0.0.1:" + std::to_string(port),
                                   options);
  }

  // A gateway on `data` that answers; its port. It is gateways_.back()
  // until the next starts.
  int start_gateway(const fs::path &data) {
    int port = lttest::free_tcp_port();
    std::string log_file =
        (dir_ / ("serve" + std::to_string(started_++) + ".log")).string();
    gateways_.push_back(std::make_unique<lttest::Gateway>());
    lttest::Gateway &g = *gateways_.back();
    EXPECT_TRUE(g.start(port, gateway_args(port, data), log_file)) << g.said();
    return port;
  }

  // Tuners the gateway holds, by /api/boxes; -1 when it does not answer.
  int held_tuners(int port) {
    json boxes = json::parse(get(port, "/api/boxes").second, nullptr, false);
    if (!boxes.is_array()) return -1;
    int n = 0;
    for (const auto &b : boxes)
      for (const auto &tuner : b["tuners"]) n += tuner["held"].get<bool>();
    return n;
  }
  std::pair<int, std::string> get(int port, const std::string &path) {
    lttest::Reply r =
        lttest::curl("'http://127.0.0.1:" + std::to_string(port) + path + "'",
                     10, dir_.string());
    return {r.code, r.body};
  }

  // The gateway's /api/guide/status entry for the frequency (null when
  // none).
  json multiplex_status(int port, uint32_t frequency) {
    json s = json::parse(get(port, "/api/guide/status").second, nullptr, false);
    if (!s.is_object()) return nullptr;
    for (const auto &m : s["multiplexes"])
      if (m["frequency"] == frequency) return m;
    return nullptr;
  }
  // Plays the program until the gateway has put a complete guide of its
  // multiplex (or a minute passes); the last status entry.
  json play_until_complete(int port, const std::string &key,
                           uint32_t frequency) {
    pid_t player = lttest::start_program(
        {"/usr/bin/curl", "-s", "-N", "-o", "/dev/null",
         "http://127.0.0.1:" + std::to_string(port) + "/stream/" + key},
        (dir_ / "player.log").string());
    json m;
    auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      m = multiplex_status(port, frequency);
      if (m.is_object() && m["complete"] == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    lttest::stop_program(player, SIGKILL);
    return m;
  }

  // Bytes of a few seconds of a program's stream.
  size_t stream_bytes(int port, const std::string &key) {
    std::string ts = (dir_ / (key + ".ts")).string();
    lttest::sh("curl -s --max-time 4 -o " + ts + " 'http://127.0.0.1:" +
               std::to_string(port) + "/stream/" + key + "'");
    std::error_code ec;
    auto n = fs::file_size(ts, ec);
    return ec ? 0 : static_cast<size_t>(n);
  }

  fs::path dir_;
  std::string box_ip_, lineup_path_;
  lttest::BoxProcess box_;
  std::vector<std::string> extra_args_ = {"--guide-sweep", "off"};
  // Running; stopped by TearDown, which expects a clean exit of each.
  std::vector<std::unique_ptr<lttest::Gateway>> gateways_;
  int started_ = 0;
  fs::path mounted_;  // a tmpfs of the test's, unmounted after
};

// Whatever is wrong with the data directory, the gateway starts, streams
// and says at start-up what is wrong and where.
TEST_F(GuideGateway, UnusableDataDirectoryCostsOnlyTheGuide) {
  start_box(1);
  struct Case {
    const char *name;
    const char *says;
  };
  const Case cases[] = {
      {"file", "is not a directory"},
      {"damaged", "is damaged or not a database"},
      {"locked", "is locked by another program"},
  };
  fs::path file = dir_ / "file";
  std::ofstream(file) << "not a directory\n";
  fs::create_directories(dir_ / "damaged");
  {
    std::ofstream out(dir_ / "damaged" / "lumatuner.db", std::ios::binary);
    std::string junk(8192, '\x5a');
    out << "SQLite format 3" << '\0' << junk;
  }
  // Another program's write lock on a database not yet in WAL mode keeps
  // the gateway from switching it.
  fs::create_directories(dir_ / "locked");
  sqlite3 *other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "locked" / "lumatuner.db").c_str(), &other),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO "
                         "t VALUES(1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path data = dir_ / c.name;
    int port = start_gateway(data);
    lttest::Gateway &gateway = *gateways_.back();
    EXPECT_GT(stream_bytes(port, "9.1"), 100u * 188) << gateway.said();
    std::string said = gateway.said();
    EXPECT_NE(said.find("guide and recordings are off"), std::string::npos)
        << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find(data.string()), std::string::npos) << said;
    EXPECT_EQ(gateway.stop(SIGTERM), 0) << said;
    gateways_.pop_back();
  }
  sqlite3_close(other);
}

// A second gateway on a directory the first holds ends with 4 and says
// which directory and what to do; the first streams on, and once it is
// gone the directory is free again.
TEST_F(GuideGateway, SecondGatewayOnOneDirectoryRefuses) {
  start_box(2);
  fs::path data = dir_ / "data";
  int port = start_gateway(data);
  pid_t first = gateways_.back()->pid();
  EXPECT_TRUE(fs::exists(data / "lumatuner.db"));

  lttest::Finished second =
      lttest::run_program(gateway_args(lttest::free_tcp_port(), data), 30);
  EXPECT_EQ(second.code, 4) << second.out << second.err;
  EXPECT_NE(second.err.find("another gateway uses the data directory " +
                            data.string()),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("process " + std::to_string(first)),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("--data DIR"), std::string::npos) << second.err;
  EXPECT_EQ(second.out.find("serving"), std::string::npos) << second.out;
  EXPECT_GT(stream_bytes(port, "9.2"), 100u * 188);

  EXPECT_EQ(gateways_.back()->stop(SIGTERM), 0);
  gateways_.clear();
  int again = start_gateway(data);
  std::string said = gateways_.back()->said();
  EXPECT_EQ(said.find("are off"), std::string::npos) << said;
  EXPECT_GT(stream_bytes(again, "9.1"), 100u * 188);
}

struct World {
  const char *name;
  int box;  // the box's address: 127.79.23.box
  std::vector<std::string> box_args;
  uint32_t frequency;
  const char *lock;
  std::vector<LineupProgram> programs;
  const char *key;
};

const World kWorlds[] = {
    {"ATSC", 10, {}, 189000000, "8vsb", kRiver, "9.1"},
    {"DVB", 11, {"--model", "dvbt"}, 482000000, "t8qam64", kAvon, "2"},
};

void PrintTo(const World &w, std::ostream *out) { *out << w.name; }

class GuideGatewayWorld : public GuideGateway,
                          public ::testing::WithParamInterface<World> {};

// A viewer's stream is read for the guide as it passes: once its tables
// are whole the store has every channel of the multiplex, each with the
// box's schedule at the right UTC times from now on for a week, and a
// gateway started again on the directory has it all at once.
TEST_P(GuideGatewayWorld, ViewedMultiplexIsKeptAndSurvivesARestart) {
  const World &w = GetParam();
  start_box(w.box, w.box_args, w.frequency, w.lock, w.programs);
  fs::path data = dir_ / "data";
  int port = start_gateway(data);
  json m = play_until_complete(port, w.key, w.frequency);
  ASSERT_TRUE(m.is_object()) << gateways_.back()->said();
  ASSERT_EQ(m["complete"], true) << m.dump();
  EXPECT_EQ(m["channels"], w.programs.size()) << m.dump();
  EXPECT_GT(m["events"].get<int>(), 0) << m.dump();
  EXPECT_TRUE(m["read_at"].is_string()) << m.dump();
  json status = json::parse(get(port, "/api/guide/status").second);
  EXPECT_EQ(status["store"]["usable"], true) << status.dump();
  EXPECT_EQ(status["store"]["full"], false) << status.dump();
  EXPECT_TRUE(status["store"]["problem"].is_null()) << status.dump();
  EXPECT_EQ(status["store"]["path"], (data / "lumatuner.db").string());
  const int64_t now = unix_now();
  ASSERT_EQ(gateways_.back()->stop(SIGTERM), 0);
  gateways_.clear();

  std::vector<std::string> world_args = {LT_BOX_BIN};
  world_args.insert(world_args.end(), w.box_args.begin(), w.box_args.end());
  world_args.push_back("--rf-json");
  auto shows = world_shows(json::parse(lttest::run_program(world_args).out));
  std::vector<StoredEvent> events = stored_events(data);
  std::vector<std::string> want_names;
  for (const LineupProgram &p : w.programs) want_names.push_back(p.name);
  std::sort(want_names.begin(), want_names.end());
  EXPECT_EQ(stored_channels(data), want_names);
  for (const LineupProgram &p : w.programs) {
    SCOPED_TRACE(p.name);
    const std::vector<Show> &day = shows[p.name];
    ASSERT_FALSE(day.empty());
    // From the show on now, without a gap, for a week: ATSC's from the
    // start of the three-hour window now is in, DVB's to a midnight past it.
    int64_t covered = -1;
    for (const StoredEvent &e : events) {
      if (e.channel != p.name) continue;
      bool known = false;
      for (const Show &s : day)
        known = known || (s.start == e.start % 86400 &&
                          s.length == e.end - e.start && s.title == e.title);
      EXPECT_TRUE(known) << e.title << " at " << e.start;
      if (covered < 0 && e.start <= now && e.end > now) covered = e.end;
      if (covered >= 0 && e.start == covered) covered = e.end;
    }
    EXPECT_GE(covered, now + 7 * 86400 - 3 * 3600);
  }

  int again = start_gateway(data);
  json kept = multiplex_status(again, w.frequency);
  // Read when the tables were whole, and once more as the stream ended.
  ASSERT_TRUE(kept["read_at"].is_string()) << kept.dump();
  EXPECT_GE(kept["read_at"].get<std::string>(),
            m["read_at"].get<std::string>());
  EXPECT_EQ(kept["complete"], true);
  EXPECT_EQ(kept["reading"], false);
  json store = json::parse(get(again, "/api/guide/status").second)["store"];
  EXPECT_EQ(store["events"], events.size());
}

INSTANTIATE_TEST_SUITE_P(Worlds, GuideGatewayWorld,
                         ::testing::ValuesIn(kWorlds),
                         [](const auto &info) { return info.param.name; });

// A program whose broadcaster sends no schedule is a channel of the guide
// with no events, beside one that has them.
TEST_F(GuideGateway, ChannelWithNoGuideIsListedWithoutEvents) {
  if (!lttest::have_command("curl")) GTEST_SKIP() << "curl is not installed";
  json world = json::parse(lttest::run_program({LT_BOX_BIN, "--rf-json"}).out);
  json river = world["channels"][0];
  ASSERT_EQ(river["programs"][1]["name"], "RIVER-2");
  river["programs"][1]["schedule"] = json::array();
  world["channels"] = json::array({river});
  fs::path rf = fs::temp_directory_path() /
                ("lt_guide_gateway_rf_" + std::to_string(::getpid()) + ".json");
  std::ofstream(rf) << world.dump();
  start_box(20, {"--rf", rf.string()});
  fs::path data = dir_ / "data";
  int port = start_gateway(data);
  // Whole or not, what the stream held is put when it ends.
  play_until_complete(port, "9.2", 189000000);
  json m;
  auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    m = multiplex_status(port, 189000000);
    if (m.is_object() && m["reading"] == false && m["read_at"].is_string())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(m["channels"], 2) << m.dump();
  EXPECT_GT(m["events"].get<int>(), 0) << m.dump();
  ASSERT_EQ(gateways_.back()->stop(SIGTERM), 0);
  gateways_.clear();
  EXPECT_EQ(stored_channels(data),
            (std::vector<std::string>{"RIVER-2", "RIVERTV"}));
  size_t river2 = 0, rivertv = 0;
  for (const StoredEvent &e : stored_events(data))
    (e.channel == "RIVER-2" ? river2 : rivertv)++;
  EXPECT_EQ(river2, 0u);
  EXPECT_GT(rivertv, 0u);
  fs::remove(rf);
}

// --- Sweeps -------------------------------------------------------------

struct SweepWorld {
  const char *name;
  int box;
  std::vector<std::string> box_args;
  std::vector<Multiplex> lineup;
};

void PrintTo(const SweepWorld &w, std::ostream *out) { *out << w.name; }

const SweepWorld kSweepWorlds[] = {
    {"ATSC",
     30,
     {},
     {{189000000, "8vsb", kRiver},
      {491000000,
       "8vsb",
       {{3, "3.1", "KBOX-HD"}, {4, "3.2", "KBOX-SD"}, {5, "3.3", "KBOX-WX"}}}}},
    {"DVB",
     31,
     {"--model", "dvbt"},
     {{482000000, "t8qam64", kAvon},
      {514000000,
       "t8qam64",
       {{1, "3", "CASTLE 3"},
        {2, "30", "CASTLE FILM"},
        {3, "40", "SHOPWAY"}}}}},
};

class GuideSweepWorld : public GuideGateway,
                        public ::testing::WithParamInterface<SweepWorld> {};

// With nobody watching, the gateway reads every multiplex of the line-up
// for the guide in turn, and gives its tuners back once each is whole.
TEST_P(GuideSweepWorld, IdleTunersSweepEveryMultiplex) {
  const SweepWorld &w = GetParam();
  start_box(w.box, w.box_args);
  write_lineup(w.lineup);
  extra_args_ = {"--guide-sweep", "idle", "--guide-interval", "4h"};
  int port = start_gateway(dir_ / "data");
  json status;
  auto whole = [&] {
    status = json::parse(get(port, "/api/guide/status").second, nullptr, false);
    if (!status.is_object()) return false;
    size_t complete = 0;
    for (const auto &m : status["multiplexes"])
      complete += m["complete"] == true && m["read_at"].is_string();
    return complete == w.lineup.size();
  };
  auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end && !whole())
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_TRUE(whole()) << status.dump() << gateways_.back()->said();
  EXPECT_EQ(status["sweep"]["mode"], "idle");
  EXPECT_EQ(status["sweep"]["interval"], 4 * 3600);
  for (size_t i = 0; i < w.lineup.size(); i++) {
    const json &m = status["multiplexes"][i];
    EXPECT_EQ(m["frequency"], w.lineup[i].frequency);
    EXPECT_EQ(m["channels"], w.lineup[i].programs.size()) << m.dump();
    EXPECT_GT(m["events"].get<int>(), 0) << m.dump();
  }
  // Every multiplex is read for the next 4 hours: the tuners are free.
  end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end && held_tuners(port) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(held_tuners(port), 0) << get(port, "/api/boxes").second;
  status = json::parse(get(port, "/api/guide/status").second);
  EXPECT_TRUE(status["sweep"]["frequency"].is_null()) << status.dump();
}

INSTANTIATE_TEST_SUITE_P(Worlds, GuideSweepWorld,
                         ::testing::ValuesIn(kSweepWorlds),
                         [](const auto &info) { return info.param.name; });

// A box of one tuner that sweeps a multiplex with no guide (so the sweep
// stays on it): a viewer who comes gets that tuner, not a 503, and the
// sweep does not take it back while the viewer watches.
TEST_F(GuideGateway, ViewerDuringASweepGetsTheTunerAtOnce) {
  if (!lttest::have_command("curl")) GTEST_SKIP() << "curl is not installed";
  json world = json::parse(lttest::run_program({LT_BOX_BIN, "--rf-json"}).out);
  json river = world["channels"][0];
  for (auto &p : river["programs"]) p["schedule"] = json::array();
  world["channels"] = json::array({river});
  fs::path rf = fs::temp_directory_path() /
                ("lt_guide_sweep_rf_" + std::to_string(::getpid()) + ".json");
  std::ofstream(rf) << world.dump();
  start_box(32, {"--rf", rf.string(), "--tuners", "1"});
  extra_args_ = {"--guide-sweep", "idle"};
  int port = start_gateway(dir_ / "data");
  json status;
  auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    status = json::parse(get(port, "/api/guide/status").second, nullptr, false);
    if (status.is_object() && status["sweep"]["frequency"] == 189000000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(status["sweep"]["frequency"], 189000000) << status.dump();
  ASSERT_EQ(multiplex_status(port, 189000000)["sweeping"], true);

  std::string ts = (dir_ / "viewer.ts").string();
  std::string code = lttest::sh_output(
      "curl -s --max-time 6 -o " + ts + " -w '%{http_code}' " +
      "'http://127.0.0.1:" + std::to_string(port) + "/stream/9.2'");
  EXPECT_EQ(code, "200") << lttest::file_text(ts);
  std::error_code ec;
  EXPECT_GT(fs::file_size(ts, ec), 100u * 188);
  status = json::parse(get(port, "/api/guide/status").second);
  EXPECT_TRUE(status["sweep"]["frequency"].is_null()) << status.dump();
  // The viewer's stream was read for the guide in its turn, and put as it
  // ended.
  json m;
  end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && !m["read_at"].is_string()) {
    m = multiplex_status(port, 189000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(m["read_at"].is_string()) << m.dump();
  EXPECT_EQ(m["events"], 0) << m.dump();
  fs::remove(rf);
}

// A scan started while a sweep holds a tuner gets every tuner of the box.
TEST_F(GuideGateway, ScanTakesTheSweepingTuner) {
  if (!lttest::have_command("curl")) GTEST_SKIP() << "curl is not installed";
  json world = json::parse(lttest::run_program({LT_BOX_BIN, "--rf-json"}).out);
  json river = world["channels"][0];
  for (auto &p : river["programs"]) p["schedule"] = json::array();
  world["channels"] = json::array({river});
  fs::path rf = fs::temp_directory_path() /
                ("lt_guide_scan_rf_" + std::to_string(::getpid()) + ".json");
  std::ofstream(rf) << world.dump();
  start_box(34, {"--rf", rf.string()});
  extra_args_ = {"--guide-sweep", "idle"};
  int port = start_gateway(dir_ / "data");
  json status;
  auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end && status["sweep"]["frequency"] != 189000000) {
    status = json::parse(get(port, "/api/guide/status").second, nullptr, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(status["sweep"]["frequency"], 189000000) << status.dump();
  std::string code = lttest::sh_output(
      "curl -s -o /dev/null -w '%{http_code}' --max-time 20 -X POST -H "
      "'X-Lumatuner-Action: 1' -H 'Content-Type: application/json' "
      "--data-raw '{\"maps\":[\"us-bcast\"]}' "
      "'http://127.0.0.1:" +
      std::to_string(port) + "/api/scan'");
  EXPECT_EQ(code, "202");
  json progress = json::parse(get(port, "/api/scan").second, nullptr, false);
  EXPECT_EQ(progress["tuners"], 2) << progress.dump();
  status = json::parse(get(port, "/api/guide/status").second);
  EXPECT_TRUE(status["sweep"]["frequency"].is_null()) << status.dump();
  fs::remove(rf);
}

// Sweeps off: nothing is read but what viewers watch. Bad sweep options
// are refused with 2.
TEST_F(GuideGateway, SweepOffReadsNothingAndBadOptionsAreRefused) {
  start_box(33);
  int port = start_gateway(dir_ / "data");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  json status = json::parse(get(port, "/api/guide/status").second);
  EXPECT_EQ(status["sweep"]["mode"], "off");
  for (const auto &m : status["multiplexes"])
    EXPECT_TRUE(m["read_at"].is_null()) << m.dump();
  EXPECT_EQ(held_tuners(port), 0);

  struct Bad {
    std::vector<std::string> args;
    const char *says;
  };
  const Bad bad[] = {
      {{"--guide-interval", "0"}, "bad --guide-interval 0"},
      {{"--guide-interval", "4x"}, "bad --guide-interval 4x"},
      {{"--guide-interval", "h"}, "bad --guide-interval h"},
      {{"--guide-sweep", "always"}, "--guide-sweep"},
  };
  for (const Bad &b : bad) {
    std::vector<std::string> args =
        gateway_args(lttest::free_tcp_port(), dir_ / "other");
    args.insert(args.end(), b.args.begin(), b.args.end());
    lttest::Finished r = lttest::run_program(args, 30);
    EXPECT_EQ(r.code, 2) << b.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
  }
}

// --- Faults -------------------------------------------------------------

// A gateway killed while it collects keeps what it had put: started again
// it serves that guide at once, from an undamaged file.
TEST_F(GuideGateway, KilledGatewayKeepsItsGuide) {
  start_box(40);
  fs::path data = dir_ / "data";
  int port = start_gateway(data);
  pid_t player = lttest::start_program(
      {"/usr/bin/curl", "-s", "-N", "-o", "/dev/null",
       "http://127.0.0.1:" + std::to_string(port) + "/stream/9.1"},
      (dir_ / "player.log").string());
  json m;
  auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end && m["complete"] != true) {
    m = multiplex_status(port, 189000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(m["complete"], true) << m.dump();
  // Killed while the stream still runs and the writer is at work.
  EXPECT_EQ(gateways_.back()->stop(SIGKILL), 128 + SIGKILL);
  gateways_.clear();
  lttest::stop_program(player, SIGKILL);
  std::string check;
  size_t kept = stored_events(data, &check).size();
  EXPECT_EQ(check, "ok");
  EXPECT_EQ(kept, m["events"].get<size_t>());

  int again = start_gateway(data);
  json after = multiplex_status(again, 189000000);
  EXPECT_EQ(after["complete"], true) << after.dump();
  EXPECT_EQ(after["events"], m["events"]) << after.dump();
  std::string said = gateways_.back()->said();
  EXPECT_EQ(said.find("are off"), std::string::npos) << said;
}

// A disk that fills up under a running gateway: its streams go on, the
// guide is not kept, and the status and the log say why. On a small tmpfs
// of the test's own (root).
TEST_F(GuideGateway, FullDiskStopsTheGuideNotTheStreams) {
  start_box(41);
  fs::path small = dir_ / "small";
  fs::create_directories(small);
  if (getuid() != 0 || std::system(("mount -t tmpfs -o size=512k tmpfs " +
                                    small.string() + " 2>/dev/null")
                                       .c_str()) != 0)
    GTEST_SKIP() << "a small tmpfs needs root and mount";
  mounted_ = small;
  int port = start_gateway(small / "data");
  {
    // Every byte left, taken.
    std::ofstream filler(small / "filler", std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  pid_t player = lttest::start_program(
      {"/usr/bin/curl", "-s", "-N", "-o", "/dev/null",
       "http://127.0.0.1:" + std::to_string(port) + "/stream/9.1"},
      (dir_ / "player.log").string());
  json status;
  auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end && status["store"]["full"] != true) {
    status = json::parse(get(port, "/api/guide/status").second, nullptr, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  lttest::stop_program(player, SIGKILL);
  json m = multiplex_status(port, 189000000);
  EXPECT_EQ(status["store"]["full"], true) << status.dump();
  EXPECT_EQ(status["store"]["usable"], true) << status.dump();
  ASSERT_TRUE(status["store"]["problem"].is_string()) << status.dump();
  EXPECT_NE(status["store"]["problem"].get<std::string>().find("is full"),
            std::string::npos)
      << status.dump();
  EXPECT_TRUE(m["read_at"].is_null()) << m.dump();
  EXPECT_GT(stream_bytes(port, "9.2"), 100u * 188);
  std::string said = gateways_.back()->said();
  EXPECT_NE(said.find("the guide is not kept: the disk that holds"),
            std::string::npos)
      << said;
}

// Another program that holds the database's write lock while the gateway
// collects: the guide waits, the streams do not, and the status says who
// is in the way; once the lock is gone the next write goes through.
TEST_F(GuideGateway, DatabaseLockedByAnotherProgramStopsOnlyTheGuide) {
  start_box(42);
  fs::path data = dir_ / "data";
  int port = start_gateway(data);
  sqlite3 *other = nullptr;
  ASSERT_EQ(sqlite3_open((data / "lumatuner.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  pid_t player = lttest::start_program(
      {"/usr/bin/curl", "-s", "-N", "-o", "/dev/null",
       "http://127.0.0.1:" + std::to_string(port) + "/stream/9.1"},
      (dir_ / "player.log").string());
  json status;
  auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end && !status["store"]["problem"].is_string()) {
    status = json::parse(get(port, "/api/guide/status").second, nullptr, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(status["store"]["problem"].is_string()) << status.dump();
  EXPECT_NE(status["store"]["problem"].get<std::string>().find(
                "is locked by another program"),
            std::string::npos)
      << status.dump();
  EXPECT_EQ(status["store"]["full"], false);
  EXPECT_GT(stream_bytes(port, "9.2"), 100u * 188) << "streams go on";

  // Unlocked: the stream's end puts what it read.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  lttest::stop_program(player, SIGKILL);
  json m;
  end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end && !m["read_at"].is_string()) {
    m = multiplex_status(port, 189000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(m["read_at"].is_string()) << m.dump();
  EXPECT_GT(m["events"].get<int>(), 0) << m.dump();
  status = json::parse(get(port, "/api/guide/status").second);
  EXPECT_TRUE(status["store"]["problem"].is_null()) << status.dump();
  std::string said = gateways_.back()->said();
  EXPECT_NE(said.find("the guide is not kept: "), std::string::npos) << said;
  EXPECT_NE(said.find("the guide is kept again"), std::string::npos) << said;
}

}  // namespace
