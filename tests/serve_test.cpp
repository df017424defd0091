// `lumatuner serve` as a user runs it: two emulated boxes of two tuners
// each as processes of their own, the gateway as a process, and stock
// clients (curl, ffprobe) against it. What the boxes' tuners do is read
// from the boxes themselves.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumatuner.h"
#include "support/gateway.h"
#include "support/netns.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Http = lttest::Reply;

const char *const kBoxes[] = {"127.77.1.1", "127.77.1.2"};
constexpr uint32_t kBoxIps[] = {0x7F4D0101, 0x7F4D0102};

// The line-up the gateway starts with: programs of six frequencies of the
// built-in city, and one on a frequency with a signal that never locks.
json test_lineup() {
  return lttest::lineup_json("1ED01017", kBoxes[0],
                             {{189000000, 1, "9.1", "RIVERTV"},
                              {189000000, 2, "9.2", "RIVER-2"},
                              {491000000, 3, "3.1", "KBOX-HD"},
                              {521000000, 1, "5.1", "LUMA"},
                              {551000000, 1, "11.1", "METRO"},
                              {575000000, 7, "20.1", "VALLEY"},
                              {653000000, 1, "99.1", "NOLOCK"}});
}

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lttest::have_command("curl")) GTEST_SKIP() << "curl is not installed";
    dir_ = lttest::scratch_dir("serve");
    for (int i = 0; i < 2; i++)
      ASSERT_TRUE(boxes_[i].start(kBoxes[i], 2, {}, box_log(i)))
          << boxes_[i].log();
    ASSERT_EQ(target(0, 0), "none");
    ASSERT_EQ(target(1, 1), "none");
    lineup_path_ = (dir_ / "lineup.json").string();
    lttest::write_lineup(lineup_path_, test_lineup());
  }

  void TearDown() override {
    clients_.kill_all();
    // Every test ends with a clean exit of the gateway: in sanitizer
    // builds a report makes it fail.
    if (gateway_.running()) {
      EXPECT_EQ(gateway_.stop(SIGTERM), 0) << gateway_.said();
    }
    for (lttest::BoxProcess &box : boxes_) box.stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void start_gateway(std::vector<std::string> extra = {},
                     std::vector<std::string> boxes = {kBoxes[0], kBoxes[1]}) {
    port_ = lttest::free_tcp_port();
    std::vector<std::string> options = {
        "--lineup", lineup_path_, "--data", (dir_ / "data").string(),
        // No guide sweeps: these tests count the tuners viewers hold.
        "--guide-sweep", "off"};
    for (const std::string &b : boxes)
      options.insert(options.end(), {"--box", b});
    options.insert(options.end(), extra.begin(), extra.end());
    ASSERT_TRUE(gateway_.start(
        port_,
        lttest::gateway_command("127.0.0.1:" + std::to_string(port_), options),
        log()))
        << gateway_.said();
  }

  std::string url(const std::string &path) const { return gateway_.url(path); }
  std::string log() const { return (dir_ / "serve.log").string(); }
  std::string box_log(int i) const {
    return (dir_ / ("box" + std::to_string(i))).string();
  }

  // curl with `args`, the URL among them.
  Http curl(const std::string &args) { return gateway_.curl(args); }
  Http get(const std::string &path) { return gateway_.get(path); }
  Http post(const std::string &path, const std::string &body) {
    return gateway_.post(path, body);
  }

  // A client that reads a stream until it is killed.
  pid_t play(const std::string &key) {
    return clients_.start(
        lttest::player_command(url("/stream/" + key)),
        (dir_ / ("client" + std::to_string(clients_.size()))).string());
  }

  // One of the fixture's boxes again, after it was killed, with `extra`.
  void restart_box(int i, std::vector<std::string> extra = {}) {
    EXPECT_TRUE(boxes_[i].restart(extra)) << boxes_[i].log();
  }
  // A box of the test's own beside the fixture's, ended with the test.
  pid_t extra_box(const std::string &ip, int tuners) {
    return clients_.start(
        {lttest::box_program(), "--ip", ip, "--tuners", std::to_string(tuners)},
        (dir_ / ("box-" + ip)).string());
  }
  // The fixture's tuner that streams, as {box, tuner}; {-1, 0} for none.
  std::pair<int, uint32_t> streaming_tuner() {
    for (int b = 0; b < 2; b++)
      for (uint32_t t = 0; t < 2; t++)
        if (target(b, t) != "none" && !target(b, t).empty()) return {b, t};
    return {-1, 0};
  }
  // Waits for a client process to end; false when it still runs.
  bool ended_within(pid_t pid, int seconds) {
    return lttest::wait_program(pid, seconds) != -1;
  }
  // The tuners /api/boxes says the gateway holds.
  int held_tuners() { return gateway_.held_tuners(); }
  // Bytes of `seconds` of a stream, read with curl.
  std::string read_stream(const std::string &key, int seconds) {
    std::string ts = (dir_ / (key + ".ts")).string();
    lttest::sh("curl -s --max-time " + std::to_string(seconds) + " -o " + ts +
               " " + url("/stream/" + key));
    return lttest::file_text(ts);
  }

  // The box's own word on a tuner's target and channel ("" when it does
  // not answer).
  std::string target(int box, uint32_t tuner) {
    return boxes_[box].target(tuner);
  }
  std::string channel(int box, uint32_t tuner) {
    return boxes_[box].channel(tuner);
  }
  // Tuners whose target or channel is other than "none", as "B/T target
  // channel" each.
  std::string tuners_left_set() {
    std::string set;
    for (int b = 0; b < 2; b++)
      for (uint32_t t = 0; t < 2; t++) {
        std::string tg = target(b, t), ch = channel(b, t);
        if (tg != "none" || ch != "none")
          set += std::to_string(b) + "/" + std::to_string(t) + " " + tg + " " +
                 ch + "; ";
      }
    return set;
  }
  bool wait_nothing_set(int seconds) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end && !tuners_left_set().empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return tuners_left_set().empty();
  }
  int busy_tuners() {
    return boxes_[0].busy_tuners() + boxes_[1].busy_tuners();
  }
  // Waits (loosely) until `n` tuners stream; true when they do.
  bool wait_busy(int n, int seconds = 15) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      if (busy_tuners() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return busy_tuners() == n;
  }

  fs::path dir_;
  lttest::BoxProcess boxes_[2];
  lttest::Gateway gateway_;
  lttest::ProcessList clients_;
  std::string lineup_path_;
  int port_ = 0;
};

// Whole packets, one program in the PAT, no continuity gaps.
void check_single_program_stream(const std::string &ts, int program_number) {
  ASSERT_GT(ts.size(), 188u * 1000);
  ASSERT_EQ(ts.size() % 188, 0u) << "not whole packets";
  std::map<int, int> last_cc;
  std::set<int> pat_programs, sdt_services, vct_programs, vct_sources,
      eit_sources;
  int gaps = 0;
  for (size_t at = 0; at < ts.size(); at += 188) {
    const auto *p = reinterpret_cast<const uint8_t *>(ts.data() + at);
    ASSERT_EQ(p[0], 0x47) << "packet " << at / 188;
    int pid = ((p[1] & 0x1F) << 8) | p[2];
    EXPECT_NE(pid, 0x1FFF) << "null packets are left out";
    const uint8_t *section = p + 5 + p[4];
    if (pid == 0x1FFB && (p[1] & 0x40) &&
        (section[0] == 0xC8 || section[0] == 0xC9)) {
      // The virtual channel table names this program's channel alone.
      for (int i = 0, at = 10; i < section[9] && at + 32 <= 183 - p[4]; i++) {
        vct_programs.insert((section[at + 24] << 8) | section[at + 25]);
        vct_sources.insert((section[at + 28] << 8) | section[at + 29]);
        at += 32 + (((section[at + 30] & 0x03) << 8) | section[at + 31]);
      }
    }
    if (pid != 0 && (p[1] & 0x40) && section[0] == 0xCB)
      eit_sources.insert((section[3] << 8) | section[4]);
    if (pid == 0x11 && (p[1] & 0x40)) {
      // The SDT names this program's service alone.
      const uint8_t *sdt = p + 5 + p[4];
      int length = ((sdt[1] & 0x0F) << 8) | sdt[2];
      for (int i = 11; i + 5 <= length + 3 - 4;) {
        sdt_services.insert((sdt[i] << 8) | sdt[i + 1]);
        i += 5 + (((sdt[i + 3] & 0x0F) << 8) | sdt[i + 4]);
      }
    }
    if (p[3] & 0x10) {
      int cc = p[3] & 0x0F;
      auto it = last_cc.find(pid);
      if (it != last_cc.end() && cc != ((it->second + 1) & 0x0F)) gaps++;
      last_cc[pid] = cc;
    }
    if (pid == 0 && (p[1] & 0x40)) {
      const uint8_t *s = p + 5 + p[4];
      int length = ((s[1] & 0x0F) << 8) | s[2];
      for (int i = 8; i + 4 <= length + 3 - 4; i += 4)
        pat_programs.insert((s[i] << 8) | s[i + 1]);
    }
  }
  EXPECT_EQ(gaps, 0);
  EXPECT_EQ(pat_programs, std::set<int>{program_number});
  EXPECT_EQ(sdt_services, std::set<int>{program_number});
  EXPECT_EQ(vct_programs, std::set<int>{program_number});
  EXPECT_EQ(vct_sources.size(), 1u);
  for (int source : eit_sources)
    EXPECT_TRUE(vct_sources.count(source)) << "guide of another channel";
}

TEST_F(Serve, CurlAndFfprobeReadOneProgram) {
  start_gateway();
  std::string ts = (dir_ / "9.1.ts").string();
  lttest::sh("curl -s --max-time 3 -o " + ts + " " + url("/stream/9.1"));
  check_single_program_stream(lttest::file_text(ts), 1);
  EXPECT_TRUE(wait_busy(0)) << "released after the client";

  if (!lttest::have_command("ffprobe"))
    GTEST_SKIP() << "ffprobe is not installed";
  json probe = json::parse(
      lttest::sh_output("ffprobe -v error -show_programs -of json '" +
                        url("/stream/9.1") + "'"),
      nullptr, false);
  ASSERT_TRUE(probe.is_object());
  ASSERT_EQ(probe["programs"].size(), 1u);
  EXPECT_EQ(probe["programs"][0]["program_num"], 1);
  std::set<std::string> codecs;
  for (const auto &s : probe["programs"][0]["streams"])
    codecs.insert(s["codec_name"].get<std::string>());
  EXPECT_EQ(codecs, (std::set<std::string>{"mpeg2video", "mp2"}));
}

TEST_F(Serve, ClientsShareATunerPerProgramAndRunOutWith503) {
  start_gateway();
  play("9.1");
  ASSERT_TRUE(wait_busy(1));
  play("9.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(busy_tuners(), 1) << "the second client of 9.1 shares its tuner";
  json boxes = json::parse(get("/api/boxes").body);
  int clients = 0;
  for (const auto &b : boxes)
    for (const auto &t : b["tuners"]) clients += t["clients"].get<int>();
  EXPECT_EQ(clients, 2);

  play("3.1");
  ASSERT_TRUE(wait_busy(2)) << "another frequency takes another tuner";
  play("5.1");
  play("11.1");
  ASSERT_TRUE(wait_busy(4));
  Http fifth = get("/stream/20.1");
  EXPECT_EQ(fifth.code, 503);
  EXPECT_NE(fifth.body.find("no free tuner"), std::string::npos) << fifth.body;
  EXPECT_EQ(std::count(fifth.body.begin(), fifth.body.end(), '\n'), 1);
  EXPECT_EQ(busy_tuners(), 4);
}

TEST_F(Serve, TunerAnotherHostStreamsFromIsNotTaken) {
  // Every tuner but one streams toward some other host.
  lumatuner_device_t *other[3];
  const std::pair<int, uint32_t> taken[] = {{0, 0}, {0, 1}, {1, 0}};
  for (int i = 0; i < 3; i++) {
    other[i] = lumatuner_device_create(DEVICE_ID_ANY, kBoxIps[taken[i].first],
                                       taken[i].second);
    ASSERT_EQ(lumatuner_device_set_tuner_target(other[i], "127.0.0.1:9"), 1);
  }
  start_gateway();
  play("9.1");
  auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end && target(1, 1) == "none")
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(target(1, 1), "none") << "the one free tuner streams";
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(target(taken[i].first, taken[i].second), "127.0.0.1:9");
  EXPECT_EQ(get("/stream/3.1").code, 503);
  for (auto *hd : other) {
    lumatuner_device_set_tuner_target(hd, "none");
    lumatuner_device_destroy(hd);
  }
}

TEST_F(Serve, ClientLeavingReleasesItsTuner) {
  start_gateway();
  pid_t a = play("9.1");
  pid_t b = play("9.1");
  ASSERT_TRUE(wait_busy(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  lttest::stop_program(a, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(busy_tuners(), 1) << "one client still plays";
  lttest::stop_program(b, SIGKILL);
  // The gateway notices at its next write; loose bound for a busy machine.
  EXPECT_TRUE(wait_busy(0, 10)) << "released after the last client";
}

// However a stream ends, its tuner is left as found: channel "none" as well
// as target "none", so the box does not keep a tuner tuned for nobody.
TEST_F(Serve, ReleaseLeavesNothingSet) {
  start_gateway();
  EXPECT_EQ(get("/stream/99.1").code, 504);
  EXPECT_EQ(tuners_left_set(), "") << "after a start without lock";

  pid_t client = play("9.1");
  ASSERT_TRUE(wait_busy(1));
  EXPECT_NE(tuners_left_set().find("auto:189000000"), std::string::npos)
      << tuners_left_set();
  lttest::stop_program(client, SIGKILL);
  EXPECT_TRUE(wait_nothing_set(10))
      << "after the last client left: " << tuners_left_set();

  play("3.1");
  ASSERT_TRUE(wait_busy(1));
  EXPECT_EQ(gateway_.stop(SIGTERM), 0) << lttest::file_text(log());
  EXPECT_EQ(tuners_left_set(), "") << "after the gateway exited";
}

class ServeSignal : public Serve, public ::testing::WithParamInterface<int> {};

TEST_P(ServeSignal, ExitReleasesEveryTuner) {
  start_gateway();
  play("9.1");
  play("3.1");
  play("5.1");
  ASSERT_TRUE(wait_busy(3));
  EXPECT_EQ(gateway_.stop(GetParam()), 0) << lttest::file_text(log());
  EXPECT_EQ(busy_tuners(), 0) << "targets are \"none\" once it has exited";
}

INSTANTIATE_TEST_SUITE_P(Signals, ServeSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int> &i) {
                           switch (i.param) {
                             case SIGINT:
                               return std::string("Sigint");
                             case SIGTERM:
                               return std::string("Sigterm");
                             case SIGHUP:
                               return std::string("Sighup");
                             default:
                               return std::string("Sigquit");
                           }
                         });

TEST_F(Serve, NoLockGives504AndLeavesNoTunerHeld) {
  start_gateway();
  Http h = get("/stream/99.1");
  EXPECT_EQ(h.code, 504);
  EXPECT_NE(h.body.find("no lock"), std::string::npos) << h.body;
  EXPECT_EQ(busy_tuners(), 0);
  json boxes = json::parse(get("/api/boxes").body);
  for (const auto &b : boxes)
    for (const auto &t : b["tuners"]) EXPECT_FALSE(t["held"].get<bool>());
}

TEST_F(Serve, PlaylistNamesEveryProgramAndItsUrlPlays) {
  start_gateway();
  Http h = get("/playlist.m3u");
  ASSERT_EQ(h.code, 200);
  ASSERT_EQ(
      h.body.rfind("#EXTM3U x-tvg-url=\"" + url("/guide.xml") + "\"\n", 0), 0u)
      << h.body;
  std::vector<std::pair<std::string, std::string>> entries;
  std::istringstream in(h.body);
  std::string line, title;
  while (std::getline(in, line)) {
    if (line.rfind("#EXTINF:", 0) == 0) {
      title = line.substr(line.find(',') + 1);
    } else if (!line.empty() && line[0] != '#') {
      entries.push_back({title, line});
    }
  }
  ASSERT_EQ(entries.size(), 7u);
  // In channel order.
  EXPECT_EQ(entries[0].first, "3.1 KBOX-HD");
  EXPECT_EQ(entries[2].first, "9.1 RIVERTV");
  EXPECT_EQ(entries[2].second, url("/stream/9.1"));
  if (!lttest::have_command("ffprobe"))
    GTEST_SKIP() << "ffprobe is not installed";
  std::string out = lttest::sh_output(
      "ffprobe -v error -show_entries program=program_num -of csv '" +
      entries[3].second + "'");
  EXPECT_NE(out.find("program,2"), std::string::npos) << out;
}

TEST_F(Serve, ApiAnswersAsDocumented) {
  start_gateway();
  json lineup = json::parse(get("/api/lineup").body);
  EXPECT_EQ(lineup["format"], "lumatuner-lineup");
  EXPECT_EQ(lineup["version"], 1);
  EXPECT_EQ(lineup["frequencies"].size(), 6u);

  json boxes = json::parse(get("/api/boxes").body);
  ASSERT_EQ(boxes.size(), 2u);
  std::set<std::string> ips;
  for (const auto &b : boxes) {
    ips.insert(b["ip"].get<std::string>());
    EXPECT_EQ(b["id"].get<std::string>().size(), 8u);
    ASSERT_EQ(b["tuners"].size(), 2u);
    EXPECT_EQ(b["tuners"][1]["target"], "none");
  }
  EXPECT_EQ(ips, (std::set<std::string>{kBoxes[0], kBoxes[1]}));

  std::string id = boxes[0]["id"];
  play("9.1");
  ASSERT_TRUE(wait_busy(1));
  // Whichever tuner streams, its status shows the lock and graded colours.
  bool found = false;
  for (const auto &b : json::parse(get("/api/boxes").body))
    for (const auto &t : b["tuners"]) {
      if (!t["held"].get<bool>()) continue;
      found = true;
      EXPECT_EQ(t["use"], "stream 9.1");
      std::string path = "/api/tuners/" + b["id"].get<std::string>() + "/" +
                         std::to_string(t["tuner"].get<int>());
      // Both come from the tuner's monitor, within a round or two.
      json st, plot;
      auto end = Clock::now() + std::chrono::seconds(10);
      do {
        st = json::parse(get(path + "/status").body);
        plot = json::parse(get(path + "/plot").body);
        if (st["locked"] == true && !plot["samples"].empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      } while (Clock::now() < end);
      EXPECT_EQ(st["lock"], "8vsb");
      EXPECT_TRUE(st["locked"].get<bool>());
      for (const char *k : {"ss", "snq", "seq"}) {
        std::string c = st["colors"][k];
        EXPECT_TRUE(c == "#008000" || c == "#FFFF00" || c == "#FF0000") << c;
      }
      ASSERT_GT(plot["samples"].size(), 0u);
      EXPECT_EQ(plot["samples"][0].size(), 2u);
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(get("/api/tuners/" + id + "/7/status").code, 404);
  EXPECT_EQ(get("/api/tuners/00000001/0/status").code, 404);
}

TEST_F(Serve, BadRequestsGetTheirErrors) {
  start_gateway();
  std::string big(8000, 'x');
  struct Case {
    const char *name;
    std::string args;
    int code;
  };
  const std::string scan = "'" + url("/api/scan") + "'";
  const Case cases[] = {
      {"unknown path", "'" + url("/nothing/here") + "'", 404},
      {"unknown program", "'" + url("/stream/77.7") + "'", 404},
      {"key with odd characters", "'" + url("/stream/9.1%2F..") + "'", 404},
      {"path too long", "'" + url("/stream/" + std::string(300, '9')) + "'",
       414},
      {"POST without the header",
       "-X POST -H 'Content-Type: application/json' --data-raw '{}' " + scan,
       403},
      {"POST naming another host (DNS rebinding)",
       "-X POST -H 'X-Lumatuner-Action: 1' -H 'Host: evil.example:8077' -H "
       "'Content-Type: application/json' --data-raw '{}' " +
           scan,
       403},
      {"POST with the header but a form body",
       "-X POST -H 'X-Lumatuner-Action: 1' --data-raw 'a=b' " + scan, 415},
      {"POST of broken JSON",
       "-X POST -H 'X-Lumatuner-Action: 1' -H 'Content-Type: "
       "application/json' --data-raw '{' " +
           scan,
       400},
      {"POST of an unknown plan",
       "-X POST -H 'X-Lumatuner-Action: 1' -H 'Content-Type: "
       "application/json' --data-raw '{\"maps\":[\"mars\"]}' " +
           scan,
       400},
      {"POST with an oversized body",
       "-X POST -H 'X-Lumatuner-Action: 1' -H 'Content-Type: "
       "application/json' --data-raw '{\"x\":\"" +
           big + "\"}' " + scan,
       413},
  };
  for (const Case &c : cases) {
    Http h = curl("--max-time 10 " + c.args);
    EXPECT_EQ(h.code, c.code) << c.name << ": " << h.body;
    EXPECT_FALSE(h.body.empty()) << c.name << ": a one-line reason";
  }
  // Nothing of that started a scan or held a tuner.
  EXPECT_EQ(json::parse(get("/api/scan").body)["running"], false);
  EXPECT_EQ(busy_tuners(), 0);
}

TEST_F(Serve, SilentClientIsDropped) {
  start_gateway();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // Half a request, then nothing.
  ASSERT_EQ(send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  auto start = Clock::now();
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  auto waited = Clock::now() - start;
  close(fd);
  EXPECT_EQ(n, 0) << "the gateway closed the connection";
  EXPECT_LT(waited, std::chrono::seconds(25));
  EXPECT_EQ(get("/api/boxes").code, 200) << "and still serves";
}

TEST_F(Serve, ScanFromTheApiFillsAndSavesTheLineup) {
  std::ofstream(lineup_path_, std::ios::trunc)
      << R"({"format":"lumatuner-lineup","version":1,"frequencies":[]})";
  start_gateway();
  Http started = post("/api/scan", R"({"maps":["us-bcast"]})");
  ASSERT_EQ(started.code, 202) << started.body;
  EXPECT_EQ(post("/api/scan", "{}").code, 409);
  json progress;
  auto end = Clock::now() + std::chrono::seconds(120);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    progress = json::parse(get("/api/scan").body);
  } while (progress["running"].get<bool>() && Clock::now() < end);
  EXPECT_FALSE(progress["running"].get<bool>());
  EXPECT_EQ(progress["done"], progress["total"]);
  EXPECT_EQ(progress["tuners"], 4);
  EXPECT_EQ(progress["error"], "");
  // The city's broadcast programs, in frequency order.
  json lineup = json::parse(get("/api/lineup").body);
  std::vector<std::string> names;
  for (const auto &f : lineup["frequencies"])
    for (const auto &p : f["programs"])
      if (p["virtual_channel"] != "0") names.push_back(p["virtual_channel"]);
  EXPECT_EQ(lineup["frequencies"].size(), progress["total"]);
  EXPECT_EQ(lineup["summary"]["locked"], 7);
  std::vector<std::string> expected = {"9.1",  "9.2",  "3.1",  "3.2",  "3.3",
                                       "5.1",  "5.2",  "11.1", "11.2", "11.3",
                                       "20.1", "26.1", "44.1", "44.4"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(json::parse(lttest::file_text(lineup_path_)), lineup) << "saved";
  EXPECT_EQ(busy_tuners(), 0);
}

// A stream whose box stops sending ends: its clients' responses end, the
// tuner is free, and once the box is back a new request plays. A tuner
// another host takes over ends the stream at once, and is left to it.
TEST_F(Serve, StreamsEndWhenTheBoxStopsSending) {
  enum Fault { kBoxKilled, kTargetTaken };
  for (Fault fault : {kBoxKilled, kTargetTaken}) {
    SCOPED_TRACE(fault == kBoxKilled ? "box killed" : "target taken");
    if (!gateway_.running()) start_gateway();
    pid_t a = play("9.1");
    pid_t b = play("9.1");
    ASSERT_TRUE(wait_busy(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto [box, tuner] = streaming_tuner();
    ASSERT_GE(box, 0);
    lumatuner_device_t *other = nullptr;
    if (fault == kBoxKilled) {
      boxes_[box].kill();
    } else {
      other = lumatuner_device_create(DEVICE_ID_ANY, kBoxIps[box], tuner);
      ASSERT_EQ(lumatuner_device_set_tuner_target(other, "127.0.0.1:9"), 1);
    }
    // Five seconds of silence, loosely.
    EXPECT_TRUE(ended_within(a, 15)) << "the first client's response ended";
    EXPECT_TRUE(ended_within(b, 5)) << "and the second's";
    EXPECT_EQ(get("/api/lineup").code, 200) << "the gateway still serves";
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && held_tuners() != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(held_tuners(), 0) << "the tuner is released";
    if (fault == kBoxKilled) {
      restart_box(box);
    } else {
      EXPECT_EQ(target(box, tuner), "127.0.0.1:9")
          << "a tuner another host took is left to it";
      lumatuner_device_set_tuner_target(other, "none");
      lumatuner_device_destroy(other);
    }
    // Both of the box's tuners free, so the line-up's box serves again.
    std::string ts = read_stream("9.1", 4);
    check_single_program_stream(ts, 1);
    EXPECT_TRUE(wait_busy(0));
  }
}

// Opening a program right after its client on a one-tuner box left gets
// the tuner the old stream held: handed over, not refused. The old
// connection closes and the new request goes out at once, as a player
// changes channel.
TEST_F(Serve, ChannelChangeOnAOneTunerBox) {
  const std::string ip = "127.77.1.3";
  extra_box(ip, 1);
  start_gateway({}, {ip});
  auto open_stream = [&](const std::string &key) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    std::string req =
        "GET /stream/" + key + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return fd;
  };
  // The status line and two seconds of the stream, or on a busy machine
  // (a lock that comes late) as long as the first packets take, up to the
  // socket's time-out.
  auto first_second = [](int fd) {
    std::string got;
    char buf[65536];
    auto end = Clock::now() + std::chrono::seconds(2);
    ssize_t n;
    while ((got.size() < 188u * 20 || Clock::now() < end) &&
           (n = recv(fd, buf, sizeof buf, 0)) > 0)
      got.append(buf, static_cast<size_t>(n));
    return got;
  };
  const char *keys[] = {"9.1", "3.1", "3.1", "5.1", "9.2"};
  int fd = open_stream("11.1");
  ASSERT_EQ(first_second(fd).substr(9, 3), "200");
  for (int i = 0; i < 15; i++) {
    const char *key = keys[i % 5];
    close(fd);
    fd = open_stream(key);
    std::string got = first_second(fd);
    EXPECT_EQ(got.substr(0, std::min<size_t>(got.size(), 12)).substr(9), "200")
        << "change " << i << " to " << key << ": " << got.substr(0, 200);
    EXPECT_GT(got.size(), 188u * 10) << key;
  }
  close(fd);
}

// Every way out releases the tuners; after a kill, a new gateway frees
// the tuners its predecessor left streaming to this host and uses them.
TEST_F(Serve, RestartAfterAKillFreesTheLeftovers) {
  start_gateway();
  play("9.1");
  play("3.1");
  ASSERT_TRUE(wait_busy(2));
  EXPECT_EQ(gateway_.stop(SIGKILL), 128 + SIGKILL);
  clients_.kill_all();
  EXPECT_EQ(busy_tuners(), 2) << "the boxes stream on to the dead gateway";

  start_gateway();
  EXPECT_TRUE(wait_nothing_set(10)) << tuners_left_set();
  for (const char *key : {"9.1", "3.1", "5.1", "11.1"}) play(key);
  EXPECT_TRUE(wait_busy(4)) << lttest::file_text(log());
}

// A tuner another host scans with (target "none", its channel changing)
// is left alone; once the scan is over it serves again.
TEST_F(Serve, AnotherHostsScanIsLeftAlone) {
  lumatuner_device_t *other[3];
  const std::pair<int, uint32_t> taken[] = {{0, 0}, {0, 1}, {1, 0}};
  for (int i = 0; i < 3; i++) {
    other[i] = lumatuner_device_create(DEVICE_ID_ANY, kBoxIps[taken[i].first],
                                       taken[i].second);
    ASSERT_EQ(lumatuner_device_set_tuner_target(other[i], "127.0.0.1:9"), 1);
  }
  std::atomic<bool> scanning{true};
  std::thread scanner([&] {
    lumatuner_device_t *hd =
        lumatuner_device_create(DEVICE_ID_ANY, kBoxIps[1], 1);
    const uint32_t plan[] = {473000000, 479000000, 485000000, 497000000};
    for (int i = 0; scanning.load(); i++) {
      lumatuner_device_set_tuner_channel(
          hd, ("auto:" + std::to_string(plan[i % 4])).c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    lumatuner_device_set_tuner_channel(hd, "none");
    lumatuner_device_destroy(hd);
  });
  start_gateway();
  // The gateway's monitor sees the channel change within a round or two.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  Http h = get("/stream/3.1");
  EXPECT_EQ(h.code, 503) << h.body;
  EXPECT_EQ(target(1, 1), "none");
  scanning = false;
  scanner.join();
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_EQ(read_stream("3.1", 3).size() % 188, 0u);
  EXPECT_GT(read_stream("3.1", 3).size(), 188u * 1000)
      << "the tuner serves once the other host is done";
  for (auto *hd : other) {
    lumatuner_device_set_tuner_target(hd, "none");
    lumatuner_device_destroy(hd);
  }
}

// A tuner another host has just tuned, with no target yet (it waits for
// lock before streaming), is left alone; a channel left set and unchanged
// for some seconds is a leftover, and the tuner is used.
TEST_F(Serve, TunerAnotherHostJustTunedIsLeftAlone) {
  lumatuner_device_t *other[4];
  const std::pair<int, uint32_t> taken[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  for (int i = 0; i < 4; i++)
    other[i] = lumatuner_device_create(DEVICE_ID_ANY, kBoxIps[taken[i].first],
                                       taken[i].second);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(lumatuner_device_set_tuner_target(other[i], "127.0.0.1:9"), 1);
  ASSERT_EQ(lumatuner_device_set_tuner_channel(other[3], "auto:491000000"), 1);
  start_gateway();
  Http h = get("/stream/5.1");
  EXPECT_EQ(h.code, 503) << h.body;
  EXPECT_EQ(channel(1, 1), "auto:491000000") << "left as the other host set it";
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_GT(read_stream("5.1", 4).size(), 188u * 1000)
      << "a channel set long ago and left holds no one";
  for (auto *hd : other) {
    lumatuner_device_set_tuner_target(hd, "none");
    lumatuner_device_destroy(hd);
  }
}

// The line-up's box cannot lock the program's frequency: the other box's
// tuners are tried before the client is refused.
TEST_F(Serve, TwoBoxesWhereOneCannotLock) {
  json rf =
      json::parse(lttest::sh_output(std::string(LT_BOX_BIN) + " --rf-json"));
  for (auto &c : rf["channels"])
    if (c["frequency"] == 189000000) c["locks"] = false;
  std::string rf_path = (dir_ / "nolock.json").string();
  std::ofstream(rf_path) << rf.dump();
  restart_box(0, {"--rf", rf_path});
  start_gateway();
  // The wait for a lock that does not come, then the other box.
  std::string ts = read_stream("9.1", 12);
  check_single_program_stream(ts, 1);
  EXPECT_EQ(target(0, 0), "none");
  EXPECT_EQ(target(0, 1), "none");
  EXPECT_EQ(channel(0, 0), "none") << "the box that failed is left as found";
}

// Every tuner of a sixteen-tuner box is offered: with twelve taken by
// another host, four programs still play.
TEST_F(Serve, AllSixteenTunersOfABoxAreUsed) {
  const std::string ip = "127.77.1.4";
  extra_box(ip, 16);
  uint32_t ip_value = 0x7F4D0104;
  std::vector<lumatuner_device_t *> hds;
  auto end = Clock::now() + std::chrono::seconds(10);
  for (uint32_t t = 0; t < 16; t++) {
    lumatuner_device_t *hd =
        lumatuner_device_create(DEVICE_ID_ANY, ip_value, t);
    char *tg = nullptr;
    while (Clock::now() < end &&
           lumatuner_device_get_tuner_target(hd, &tg) != 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (t < 12) {
      EXPECT_EQ(lumatuner_device_set_tuner_target(hd, "127.0.0.1:9"), 1);
    }
    hds.push_back(hd);
  }
  start_gateway({}, {ip});
  json boxes = json::parse(get("/api/boxes").body);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["tuners"].size(), 16u);
  for (const char *key : {"9.1", "3.1", "5.1", "11.1"}) play(key);
  int streaming = 0;
  end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && streaming < 4) {
    streaming = 0;
    for (uint32_t t = 12; t < 16; t++) {
      char *tg = nullptr;
      streaming += lumatuner_device_get_tuner_target(hds[t], &tg) == 1 &&
                   std::string(tg) != "none";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(streaming, 4) << "tuners 12 to 15 stream";
  for (size_t t = 0; t < hds.size(); t++) {
    if (t < 12) lumatuner_device_set_tuner_target(hds[t], "none");
    lumatuner_device_destroy(hds[t]);
  }
}

// Two programs of one frequency share one tuner streaming the whole
// multiplex; each client gets its own program with its service's name,
// and the tuner is released when both have gone.
TEST_F(Serve, TwoProgramsOfOneMultiplexShareATuner) {
  start_gateway();
  pid_t a = play("9.1");
  ASSERT_TRUE(wait_busy(1));
  std::string ts = read_stream("9.2", 4);
  EXPECT_EQ(busy_tuners(), 1) << "9.2 rides on 9.1's tuner";
  auto [box, tuner] = streaming_tuner();
  char *program = nullptr;
  lumatuner_device_t *hd = boxes_[box].tuner(tuner);
  ASSERT_EQ(lumatuner_device_get_var(
                hd, ("/tuner" + std::to_string(tuner) + "/program").c_str(),
                &program, nullptr),
            1);
  EXPECT_STREQ(program, "0") << "no program filter on the box";
  // The tuner table, for whoever reads the log.
  std::printf("tuners while 9.1 and 9.2 play:\n");
  for (int b = 0; b < 2; b++)
    for (uint32_t t = 0; t < 2; t++)
      std::printf("  box %d tuner %u: target %s, channel %s\n", b, t,
                  target(b, t).c_str(), channel(b, t).c_str());
  check_single_program_stream(ts, 2);

  if (lttest::have_command("ffprobe")) {
    pid_t c = play("9.2");
    json probe = json::parse(
        lttest::sh_output("ffprobe -v error -show_programs -of json '" +
                          url("/stream/9.2") + "'"),
        nullptr, false);
    ASSERT_TRUE(probe.is_object());
    ASSERT_EQ(probe["programs"].size(), 1u);
    EXPECT_EQ(probe["programs"][0]["tags"]["service_name"], "RIVER-2");
    EXPECT_EQ(busy_tuners(), 1);
    lttest::stop_program(c, SIGKILL);
  }
  lttest::stop_program(a, SIGKILL);
  EXPECT_TRUE(wait_nothing_set(10)) << tuners_left_set();
}

// A box that stops answering is offline within seconds, its tuners not
// offered, while /api/boxes keeps answering at once from what the gateway
// keeps; it comes back when the box does.
TEST_F(Serve, BoxThatGoesAwayIsOfflineAndTheApiStaysQuick) {
  start_gateway();
  std::string dead;  // a tuner of the box about to go
  for (const auto &b : json::parse(get("/api/boxes").body))
    if (b["ip"] == kBoxes[1])
      dead = "/api/tuners/" + b["id"].get<std::string>() + "/0";
  ASSERT_FALSE(dead.empty());
  boxes_[1].kill();
  bool offline = false;
  double slowest = 0;
  std::string slowest_path;
  // Timed by curl, with the code it got.
  auto timed = [&](const std::string &path) {
    std::string out = lttest::sh_output(
        "curl -s --max-time 10 -w '\\n%{http_code} %{time_total}' '" +
        url(path) + "'");
    size_t nl = out.rfind('\n');
    int code = 0;
    double seconds = 99;
    std::sscanf(out.c_str() + nl + 1, "%d %lf", &code, &seconds);
    if (seconds > slowest) {
      slowest = seconds;
      slowest_path = path;
    }
    return std::make_pair(code, out.substr(0, nl));
  };
  auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && !offline) {
    auto [code, body] = timed("/api/boxes");
    json boxes = json::parse(body, nullptr, false);
    ASSERT_TRUE(boxes.is_array()) << body;
    for (const auto &b : boxes)
      if (b["ip"] == kBoxes[1]) offline = b["online"] == false;
    // The page asks these of a tuner of that box while it dies.
    EXPECT_NE(timed(dead + "/status").first, 404);
    EXPECT_NE(timed(dead + "/plot").first, 404);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(offline) << "marked offline";
  // Loose for a busy machine; a round trip to the dead box takes seconds.
  EXPECT_LT(slowest, 1.5) << "answered from kept state: " << slowest_path;
  EXPECT_EQ(timed(dead + "/status").first, 502);
  EXPECT_EQ(timed(dead + "/plot").first, 502);
  // Three programs of three frequencies: the dead box's tuners are not
  // tried, the third is refused.
  play("9.1");
  play("3.1");
  ASSERT_TRUE(wait_busy(2));
  Http h = get("/stream/5.1");
  EXPECT_EQ(h.code, 503) << h.body;

  restart_box(1);
  end = Clock::now() + std::chrono::seconds(15);
  bool back = false;
  while (Clock::now() < end && !back) {
    for (const auto &b : json::parse(get("/api/boxes").body))
      if (b["ip"] == kBoxes[1]) back = b["online"] == true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(back) << "online again";
}

// A box powered after the gateway is found by the next discovery, within
// the period; until then the --box that did not answer is named in the
// log and in /api/boxes.
TEST_F(Serve, BoxStartedAfterTheGatewayAppears) {
  const std::string ip = "127.77.1.5";
  start_gateway({}, {kBoxes[0], kBoxes[1], ip});
  EXPECT_NE(lttest::file_text(log()).find(ip), std::string::npos)
      << lttest::file_text(log());
  auto entries_at = [&](bool answered) {
    int n = 0;
    for (const auto &b : json::parse(get("/api/boxes").body))
      if (b["ip"] == ip && b.value("answered", true) == answered) {
        n++;
        EXPECT_EQ(b["online"], answered);
        EXPECT_EQ(b["id"].is_null(), !answered);
        EXPECT_EQ(b["tuners"].size(), answered ? 2u : 0u);
      }
    return n;
  };
  EXPECT_EQ(entries_at(false), 1);
  EXPECT_EQ(entries_at(true), 0);
  extra_box(ip, 2);
  bool found = false;
  auto end = Clock::now() + std::chrono::seconds(40);
  while (Clock::now() < end && !found) {
    found = entries_at(true) == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(found) << lttest::file_text(log());
  EXPECT_EQ(entries_at(false), 0) << "named once it answers";
  EXPECT_NE(lttest::file_text(log()).find("a box answers at " + ip),
            std::string::npos);
}

// POST /api/discover finds a box powered after the gateway without
// waiting for the next round.
TEST_F(Serve, DiscoverOnDemandFindsANewBox) {
  const std::string ip = "127.77.1.6";
  start_gateway({}, {kBoxes[0], ip});
  extra_box(ip, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(post("/api/discover", "{}").code, 202);
  bool found = false;
  auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end && !found) {
    for (const auto &b : json::parse(get("/api/boxes").body))
      found = found || b["ip"] == ip;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(found);
}

// The page's play link: a one-entry playlist whose URL plays.
TEST_F(Serve, PlayLinkIsAOneEntryPlaylist) {
  start_gateway();
  Http h = get("/play/9.2.m3u");
  ASSERT_EQ(h.code, 200) << h.body;
  EXPECT_EQ(h.body.rfind("#EXTM3U\n", 0), 0u);
  EXPECT_EQ(std::count(h.body.begin(), h.body.end(), '\n'), 3) << h.body;
  EXPECT_NE(h.body.find("\n" + url("/stream/9.2") + "\n"), std::string::npos)
      << h.body;
  EXPECT_EQ(busy_tuners(), 0) << "the playlist tunes nothing";
  EXPECT_EQ(get("/play/77.7.m3u").code, 404);
}

// A player paused for 20 s resumes where it left off; one paused past its
// buffer is dropped and its tuner released.
TEST_F(Serve, PausedClientResumesOrIsDropped) {
  start_gateway();
  struct Case {
    const char *name;
    int pause_seconds;
    bool resumes;
  };
  const Case cases[] = {{"pause of 20 s", 20, true},
                        {"pause past the buffer", 50, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // HTTP/1.0: the body unchunked, ended by the close.
    std::string req = "GET /stream/9.1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[65536];
    // Reads for d, or until `enough` bytes more have come.
    auto read_for = [&](std::chrono::milliseconds d, size_t enough = SIZE_MAX) {
      auto end = Clock::now() + d;
      size_t start = got.size();
      ssize_t n = 1;
      while (Clock::now() < end && got.size() - start < enough &&
             (n = recv(fd, buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
      return n;
    };
    read_for(std::chrono::milliseconds(2000));
    size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << got.substr(0, 200);
    size_t before = got.size();
    std::this_thread::sleep_for(std::chrono::seconds(c.pause_seconds));
    // A slow machine (a sanitizer build under load) relays slowly: what
    // counts is that the stream goes on where it left off.
    ssize_t last = c.resumes ? read_for(std::chrono::seconds(15), 188u * 1200)
                             : read_for(std::chrono::milliseconds(20000));
    close(fd);
    if (c.resumes) {
      EXPECT_GT(got.size() - before, 188u * 1000) << "it plays on";
      // The read stops anywhere; a packet it cut short is the test's own.
      std::string body = got.substr(head + 4);
      body.resize(body.size() - body.size() % 188);
      check_single_program_stream(body, 1);
    } else {
      EXPECT_EQ(last, 0) << "the gateway closed the connection";
      EXPECT_TRUE(wait_busy(0, 10)) << "and released the tuner";
    }
  }
}

// A player over a socket of its own, on a thread: HTTP/1.1, the chunked
// coding undone, every byte of the body kept. It reads all it can, or at
// most `per_tenth` bytes every 100 ms (a slow link); `rcvbuf` shrinks its
// socket's buffer so that the gateway, not the kernel, holds what it has
// not read yet.
class Player {
 public:
  Player(int port, const std::string &key, size_t per_tenth = 0, int rcvbuf = 0)
      : per_tenth_(per_tenth) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string req =
        "GET /stream/" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        send(fd_, req.data(), req.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(req.size())) {
      ended_ = true;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Player() {
    stop();
    if (fd_ >= 0) close(fd_);
  }

  // Stops reading (the connection stays open).
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Leaves at once, with a reset: whatever the gateway was writing is cut.
  void leave() {
    stop();
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }
  // Whether reading stops for now.
  void pause(bool paused) { paused_ = paused; }

  size_t bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return body_.size();
  }
  // The body so far, cut to whole packets.
  std::string packets() {
    std::lock_guard<std::mutex> lock(mu_);
    return body_.substr(0, body_.size() - body_.size() % 188);
  }
  // The gateway ended the body or closed the connection.
  bool ended() const { return ended_; }

 private:
  void run() {
    std::string in;
    bool in_body = false;
    size_t chunk_left = 0;
    std::vector<char> buf(65536);
    while (!stop_ && !ended_) {
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      size_t want = per_tenth_ > 0 ? per_tenth_ : buf.size();
      ssize_t n = recv(fd_, buf.data(), want, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ended_ = true;
        break;
      }
      if (n > 0) in.append(buf.data(), static_cast<size_t>(n));
      if (!in_body) {
        size_t head = in.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        in_body = in.compare(0, 12, "HTTP/1.1 200") == 0;
        if (!in_body) {
          ended_ = true;
          break;
        }
        in.erase(0, head + 4);
      }
      size_t at = 0;
      for (;;) {
        if (chunk_left == 0) {
          size_t eol = in.find("\r\n", at);
          if (eol == std::string::npos) break;
          if (eol == at) {  // the line's end after a chunk
            at += 2;
            continue;
          }
          chunk_left = std::strtoul(in.c_str() + at, nullptr, 16);
          at = eol + 2;
          if (chunk_left == 0) {  // the last chunk: the body's end
            ended_ = true;
            break;
          }
        }
        size_t take = std::min(chunk_left, in.size() - at);
        if (take == 0) break;
        {
          std::lock_guard<std::mutex> lock(mu_);
          body_.append(in, at, take);
        }
        at += take;
        chunk_left -= take;
      }
      in.erase(0, at);
      if (per_tenth_ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  const size_t per_tenth_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, paused_{false}, ended_{false};
  std::mutex mu_;
  std::string body_;
};

// The clients the gateway says it serves, on every tuner.
int served_clients(const std::string &boxes_json) {
  json boxes = json::parse(boxes_json, nullptr, false);
  if (!boxes.is_array()) return -1;
  int n = 0;
  for (const auto &b : boxes)
    for (const auto &t : b["tuners"]) n += t["clients"].get<int>();
  return n;
}

// A player on a slow link among players that keep up: it falls behind
// until what it has not read is older than the gateway's bound for a
// client that stopped, and is dropped then, not before; the others,
// sharing its program and its multiplex, see every packet throughout.
TEST_F(Serve, SlowClientIsDroppedAtItsBoundAndTheOthersMissNothing) {
  start_gateway();
  std::vector<std::unique_ptr<Player>> fast;
  for (const char *key : {"9.1", "9.1", "9.2"})
    fast.push_back(std::make_unique<Player>(port_, key));
  auto start = Clock::now();
  // 160 kB/s: far below the program's rate, however slow the machine.
  Player slow(port_, "9.1", 16 * 1024, 16 * 1024);
  auto waiting = [&](int n, int seconds) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end && served_clients(get("/api/boxes").body) != n)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return served_clients(get("/api/boxes").body) == n;
  };
  ASSERT_TRUE(waiting(4, 15)) << get("/api/boxes").body;
  // The bound is 35 s without reading what was queued first; loosely.
  ASSERT_TRUE(waiting(3, 120)) << "the slow client is dropped";
  auto dropped = Clock::now() - start;
  EXPECT_GT(dropped, std::chrono::seconds(30)) << "not before its bound";
  size_t before = fast[0]->bytes();
  auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end && fast[0]->bytes() < before + 188u * 2000)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  slow.stop();
  for (auto &p : fast) p->stop();
  EXPECT_GE(fast[0]->bytes(), before + 188u * 2000) << "the others play on";
  const int programs[] = {1, 1, 2};
  for (size_t i = 0; i < fast.size(); i++) {
    SCOPED_TRACE("fast client " + std::to_string(i));
    EXPECT_FALSE(fast[i]->ended());
    check_single_program_stream(fast[i]->packets(), programs[i]);
  }
  // What the slow one got before its end has no hole either.
  SCOPED_TRACE("slow client");
  check_single_program_stream(slow.packets(), 1);
}

// Players that leave in the middle of what the gateway writes to them (a
// reset while their socket is full) take nothing from the others, and
// the last one to leave frees the tuner.
TEST_F(Serve, ClientsLeavingMidWriteTakeNothingFromTheOthers) {
  start_gateway();
  Player a(port_, "9.1"), b(port_, "9.2");
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    Player leaver(port_, round % 2 ? "9.2" : "9.1", 0, 8 * 1024);
    auto end = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < end && leaver.bytes() < 188u * 1000)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(leaver.bytes(), 188u * 1000);
    // Its socket fills, the gateway's write to it waits; then it goes.
    leaver.pause(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    leaver.leave();
    end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && served_clients(get("/api/boxes").body) != 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(served_clients(get("/api/boxes").body), 2)
        << "the leaver is gone";
  }
  size_t before = a.bytes();
  auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end && a.bytes() < before + 188u * 2000)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  a.leave();
  b.leave();
  EXPECT_GE(a.packets().size(), before + 188u * 2000) << "it played on";
  check_single_program_stream(a.packets(), 1);
  check_single_program_stream(b.packets(), 2);
  EXPECT_TRUE(wait_busy(0, 10)) << "released after the last client";
}

}  // namespace

TEST_F(Serve, PageInABrowserScansAndFillsTheLineup) {
  if (!lttest::have_command("python3"))
    GTEST_SKIP() << "python3 is not installed";
  std::ofstream(lineup_path_, std::ios::trunc)
      << R"({"format":"lumatuner-lineup","version":1,"frequencies":[]})";
  // A third --box that nothing answers at, which the page names.
  start_gateway({}, {kBoxes[0], kBoxes[1], "127.77.1.9"});
  Http page = get("/");
  ASSERT_EQ(page.code, 200);
  EXPECT_EQ(page.body.find("http://"), std::string::npos)
      << "the page fetches nothing from elsewhere";
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  std::string shot = std::string(LT_ARTIFACT_DIR) + "/serve_page.png";
  lttest::BrowserRun b = lttest::run_browser_script(
      std::string(LT_SOURCE_DIR) + "/tests/serve_browser.py", url(""), shot,
      (dir_ / "browser.log").string());
  if (b.code == 77) GTEST_SKIP() << b.said;
  EXPECT_EQ(b.code, 0) << b.said << lttest::file_text(log());
  EXPECT_TRUE(fs::exists(shot)) << "screenshot kept as an artifact";
}
