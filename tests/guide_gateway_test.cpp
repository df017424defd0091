// The gateway's guide store as a user meets it: `lumatuner serve` as a
// process with --data, an emulated box of its own per test on 127.79.23.x,
// and curl. A data directory the gateway cannot use costs the guide, never
// the streams; one that another gateway holds is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/netns.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

bool have(const char *tool) {
  return lttest::sh(std::string("command -v ") + tool + " >/dev/null") == 0;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// Two programs of the built-in city's first multiplex.
json lineup_json(const std::string &box_ip) {
  json programs = json::array();
  for (int n : {1, 2})
    programs.push_back(
        {{"program", n},
         {"virtual_channel", "9." + std::to_string(n)},
         {"name", n == 1 ? "RIVERTV" : "RIVER-2"},
         {"encrypted", false},
         {"line", std::to_string(n) + ": 9." + std::to_string(n)}});
  json frequency = {{"frequency", 189000000},
                    {"channels", json::array()},
                    {"lock", "8vsb"},
                    {"locked", true},
                    {"unusable", false},
                    {"ss", 80},
                    {"snq", 70},
                    {"seq", 100},
                    {"programs", programs}};
  return {{"format", "lumatuner-lineup"},
          {"version", 1},
          {"device", {{"id", "0A0B0C23"}, {"ip", box_ip}, {"model", ""}}},
          {"channel_maps", {"us-bcast"}},
          {"frequencies", json::array({frequency})}};
}

class GuideGateway : public ::testing::Test {
 protected:
  // Each test's box has an address of its own, so that tests run in
  // parallel without sharing tuners.
  void start_box(int n) {
    if (!have("curl")) GTEST_SKIP() << "curl is not installed";
    box_ip_ = "127.79.23." + std::to_string(n);
    dir_ = fs::temp_directory_path() /
           ("lt_guide_gateway_" + std::to_string(::getpid()) + "_" +
            std::to_string(n));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    box_pid_ =
        lttest::start_program({LT_BOX_BIN, "--ip", box_ip_, "--tuners", "2"},
                              (dir_ / "box.log").string());
    ASSERT_GT(box_pid_, 0);
    lineup_path_ = (dir_ / "lineup.json").string();
    std::ofstream(lineup_path_) << lineup_json(box_ip_).dump(2);
  }

  void TearDown() override {
    for (pid_t p : gateways_)
      EXPECT_EQ(lttest::stop_program(p, SIGTERM), 0)
          << lttest::file_text(log(p));
    if (box_pid_ > 0) lttest::stop_program(box_pid_, SIGTERM);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::vector<std::string> gateway_args(int port, const fs::path &data) {
    return {LT_SERVE_BIN, "serve",
            "--listen",   "127.0.0.1:" + std::to_string(port),
            "--box",      box_ip_,
            "--lineup",   lineup_path_,
            "--data",     data.string()};
  }

  // A gateway on `data` that answers; its port.
  int start_gateway(const fs::path &data) {
    int port = free_port();
    std::string log_file =
        (dir_ / ("serve" + std::to_string(logs_.size()) + ".log")).string();
    pid_t p = lttest::start_program(gateway_args(port, data), log_file);
    EXPECT_GT(p, 0);
    gateways_.push_back(p);
    logs_.push_back({p, log_file});
    auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end && get(port, "/api/boxes").first != 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(get(port, "/api/boxes").first, 200) << lttest::file_text(log(p));
    return port;
  }

  // Each gateway's output file, by process.
  std::string log(pid_t p) const {
    for (const auto &[pid, file] : logs_)
      if (pid == p) return file;
    return "";
  }

  std::pair<int, std::string> get(int port, const std::string &path) {
    std::string body = (dir_ / "body").string();
    std::string code = lttest::sh_output(
        "curl -s --max-time 10 -o " + body + " -w '%{http_code}' " +
        "'http://127.0.0.1:" + std::to_string(port) + path + "'");
    return {std::atoi(code.c_str()), lttest::file_text(body)};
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
  pid_t box_pid_ = -1;
  std::vector<pid_t> gateways_;  // running; stopped by TearDown
  std::vector<std::pair<pid_t, std::string>> logs_;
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
    pid_t p = gateways_.back();
    EXPECT_GT(stream_bytes(port, "9.1"), 100u * 188)
        << lttest::file_text(log(p));
    std::string said = lttest::file_text(log(p));
    EXPECT_NE(said.find("guide and recordings are off"), std::string::npos)
        << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find(data.string()), std::string::npos) << said;
    EXPECT_EQ(lttest::stop_program(p, SIGTERM), 0) << said;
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
  pid_t first = gateways_.back();
  EXPECT_TRUE(fs::exists(data / "lumatuner.db"));

  lttest::Finished second =
      lttest::run_program(gateway_args(free_port(), data), 30);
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

  EXPECT_EQ(lttest::stop_program(first, SIGTERM), 0);
  gateways_.clear();
  int again = start_gateway(data);
  std::string said = lttest::file_text(log(gateways_.back()));
  EXPECT_EQ(said.find("are off"), std::string::npos) << said;
  EXPECT_GT(stream_bytes(again, "9.1"), 100u * 188);
}

}  // namespace
