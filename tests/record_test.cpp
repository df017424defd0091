// The gateway's recordings as users meet them: schedules through the API
// and the command line against emulated boxes run as processes, the files
// they leave (one program, on time by its clock references, no continuity
// gap), the tuners they hold against viewers, restarts of the gateway and
// of the box, a full disk, and the files served by range. The pure parts
// (file names, ranges, the tuner plan) are checked in-process by tables.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumatuner.h"
#include "recordings/api_time.h"
#include "recordings/file_name.h"
#include "recordings/routes.h"
#include "recordings/tuner_demand.h"
#include "support/emulated.h"
#include "support/gateway.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/utc_text.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A time as the API writes one, by the C library.
std::string iso(int64_t unix_seconds) { return lttest::iso_utc(unix_seconds); }

// The seconds of a time the API wrote (as iso gives it); -1 when it is not
// of that form.
int64_t unix_of(const std::string &text) {
  struct tm tm {};
  char zone = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year,
                  &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                  &zone) != 7 ||
      zone != 'Z')
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm));
}

// What a transport stream file holds, as a player would find it.
struct TsFacts {
  size_t packets = 0;
  bool aligned = true;  // whole 188-byte packets, each with its sync byte
  std::set<uint16_t> programs;  // in the PAT
  size_t continuity_errors = 0;
  double first_pcr = -1, last_pcr = -1;  // seconds, of the first PCR PID
  double pcr_span() const { return last_pcr - first_pcr; }
};

TsFacts ts_facts(const std::string &data) {
  TsFacts f;
  f.aligned = data.size() % 188 == 0;
  std::map<uint16_t, int> last_cc;
  int pcr_pid = -1;
  for (size_t at = 0; at + 188 <= data.size(); at += 188) {
    const auto *p = reinterpret_cast<const uint8_t *>(data.data() + at);
    f.packets++;
    if (p[0] != 0x47) {
      f.aligned = false;
      continue;
    }
    uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    int afc = (p[3] >> 4) & 3;
    int cc = p[3] & 15;
    bool discontinuity = false;
    size_t payload = 4;
    if (afc & 2) {
      size_t len = p[4];
      payload = 5 + len;
      if (len > 0) {
        discontinuity = p[5] & 0x80;
        if ((p[5] & 0x10) && len >= 7) {
          uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) |
                          (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) |
                          (p[10] >> 7);
          unsigned ext = ((p[10] & 1) << 8) | p[11];
          double t = base / 90000.0 + ext / 27e6;
          if (pcr_pid < 0) pcr_pid = pid;
          if (pid == pcr_pid) {
            if (f.first_pcr < 0) f.first_pcr = t;
            f.last_pcr = t;
          }
        }
      }
    }
    if (pid == 0x1FFF) continue;
    if (afc & 1) {
      auto it = last_cc.find(pid);
      if (it != last_cc.end() && !discontinuity && cc != it->second &&
          cc != ((it->second + 1) & 15))
        f.continuity_errors++;
      last_cc[pid] = cc;
    }
    if (pid == 0 && (afc & 1) && (p[1] & 0x40) && payload < 188) {
      size_t s = payload + 1 + p[payload];  // past the pointer field
      if (s + 8 > 188 || p[s] != 0) continue;
      size_t len = ((p[s + 1] & 0x0F) << 8) | p[s + 2];
      size_t end = std::min<size_t>(s + 3 + len - 4, 188);
      for (size_t e = s + 8; e + 4 <= end; e += 4) {
        uint16_t number = static_cast<uint16_t>((p[e] << 8) | p[e + 1]);
        if (number) f.programs.insert(number);
      }
    }
  }
  return f;
}

// The line-up of the box at box_ip.
json lineup_of(const std::string &box_ip) {
  return lttest::lineup_json("0A0B0C0D", box_ip,
                             {{189000000, 1, "9.1", "RIVERTV"},
                              {189000000, 2, "9.2", "RIVER-2"},
                              {491000000, 3, "3.1", "KBOX-HD"},
                              {521000000, 1, "5.1", "LUMA"}});
}

// The box's built-in world with 9.1's day showing "Harbour Lights" in
// the three hours from `hour` on, the third a repeat of the first; with
// `late` minutes the first starts that much later and ends on time.
const char *const kHarbourDescs[] = {"The lighthouse goes dark.",
                                     "A storm comes in.",
                                     "The lighthouse goes dark."};
json harbour_world(int64_t hour, int late = 0) {
  lttest::Finished world = lttest::run_program({LT_BOX_BIN, "--rf-json"});
  json rf = json::parse(world.out);
  auto hhmm = [](int64_t t) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:00", static_cast<int>(t / 3600 % 24));
    return std::string(buf);
  };
  json day = json::array();
  for (int h = 0; h < 24; h++)
    day.push_back({{"start", hhmm(int64_t(h) * 3600)},
                   {"minutes", 60},
                   {"title", "Filler " + std::to_string(h)},
                   {"description", "Hour " + std::to_string(h)}});
  for (int i = 0; i < 3; i++) {
    json &slot = day[static_cast<size_t>((hour / 3600 + i) % 24)];
    slot["title"] = "Harbour Lights";
    slot["description"] = kHarbourDescs[i];
  }
  if (late) {
    json &first = day[static_cast<size_t>(hour / 3600 % 24)];
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d",
                  static_cast<int>(hour / 3600 % 24), late);
    first["start"] = buf;
    first["minutes"] = 60 - late;
  }
  rf["channels"][0]["programs"][0]["schedule"] = day;
  return rf;
}

class Record : public ::testing::Test {
 protected:
  // Each test's box has an address of its own, so that tests run in
  // parallel without sharing tuners.
  void start_box(int n, int tuners = 2) {
    LT_REQUIRE_STARTABLE_PROGRAMS();
    if (!lttest::have_command("curl")) GTEST_SKIP() << "curl is not installed";
    tuners_ = tuners;
    box_ip_ = "127.79.24." + std::to_string(n);
    dir_ = lttest::scratch_dir("record_" + std::to_string(n));
    fs::create_directories(dir_ / "recordings");
    rec_dir_ = (dir_ / "recordings").string();
    lineup_path_ = (dir_ / "lineup.json").string();
    lttest::write_lineup(lineup_path_, lineup_of(box_ip_));
    restart_box();
  }

  void restart_box() {
    std::vector<std::string> args;
    if (!rf_.empty()) args = {"--rf", rf_};
    ASSERT_TRUE(box_.start(box_ip_, tuners_, args, (dir_ / "box.log").string()))
        << box_.log();
    ASSERT_EQ(target(0), "none") << box_.log();
  }

  void kill_box() { box_.kill(); }

  void TearDown() override {
    clients_.kill_all();
    gateway_.stop(SIGTERM);
    box_.stop();
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  std::vector<std::string> gateway_args() {
    return lttest::gateway_command(
        "127.0.0.1:" + std::to_string(port_),
        {"--box", box_ip_, "--lineup", lineup_path_, "--recordings", rec_dir_,
         "--data", (dir_ / "data").string()});
  }

  // The gateway, started with `wrap` in front of it (a shell line whose
  // "$@" is the gateway's command) when given.
  void start_gateway(const std::string &wrap = "") {
    if (port_ == 0) port_ = lttest::free_tcp_port();
    std::vector<std::string> args = gateway_args();
    if (!wrap.empty()) {
      std::vector<std::string> w = {"sh", "-c", wrap, "sh"};
      w.insert(w.end(), args.begin(), args.end());
      args = w;
    }
    ASSERT_TRUE(gateway_.start(port_, args, log(), "/api/recordings"))
        << gateway_.said();
    // The box is in the tuner count once discovery has found it.
    auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end &&
           json::parse(get("/api/recordings").second)["tuners"] != tuners_)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  void stop_gateway(int sig) {
    int code = gateway_.stop(sig);
    if (sig == SIGTERM) {
      EXPECT_EQ(code, 0) << gateway_.said();
    }
  }

  std::string url(const std::string &path) const { return gateway_.url(path); }
  std::string log() const { return (dir_ / "serve.log").string(); }

  std::pair<int, std::string> curl(const std::string &args,
                                   const std::string &path) {
    lttest::Reply r = gateway_.curl(args + " '" + url(path) + "'");
    return {r.code, r.body};
  }
  std::pair<int, std::string> get(const std::string &path) {
    return curl("", path);
  }
  std::pair<int, json> post(const json &body) {
    lttest::Reply r = gateway_.post("/api/recordings", body.dump());
    json j = json::parse(r.body, nullptr, false);
    return {r.code, j.is_discarded() ? json(r.body) : j};
  }
  int del(const std::string &id) {
    return gateway_.del("/api/recordings/" + id).code;
  }

  // A recording of `channel` from `in` seconds from now, lasting `length`,
  // with the padding given; its JSON as the API answered.
  json schedule(const std::string &channel, int in, int length, int pre = 1,
                int post_pad = 1, const std::string &title = "") {
    int64_t start = now_ms() / 1000 + in;
    json req = {{"channel", channel},
                {"start", iso(start)},
                {"end", iso(start + length)},
                {"pre_padding", pre},
                {"post_padding", post_pad}};
    if (!title.empty()) req["title"] = title;
    auto [status, j] = post(req);
    EXPECT_EQ(status, 201) << j.dump();
    return j;
  }

  json recording(int64_t id) {
    auto r = get("/api/recordings/" + std::to_string(id));
    json j = json::parse(r.second, nullptr, false);
    return j.is_discarded() ? json() : j;
  }

  // Waits until the recording's state is one of `states`; its JSON.
  json wait_state(int64_t id, std::set<std::string> states, int seconds) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    json j;
    while (Clock::now() < end) {
      j = recording(id);
      if (j.is_object() && states.count(j.value("state", ""))) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "recording " << id << " still " << j.dump() << "\n"
                  << lttest::file_text(log());
    return j;
  }

  std::string file_of(const json &r) {
    return lttest::file_text(rec_dir_ + "/" + r.value("file", ""));
  }

  // A player that reads a stream into a file until it is killed.
  std::string play(const std::string &key) {
    std::string out =
        (dir_ / ("play" + std::to_string(clients_.size()))).string();
    clients_.start(lttest::player_command(url("/stream/" + key), out),
                   out + ".log");
    return out;
  }

  std::string target(uint32_t tuner) { return box_.target(tuner); }

  // Box `n` on harbour_world(hour) and a gateway whose guide shows the
  // three showings; false when the guide never came.
  bool start_harbour(int n, int64_t hour, int tuners = 2) {
    start_box(n, tuners);
    if (IsSkipped()) return false;
    kill_box();
    rf_ = (dir_ / "rf.json").string();
    std::ofstream(rf_) << harbour_world(hour).dump();
    restart_box();
    start_gateway();
    play("9.1");
    int64_t now = now_ms() / 1000;
    auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      json g =
          json::parse(get("/api/guide?channel=9.1&from=" + std::to_string(now) +
                          "&to=" + std::to_string(now + 86400))
                          .second,
                      nullptr, false);
      int seen = 0;
      if (g.is_object() && !g["channels"].empty())
        for (const json &e : g["channels"][0]["events"])
          seen += e["title"] == "Harbour Lights";
      if (seen == 3) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << "no guide for 9.1\n" << lttest::file_text(log());
    return false;
  }

  int tuners_ = 2;
  std::string rf_;  // what the box receives; empty: its built-in world
  int port_ = 0;
  std::string box_ip_, lineup_path_, rec_dir_;
  fs::path dir_;
  lttest::BoxProcess box_;
  lttest::Gateway gateway_;
  lttest::ProcessList clients_;
};

TEST(RecordName, SafeForAnyTitle) {
  const int64_t t = 1798675200;  // 2026-12-31 00:00 UTC
  struct Case {
    std::string channel, title, expect;
  } cases[] = {
      {"9.1 RIVERTV", "Evening News",
       "9.1 RIVERTV - Evening News - 2026-12-31 0000Z.ts"},
      {"9.1", "../../etc/passwd", ""},
      {"9.1", "a/b\\c", ""},
      {"9.1", "..", ""},
      {".hidden", ".", ""},
      {"9.1", std::string("tab\there\nnew\x01\x7f line"), ""},
      {"9.1", "caf\xc3\xa9 \xe2\x98\x95", ""},
      {"9.1", "broken \xc3 utf8 \xff\xfe", ""},
      {"9.1", "C1 \xc2\x85 control", ""},
      {"9.1", std::string(300, 'x'), ""},
      {"9.1", std::string(150, 'x') + "\xe2\x98\x95\xe2\x98\x95", ""},
      {"", "", ""},
  };
  for (const Case &c : cases) {
    std::string name = lumaserve::recording_file_name(c.channel, c.title, t);
    SCOPED_TRACE(c.title + " -> " + name);
    if (!c.expect.empty()) {
      EXPECT_EQ(name, c.expect);
    }
    EXPECT_LE(name.size(), lumaserve::kMaxRecordingName);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\\'), std::string::npos);
    EXPECT_EQ(name.find(".."), std::string::npos);
    EXPECT_NE(name.front(), '.');
    EXPECT_NE(name.front(), ' ');
    EXPECT_EQ(name.substr(name.size() - 3), ".ts");
    for (size_t i = 0; i < name.size(); i++) {
      unsigned char u = static_cast<unsigned char>(name[i]);
      EXPECT_FALSE(u < 0x20 || u == 0x7F) << "control at " << i;
      if (u == 0xC2 && i + 1 < name.size()) {
        EXPECT_GE(static_cast<unsigned char>(name[i + 1]), 0xA0);
      }
    }
    // Valid UTF-8 throughout: every lead byte has its continuation.
    for (size_t i = 0; i < name.size();) {
      unsigned char u = static_cast<unsigned char>(name[i]);
      size_t n = u < 0x80    ? 1
                 : u >= 0xF0 ? 4
                 : u >= 0xE0 ? 3
                 : u >= 0xC2 ? 2
                             : 0;
      ASSERT_NE(n, 0u) << "bad lead byte at " << i;
      ASSERT_LE(i + n, name.size());
      for (size_t k = 1; k < n; k++)
        ASSERT_EQ(static_cast<unsigned char>(name[i + k]) & 0xC0, 0x80);
      i += n;
    }
  }
}

TEST(RecordName, Iso8601) {
  struct Case {
    const char *text;
    bool ok;
    int64_t unix_seconds;
  } cases[] = {
      {"2026-12-31T16:00:00Z", true, 1798732800},
      {"2026-12-31T17:00:00+01:00", true, 1798732800},
      {"2026-12-31T11:30:00-0430", true, 1798732800},
      {"2026-12-31T16:00Z", true, 1798732800},
      {"2026-12-31T16:00:00.250Z", true, 1798732800},
      {"2026-12-31T16:00:00", false, 0},  // no offset
      {"2026-02-29T00:00:00Z", false, 0},
      {"2026-13-01T00:00:00Z", false, 0},
      {"2026-12-31T24:00:00Z", false, 0},
      {"tomorrow", false, 0},
      {"", false, 0},
  };
  for (const Case &c : cases) {
    int64_t t = 0;
    EXPECT_EQ(lumaserve::parse_iso8601(c.text, &t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.unix_seconds) << c.text;
    }
  }
  EXPECT_EQ(lumaserve::iso8601_utc(1798675200), "2026-12-31T00:00:00Z");
}

TEST(RecordRange, SingleRanges) {
  struct Case {
    const char *header;
    int result;
    uint64_t first, last;
  } cases[] = {
      {"", 0, 0, 0},
      {"bytes=0-", 1, 0, 999},
      {"bytes=0-99", 1, 0, 99},
      {"bytes=900-5000", 1, 900, 999},
      {"bytes=-100", 1, 900, 999},
      {"bytes=-5000", 1, 0, 999},
      {"bytes=999-999", 1, 999, 999},
      {"bytes=1000-", -1, 0, 0},
      {"bytes=-0", -1, 0, 0},
      {"bytes=5-2", 0, 0, 0},
      {"bytes=0-1,5-6", 0, 0, 0},  // several: the whole body
      {"items=0-1", 0, 0, 0},
  };
  for (const Case &c : cases) {
    uint64_t first = 0, last = 0;
    EXPECT_EQ(lumaserve::parse_range(c.header, 1000, &first, &last), c.result)
        << c.header;
    if (c.result == 1) {
      EXPECT_EQ(first, c.first) << c.header;
      EXPECT_EQ(last, c.last) << c.header;
    }
  }
  uint64_t a = 0, b = 0;
  EXPECT_EQ(lumaserve::parse_range("bytes=0-", 0, &a, &b), -1);
}

TEST(RecordPlan, TunersNeededAtOnce) {
  using lumaserve::TunerDemand;
  // Two multiplexes at 189 and 491 MHz; 9.1 and 9.2 share the first.
  std::vector<TunerDemand> booked = {{1, 189, 100, 200}, {2, 491, 150, 250}};
  struct Case {
    TunerDemand candidate;
    size_t tuners;
    std::vector<int64_t> clash;
  } cases[] = {
      {{9, 189, 120, 180}, 1, {2}},     // 491 starts inside: two at 150
      {{9, 189, 100, 140}, 1, {}},      // 189 alone shares its tuner
      {{9, 521, 200, 300}, 1, {2}},     // 491 still under way at 200
      {{9, 521, 250, 300}, 1, {}},      // after both
      {{9, 521, 160, 170}, 2, {1, 2}},  // a third multiplex
      {{9, 521, 160, 170}, 3, {}},
      {{9, 491, 50, 120}, 1, {1}},  // 189 starts at 100
      {{9, 189, 210, 260}, 1, {2}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(lumaserve::clashes(booked, c.candidate, c.tuners), c.clash)
        << c.candidate.frequency << " " << c.candidate.from << "-"
        << c.candidate.to << " on " << c.tuners;
}

// Starts and stops on time, by its own clock references, with one program
// and no continuity gap; then served whole and by range.
TEST_F(Record, OnTimeOneProgramWholeAndByRange) {
  start_box(1);
  start_gateway();
  json r = schedule("9.1", 7, 4, 2, 2, "On Time");
  ASSERT_EQ(r.value("state", ""), "scheduled");
  int64_t id = r["id"];
  int64_t padded_start = 0, padded_end = 0;
  padded_start = unix_of(r["padded_start"]);
  padded_end = unix_of(r["padded_end"]);
  json done = wait_state(id, {"done", "partial", "failed"}, 40);
  ASSERT_EQ(done.value("state", ""), "done") << done.dump();
  EXPECT_EQ(done["parts"], 1);
  EXPECT_TRUE(done["gaps"].empty());
  EXPECT_NEAR(done["started_at_ms"].get<int64_t>(), padded_start * 1000, 1000);
  EXPECT_NEAR(done["ended_at_ms"].get<int64_t>(), padded_end * 1000, 1000);

  std::string data = file_of(done);
  TsFacts f = ts_facts(data);
  EXPECT_TRUE(f.aligned);
  EXPECT_EQ(f.programs, std::set<uint16_t>{1});
  EXPECT_EQ(f.continuity_errors, 0u);
  EXPECT_NEAR(f.pcr_span(), double(padded_end - padded_start), 1.0);
  EXPECT_EQ(done["bytes"].get<uint64_t>(), data.size());

  // Served whole, by range, and past its end.
  std::string head = (dir_ / "head").string();
  auto whole = curl("-D " + head, "/recordings/" + std::to_string(id) + ".ts");
  EXPECT_EQ(whole.first, 200);
  EXPECT_EQ(whole.second, data);
  std::string h = lttest::file_text(head);
  EXPECT_NE(h.find("Accept-Ranges: bytes"), std::string::npos) << h;
  EXPECT_NE(h.find("Content-Length: " + std::to_string(data.size())),
            std::string::npos)
      << h;
  auto part = curl("-D " + head + " -H 'Range: bytes=1880-3759'",
                   "/recordings/" + std::to_string(id) + ".ts");
  EXPECT_EQ(part.first, 206);
  EXPECT_EQ(part.second, data.substr(1880, 1880));
  h = lttest::file_text(head);
  EXPECT_NE(
      h.find("Content-Range: bytes 1880-3759/" + std::to_string(data.size())),
      std::string::npos)
      << h;
  auto tail = curl("-H 'Range: bytes=-188'",
                   "/recordings/" + std::to_string(id) + ".ts");
  EXPECT_EQ(tail.first, 206);
  EXPECT_EQ(tail.second, data.substr(data.size() - 188));
  auto past = curl(
      "-D " + head + " -H 'Range: bytes=" + std::to_string(data.size()) + "-'",
      "/recordings/" + std::to_string(id) + ".ts");
  EXPECT_EQ(past.first, 416);
  EXPECT_NE(lttest::file_text(head).find("Content-Range: bytes */" +
                                         std::to_string(data.size())),
            std::string::npos);

  if (lttest::have_command("ffprobe")) {
    std::string probe = lttest::sh_output(
        "ffprobe -v error -show_entries format=duration:program_tags="
        "service_name -of default=nw=1 '" +
        url("/recordings/" + std::to_string(id) + ".ts") + "'");
    EXPECT_NE(probe.find("duration="), std::string::npos) << probe;
  }
  auto m3u = get("/recordings.m3u");
  EXPECT_EQ(m3u.first, 200);
  EXPECT_NE(m3u.second.find(url("/recordings/" + std::to_string(id) + ".ts")),
            std::string::npos)
      << m3u.second;
}

// On a one-tuner box: a viewer of another multiplex cannot take the
// recording's tuner and is told what holds it; a viewer of another program
// of the recording's multiplex shares it; the recording is whole.
TEST_F(Record, HoldsItsTunerAgainstViewersAndSharesItsMultiplex) {
  start_box(2, 1);
  start_gateway();
  json r = schedule("9.1", 5, 10, 0, 0);
  int64_t id = r["id"];
  wait_state(id, {"recording"}, 20);
  auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end && recording(id)["bytes"] == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto refused = curl("--max-time 8", "/stream/3.1");
  EXPECT_EQ(refused.first, 503);
  EXPECT_NE(refused.second.find("records 9.1"), std::string::npos)
      << refused.second;
  std::string shared = play("9.2");
  end = Clock::now() + std::chrono::seconds(10);
  std::error_code ec;
  while (Clock::now() < end && fs::file_size(shared, ec) < 188 * 1000)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  json boxes = json::parse(get("/api/boxes").second);
  EXPECT_EQ(boxes[0]["tuners"].size(), 1u);
  json done = wait_state(id, {"done", "partial", "failed"}, 30);
  EXPECT_EQ(done.value("state", ""), "done") << done.dump();
  TsFacts viewer = ts_facts(lttest::file_text(shared).substr(
      0, lttest::file_text(shared).size() / 188 * 188));
  EXPECT_EQ(viewer.programs, std::set<uint16_t>{2});
  EXPECT_GT(viewer.packets, 1000u);
  TsFacts f = ts_facts(file_of(done));
  EXPECT_EQ(f.programs, std::set<uint16_t>{1});
  EXPECT_EQ(f.continuity_errors, 0u);
}

// With every tuner held by viewers at a recording's start, the recording
// takes the viewer stream's tuner and says so.
TEST_F(Record, TakesAViewersTunerAtItsStart) {
  start_box(3, 1);
  start_gateway();
  std::string viewer = play("3.1");
  auto end = Clock::now() + std::chrono::seconds(10);
  std::error_code ec;
  while (Clock::now() < end && fs::file_size(viewer, ec) < 188 * 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GT(fs::file_size(viewer, ec), 188u * 100) << lttest::file_text(log());
  json r = schedule("9.1", 6, 4, 0, 0);
  json done = wait_state(r["id"], {"done", "partial", "failed"}, 40);
  EXPECT_EQ(done.value("state", ""), "done") << done.dump();
  // The viewer's stream ended: its player is gone.
  EXPECT_EQ(lttest::wait_program(clients_[0], 5), 0);
  std::string text = lttest::file_text(log());
  EXPECT_NE(text.find("takes tuner"), std::string::npos) << text;
  TsFacts f = ts_facts(file_of(done));
  EXPECT_EQ(f.programs, std::set<uint16_t>{1});
}

// A schedule that would need more tuners than there are is refused at
// once with the recordings it clashes with; one on the same multiplex is
// not, and the list shows no clash for it.
TEST_F(Record, ClashRefusedWith409) {
  start_box(4, 1);
  start_gateway();
  json a = schedule("9.1", 600, 1800);
  auto [status, body] = post({{"channel", "3.1"},
                              {"start", iso(now_ms() / 1000 + 900)},
                              {"end", iso(now_ms() / 1000 + 1200)}});
  EXPECT_EQ(status, 409) << body.dump();
  ASSERT_TRUE(body.contains("clashes")) << body.dump();
  ASSERT_EQ(body["clashes"].size(), 1u);
  EXPECT_EQ(body["clashes"][0]["id"], a["id"]);
  // The padding counts: 3.1 ending a minute before 9.1's start clashes
  // with its 60 s of pre-padding and the other's 120 s after.
  auto padded = post({{"channel", "3.1"},
                      {"start", iso(now_ms() / 1000 + 300)},
                      {"end", iso(now_ms() / 1000 + 540)}});
  EXPECT_EQ(padded.first, 409) << padded.second.dump();
  json b = schedule("9.2", 900, 300);
  EXPECT_TRUE(b["clashes"].empty()) << b.dump();
  json list = json::parse(get("/api/recordings").second);
  EXPECT_EQ(list["recordings"].size(), 2u);
  EXPECT_EQ(list["tuners"], 1);
  EXPECT_EQ(del(std::to_string(a["id"].get<int64_t>())), 200);
  EXPECT_EQ(del(std::to_string(a["id"].get<int64_t>())), 404);
  auto after = post({{"channel", "3.1"},
                     {"start", iso(now_ms() / 1000 + 300)},
                     {"end", iso(now_ms() / 1000 + 540)}});
  EXPECT_EQ(after.first, 201) << after.second.dump();
}

// `lumatuner record` against the running gateway, as a user types it:
// add prints the recording and its state, a clash is refused with exit 1
// naming the recording in the way, list shows both, cancel removes one; a
// gateway that is not there is exit 3.
TEST_F(Record, CommandLineAddListCancel) {
  start_box(11, 1);
  start_gateway();
  const std::string gw = "http://127.0.0.1:" + std::to_string(port_);
  int64_t t = now_ms() / 1000;
  // The exit code, and what it printed on both streams.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {LT_SERVE_BIN, "record"});
    args.insert(args.begin() + 3, {"--gateway", gw});
    lttest::Finished f = lttest::run_program(args);
    return std::make_pair(f.code, f.out + f.err);
  };
  auto added = run({"add", "--channel", "9.1", "--start", iso(t + 600), "--end",
                    iso(t + 1200), "--title", "Late News"});
  EXPECT_EQ(added.first, 0) << added.second;
  EXPECT_NE(added.second.find("recording 1 scheduled: 9.1 \"Late News\""),
            std::string::npos)
      << added.second;
  auto clash = run({"add", "--channel", "3.1", "--start", iso(t + 700), "--end",
                    iso(t + 800)});
  EXPECT_EQ(clash.first, 1) << clash.second;
  EXPECT_NE(clash.second.find("refused (409)"), std::string::npos)
      << clash.second;
  EXPECT_NE(clash.second.find("recording 1 scheduled"), std::string::npos)
      << clash.second;
  auto half = run({"add", "--channel", "9.1", "--start", iso(t + 600)});
  EXPECT_EQ(half.first, 2) << half.second;
  auto second = run({"add", "--channel", "9.2", "--start", iso(t + 600),
                     "--end", iso(t + 900), "--pre-padding", "0"});
  EXPECT_NE(second.second.find("recording 2 scheduled"), std::string::npos)
      << second.second;
  auto list = run({"list"});
  EXPECT_EQ(list.first, 0);
  EXPECT_NE(list.second.find("recording 1 scheduled"), std::string::npos)
      << list.second;
  EXPECT_NE(list.second.find("recording 2 scheduled"), std::string::npos)
      << list.second;
  json listed = json::parse(run({"list", "--json"}).second, nullptr, false);
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(listed["recordings"].size(), 2u);
  EXPECT_EQ(listed["recordings"][1]["pre_padding"], 0);
  EXPECT_EQ(run({"cancel", "1"}).first, 0);
  EXPECT_EQ(run({"cancel", "1"}).first, 1);
  EXPECT_EQ(json::parse(get("/api/recordings").second)["recordings"].size(),
            1u);
  lttest::Finished gone = lttest::run_program(
      {LT_SERVE_BIN, "record", "list", "--gateway",
       "http://127.0.0.1:" + std::to_string(lttest::free_tcp_port())});
  EXPECT_EQ(gone.code, 3);
  EXPECT_NE(gone.err.find("no gateway answers"), std::string::npos) << gone.err;
}

// The page in headless Chromium: record buttons on the line-up and on a
// guide event's card, the list with states, a clash refused and marked,
// and a stop; the screenshots are kept as artifacts.
TEST_F(Record, PageRecordsChannelsAndEventsAndShowsClashes) {
  if (!lttest::have_command("python3"))
    GTEST_SKIP() << "python3 is not installed";
  start_box(12, 1);
  start_gateway();
  std::string shot = std::string(LT_ARTIFACT_DIR) + "/record_page.png";
  lttest::BrowserRun b = lttest::run_browser_script(
      std::string(LT_SOURCE_DIR) + "/tests/record_browser.py", url(""), shot,
      (dir_ / "browser.log").string());
  if (b.code == 77) GTEST_SKIP() << b.said;
  EXPECT_EQ(b.code, 0) << b.said << lttest::file_text(log());
  EXPECT_TRUE(fs::exists(shot)) << "screenshot kept as an artifact";
}

// A series recorded from a guide event's card in headless Chromium: the
// rule, its picks and the pick that the one tuner cannot take; the
// screenshot is kept as an artifact.
TEST_F(Record, PageRecordsASeriesAndShowsItsClash) {
  LT_REQUIRE_STARTABLE_PROGRAMS();
  if (!lttest::have_command("python3"))
    GTEST_SKIP() << "python3 is not installed";
  int64_t now = now_ms() / 1000;
  int64_t hour = (now / 3600 + 2) * 3600;
  if (!start_harbour(19, hour, 1)) return;
  auto [status, other] = post({{"channel", "3.1"},
                               {"start", iso(hour + 600)},
                               {"end", iso(hour + 1200)},
                               {"pre_padding", 0},
                               {"post_padding", 0}});
  ASSERT_EQ(status, 201) << other.dump();
  ASSERT_EQ(other["id"], 1);
  std::string shot = std::string(LT_ARTIFACT_DIR) + "/record_series.png";
  lttest::BrowserRun b = lttest::run_browser_script(
      std::string(LT_SOURCE_DIR) + "/tests/record_series_browser.py", url(""),
      shot, (dir_ / "browser.log").string());
  if (b.code == 77) GTEST_SKIP() << b.said;
  EXPECT_EQ(b.code, 0) << b.said << lttest::file_text(log());
  EXPECT_TRUE(fs::exists(shot)) << "screenshot kept as an artifact";
}

// Series rules over the guide the gateway read while a viewer watched
// the multiplex. 9.1's day holds a title three times, the third a repeat
// of the first (the same description): every showing when repeats are
// asked for, the two new ones otherwise; ending a rule drops what it
// picked and had not begun.
TEST_F(Record, SeriesRulesPickShowingsAndSkipRepeats) {
  LT_REQUIRE_STARTABLE_PROGRAMS();
  int64_t now = now_ms() / 1000;
  int64_t hour = (now / 3600 + 2) * 3600;  // two to three hours on
  if (!start_harbour(13, hour)) return;
  const char *const *descs = kHarbourDescs;

  // The guide holds a week of the box's day: three showings a day, each
  // one of them picked.
  json week =
      json::parse(get("/api/guide?channel=9.1&from=" + std::to_string(now) +
                      "&to=" + std::to_string(now + 8 * 86400))
                      .second);
  size_t showings = 0;
  for (const json &e : week["channels"][0]["events"])
    showings += e["title"] == "Harbour Lights";
  EXPECT_EQ(showings, 21u) << "seven days of three";
  auto [status, all] = post(
      {{"series", "harbour lights"}, {"channel", "9.1"}, {"new_only", false}});
  ASSERT_EQ(status, 201) << all.dump();
  EXPECT_EQ(all.value("state", ""), "rule");
  ASSERT_EQ(all["recordings"].size(), showings) << all.dump();
  std::set<uint32_t> ids;
  for (const json &r : all["recordings"]) {
    EXPECT_EQ(r["kind"], "series");
    EXPECT_EQ(r["title"], "Harbour Lights");
    EXPECT_EQ(r["channel"], "9.1");
    ids.insert(r["event"]["id"].get<uint32_t>());
  }
  EXPECT_EQ(ids.size(), showings) << "one per event";

  auto [status2, fresh] = post({{"series", "Harbour Lights"}});
  ASSERT_EQ(status2, 201) << fresh.dump();
  ASSERT_EQ(fresh["recordings"].size(), 2u) << fresh.dump();
  EXPECT_EQ(fresh["recordings"][0]["description"], descs[0]);
  EXPECT_EQ(fresh["recordings"][1]["description"], descs[1]);
  EXPECT_EQ(fresh["recordings"][1]["start"], iso(hour + 3600));

  json list = json::parse(get("/api/recordings").second);
  EXPECT_EQ(list["series"].size(), 2u);
  EXPECT_EQ(del("series-" + std::to_string(all["id"].get<int64_t>())), 200);
  list = json::parse(get("/api/recordings").second);
  EXPECT_EQ(list["series"].size(), 1u);
  EXPECT_EQ(list["recordings"].size(), 2u) << list.dump();
}

// On a one-tuner box a series pick that overlaps a recording of another
// multiplex is kept but shown as a clash, in the rule's answer and in the
// list; the pick that overlaps nothing is not.
TEST_F(Record, SeriesPicksShowTheirClashes) {
  LT_REQUIRE_STARTABLE_PROGRAMS();
  int64_t now = now_ms() / 1000;
  int64_t hour = (now / 3600 + 2) * 3600;
  if (!start_harbour(17, hour, 1)) return;
  auto [status1, other] = post({{"channel", "3.1"},
                                {"start", iso(hour + 600)},
                                {"end", iso(hour + 1200)},
                                {"pre_padding", 0},
                                {"post_padding", 0}});
  ASSERT_EQ(status1, 201) << other.dump();
  int64_t other_id = other["id"];

  auto [status, rule] =
      post({{"series", "Harbour Lights"}, {"channel", "9.1"}});
  ASSERT_EQ(status, 201) << rule.dump();
  ASSERT_EQ(rule["recordings"].size(), 2u) << rule.dump();
  const json &first = rule["recordings"][0];
  const json &second = rule["recordings"][1];
  EXPECT_EQ(first["start"], iso(hour));
  EXPECT_EQ(first["clashes"], json::array({other_id})) << rule.dump();
  EXPECT_EQ(second["clashes"], json::array()) << rule.dump();
  EXPECT_EQ(rule["clashes"], json::array({first["id"]})) << rule.dump();

  json list = json::parse(get("/api/recordings").second);
  bool listed = false;
  for (const json &r : list["recordings"])
    if (r["id"] == first["id"]) {
      listed = true;
      EXPECT_EQ(r["state"], "scheduled");
      EXPECT_EQ(r["clashes"], json::array({other_id})) << r.dump();
    }
  EXPECT_TRUE(listed) << list.dump();
  EXPECT_NE(lttest::file_text(log()).find("needs more tuners"),
            std::string::npos);

  // With the other recording gone the pick no longer clashes.
  EXPECT_EQ(del(std::to_string(other_id)), 200);
  EXPECT_EQ(recording(first["id"])["clashes"], json::array());
}

// A recording of a guide event follows the event when the guide moves it:
// the box comes back announcing the same event half an hour later.
TEST_F(Record, EventRecordingFollowsItsEventWhenTheGuideMovesIt) {
  LT_REQUIRE_STARTABLE_PROGRAMS();
  int64_t now = now_ms() / 1000;
  int64_t hour = (now / 3600 + 2) * 3600;
  if (!start_harbour(18, hour)) return;
  json g =
      json::parse(get("/api/guide?channel=9.1&from=" + std::to_string(hour) +
                      "&to=" + std::to_string(hour + 1))
                      .second);
  uint32_t event = 0;
  for (const json &e : g["channels"][0]["events"])
    if (e["start"] == hour) event = e["event_id"];
  ASSERT_NE(event, 0u) << g.dump();
  auto [status, r] = post({{"channel", "9.1"}, {"event", event}});
  ASSERT_EQ(status, 201) << r.dump();
  ASSERT_EQ(r["start"], iso(hour));
  int64_t id = r["id"];

  kill_box();
  std::ofstream(rf_) << harbour_world(hour, 30).dump();
  restart_box();
  // The gateway finds the box again in its own time; until then a viewer
  // is turned away, so one is started until one gets the stream.
  auto found = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < found) {
    std::string out = play("9.1");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::error_code ec;
    if (fs::file_size(out, ec) > 0) break;
  }
  json moved;
  auto end = Clock::now() + std::chrono::seconds(90);
  while (Clock::now() < end) {
    moved = recording(id);
    if (moved.is_object() && moved["start"] == iso(hour + 1800)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(moved["start"], iso(hour + 1800)) << moved.dump() << "\n"
                                              << lttest::file_text(log());
  EXPECT_EQ(moved["end"], iso(hour + 3600));
  EXPECT_EQ(moved["padded_start"], iso(hour + 1800 - 60));
  EXPECT_EQ(moved["state"], "scheduled");
  EXPECT_EQ(moved["event"]["id"], event);
}

// A one-tuner box whose idle tuner sweeps the guide: a recording due
// takes the sweeping tuner at once and is whole, with no gap at its start.
TEST_F(Record, TakesASweepingTuner) {
  start_box(14, 1);
  start_gateway();
  auto end = Clock::now() + std::chrono::seconds(30);
  bool sweeping = false;
  while (Clock::now() < end && !sweeping) {
    json st = json::parse(get("/api/guide/status").second, nullptr, false);
    sweeping = st.is_object() && st["sweep"].is_object() &&
               !st["sweep"]["frequency"].is_null();
    if (!sweeping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!sweeping) GTEST_SKIP() << "the gateway did not sweep within 30 s";
  json r = schedule("5.1", 5, 4, 0, 0);
  json done = wait_state(r["id"], {"done", "partial", "failed"}, 30);
  EXPECT_EQ(done.value("state", ""), "done") << done.dump();
  EXPECT_TRUE(done["gaps"].empty()) << done.dump();
  TsFacts f = ts_facts(file_of(done));
  EXPECT_EQ(f.programs, std::set<uint16_t>{1});
  EXPECT_EQ(f.continuity_errors, 0u);
  EXPECT_GT(f.pcr_span(), 3.0);
}

// Bad requests are refused with a reason, before anything is kept.
TEST_F(Record, BadRequests) {
  start_box(5);
  start_gateway();
  int64_t t = now_ms() / 1000;
  struct Case {
    json body;
    int status;
  } cases[] = {
      {json::array(), 400},
      {{{"start", iso(t + 60)}, {"end", iso(t + 120)}}, 400},
      {{{"channel", "77.7"}, {"start", iso(t + 60)}, {"end", iso(t + 120)}},
       404},
      {{{"channel", "9.1"}, {"start", "soon"}, {"end", iso(t + 120)}}, 400},
      {{{"channel", "9.1"}, {"start", iso(t + 120)}, {"end", iso(t + 60)}},
       400},
      {{{"channel", "9.1"}, {"start", iso(t - 900)}, {"end", iso(t - 600)}},
       400},
      {{{"channel", "9.1"},
        {"start", iso(t + 60)},
        {"end", iso(t + 120)},
        {"pre_padding", -1}},
       400},
      {{{"channel", "9.1"},
        {"start", iso(t + 60)},
        {"end", iso(t + 120)},
        {"post_padding", "2m"}},
       400},
      {{{"channel", "9.1"}, {"start", iso(t + 60)}, {"end", iso(t + 90000)}},
       400},
  };
  for (const Case &c : cases)
    EXPECT_EQ(post(c.body).first, c.status) << c.body.dump();
  EXPECT_TRUE(json::parse(get("/api/recordings").second)["recordings"].empty());
  // State changes need the action header.
  EXPECT_EQ(curl("-X DELETE", "/api/recordings/1").first, 403);
  EXPECT_EQ(del("1"), 404);
}

// A gateway stopped before a recording's start records it once started
// again; one killed during a recording resumes it into a new part of the
// same file, and the recording says a gap happened.
TEST_F(Record, RestartBeforeAndDuring) {
  start_box(6);
  start_gateway();
  json before = schedule("9.1", 30, 3, 0, 0);
  json during = schedule("3.1", 8, 14, 0, 0);
  stop_gateway(SIGTERM);
  start_gateway();
  json r = wait_state(during["id"], {"recording"}, 30);
  auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end && recording(during["id"])["bytes"] < 188 * 2000)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop_gateway(SIGKILL);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  start_gateway();
  json b = wait_state(before["id"], {"done", "partial", "failed"}, 40);
  EXPECT_EQ(b.value("state", ""), "done") << b.dump();
  json d = wait_state(during["id"], {"done", "partial", "failed"}, 40);
  EXPECT_EQ(d.value("state", ""), "partial") << d.dump();
  EXPECT_EQ(d.value("reason", ""), "gateway restarted");
  EXPECT_EQ(d["parts"], 2);
  ASSERT_EQ(d["gaps"].size(), 1u) << d.dump();
  EXPECT_EQ(d["gaps"][0]["reason"], "gateway restarted");
  EXPECT_GE(d["gaps"][0]["seconds"].get<int>(), 1);
  TsFacts f = ts_facts(file_of(d));
  EXPECT_TRUE(f.aligned);
  EXPECT_EQ(f.programs, std::set<uint16_t>{3});
  std::string text = lttest::file_text(log());
  EXPECT_NE(text.find("resumes after a restart"), std::string::npos) << text;
}

// The box killed mid-recording: the recording says its box went, and
// resumes when the box comes back before the end.
TEST_F(Record, BoxKilledMidRecordingResumes) {
  start_box(7);
  start_gateway();
  json r = schedule("9.1", 5, 30, 0, 0);
  int64_t id = r["id"];
  wait_state(id, {"recording"}, 20);
  auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end && recording(id)["bytes"] < 188 * 2000)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill_box();
  std::this_thread::sleep_for(std::chrono::seconds(9));
  restart_box();
  json done = wait_state(id, {"done", "partial", "failed"}, 60);
  EXPECT_EQ(done.value("state", ""), "partial") << done.dump();
  EXPECT_EQ(done.value("reason", ""), "box gone") << done.dump();
  EXPECT_EQ(done["parts"], 2) << done.dump();
  ASSERT_EQ(done["gaps"].size(), 1u);
  EXPECT_EQ(done["gaps"][0]["reason"], "box gone");
  EXPECT_GE(done["gaps"][0]["seconds"].get<int>(), 5);
  EXPECT_TRUE(ts_facts(file_of(done)).aligned);
}

// A recording stopped by DELETE keeps what it wrote as partial; a
// finished one deleted goes with its file.
TEST_F(Record, CancelRunningThenDelete) {
  start_box(8);
  start_gateway();
  json r = schedule("5.1", 4, 60, 0, 0);
  int64_t id = r["id"];
  wait_state(id, {"recording"}, 20);
  auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end && recording(id)["bytes"] < 188 * 1000)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto stopped = curl("-X DELETE -H 'X-Lumatuner-Action: 1'",
                      "/api/recordings/" + std::to_string(id));
  EXPECT_EQ(stopped.first, 200);
  json j = json::parse(stopped.second);
  EXPECT_EQ(j.value("state", ""), "partial") << j.dump();
  EXPECT_EQ(j.value("reason", ""), "cancelled");
  std::string path = rec_dir_ + "/" + j.value("file", "");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(del(std::to_string(id)), 200);
  EXPECT_FALSE(fs::exists(path));
  // The stream ends as its reader next wakes, which a busy machine delays.
  end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end && (target(0) != "none" || target(1) != "none"))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(target(0), "none");
  EXPECT_EQ(target(1), "none");
}

// A file still being written is served as far as it has come, by range,
// and grows between requests.
TEST_F(Record, GrowingFileByRange) {
  start_box(9);
  start_gateway();
  json r = schedule("9.1", 4, 20, 0, 0);
  std::string path =
      "/recordings/" + std::to_string(r["id"].get<int64_t>()) + ".ts";
  wait_state(r["id"], {"recording"}, 20);
  auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end && recording(r["id"])["bytes"] < 188 * 2000)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string head = (dir_ / "head").string();
  auto length = [&] {
    curl("-I -D " + head, path);
    std::string h = lttest::file_text(head);
    size_t at = h.find("Content-Length: ");
    return at == std::string::npos ? 0ull : std::stoull(h.substr(at + 16));
  };
  unsigned long long first = length();
  EXPECT_GE(first, 188u * 2000);
  auto part = curl("-D " + head + " -H 'Range: bytes=188-375'", path);
  EXPECT_EQ(part.first, 206);
  EXPECT_EQ(part.second.size(), 188u);
  EXPECT_EQ(part.second[0], 0x47);
  EXPECT_NE(lttest::file_text(head).find("Content-Range: bytes 188-375/"),
            std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  unsigned long long second = length();
  EXPECT_GT(second, first);
  auto tail = curl("-H 'Range: bytes=" + std::to_string(first) + "-'", path);
  EXPECT_EQ(tail.first, 206);
  EXPECT_GE(tail.second.size(), second - first);
  if (lttest::have_command("ffprobe")) {
    std::string probe = lttest::sh_output(
        "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" +
        url(path) + "' 2>&1");
    EXPECT_NE(probe.find("video"), std::string::npos) << probe;
  }
}

// A full disk (a small tmpfs in a mount namespace of the test's own)
// stops the recording with that state and keeps what it wrote; a viewer
// streams on, and a later recording on a disk with room again is whole.
TEST_F(Record, FullDiskStopsOnlyThatRecording) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  if (!lttest::have_command("unshare"))
    GTEST_SKIP() << "unshare is not installed";
  start_box(10);
  start_gateway(
      "exec unshare -m --propagation private sh -c 'mount -t tmpfs -o "
      "size=6m lt_record_full " +
      rec_dir_ + " && exec \"$@\"' sh \"$@\"");
  std::string viewer = play("5.1");
  json r = schedule("9.1", 4, 30, 0, 0);
  int64_t id = r["id"];
  json full = wait_state(id, {"done", "partial", "failed"}, 40);
  EXPECT_EQ(full.value("state", ""), "partial") << full.dump();
  EXPECT_EQ(full.value("reason", ""), "disk full");
  EXPECT_GT(full["bytes"].get<uint64_t>(), 188u * 1000);
  std::error_code ec;
  uintmax_t seen = fs::file_size(viewer, ec);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_GT(fs::file_size(viewer, ec), seen) << "the viewer stopped";
  EXPECT_EQ(del(std::to_string(id)), 200);
  json next = schedule("9.2", 4, 2, 0, 0);
  json done = wait_state(next["id"], {"done", "partial", "failed"}, 30);
  EXPECT_EQ(done.value("state", ""), "done") << done.dump();
}

}  // namespace

// An event scheduled by its guide id alone takes the event's times and
// title; an id the guide lacks is refused with 404.
TEST_F(Record, EventScheduledByGuideId) {
  start_box(15);
  if (IsSkipped()) return;
  start_gateway();
  play("9.1");
  int64_t now = now_ms() / 1000;
  json next, g;
  auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end && next.is_null()) {
    g = json::parse(get("/api/guide?channel=9.1&from=" + std::to_string(now) +
                        "&to=" + std::to_string(now + 86400))
                        .second,
                    nullptr, false);
    if (g.is_object() && !g["channels"].empty())
      for (const json &e : g["channels"][0]["events"])
        if (e["start"].get<int64_t>() > now + 60) {
          next = e;
          break;
        }
    if (next.is_null())
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_FALSE(next.is_null()) << "no coming event on 9.1: " << g.dump() << "\n"
                               << lttest::file_text(log());
  uint32_t id = next["event_id"];
  auto [status, r] = post({{"channel", "9.1"}, {"event", id}});
  ASSERT_EQ(status, 201) << r.dump();
  EXPECT_EQ(r["kind"], "event");
  EXPECT_EQ(r["state"], "scheduled");
  EXPECT_EQ(r["title"], next["title"]);
  EXPECT_EQ(r["start"], iso(next["start"].get<int64_t>()));
  EXPECT_EQ(r["end"], iso(next["end"].get<int64_t>()));
  EXPECT_EQ(r["padded_start"], iso(next["start"].get<int64_t>() - 60));
  EXPECT_EQ(r["padded_end"], iso(next["end"].get<int64_t>() + 120));
  EXPECT_EQ(r["event"]["id"], id);

  std::set<uint32_t> ids;
  for (const json &e : g["channels"][0]["events"])
    ids.insert(e["event_id"].get<uint32_t>());
  uint32_t absent = 1;
  while (ids.count(absent)) absent++;
  auto [status404, missing] = post({{"channel", "9.1"}, {"event", absent}});
  EXPECT_EQ(status404, 404) << missing.dump();

  json list = json::parse(get("/api/recordings").second);
  ASSERT_EQ(list["recordings"].size(), 1u) << list.dump();
  EXPECT_EQ(del(std::to_string(r["id"].get<int64_t>())), 200);
}

// A channel that goes quiet while its box stays up (the tuner turned to
// a frequency with nothing on it) is a gap of "no signal", not "box
// gone"; the recording asks again and carries on into a second part.
TEST_F(Record, ChannelGoneQuietIsNoSignal) {
  start_box(16);
  if (IsSkipped()) return;
  start_gateway();
  json r = schedule("9.1", 5, 30, 0, 0);
  int64_t id = r["id"];
  wait_state(id, {"recording"}, 20);
  auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end && recording(id)["bytes"] < 188 * 2000)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int tuner = -1;
  for (int t = 0; t < tuners_ && tuner < 0; t++)
    if (target(static_cast<uint32_t>(t)) != "none") tuner = t;
  ASSERT_GE(tuner, 0) << "no tuner streams the recording";
  ASSERT_EQ(lumatuner_device_set_tuner_channel(
                box_.tuner(static_cast<uint32_t>(tuner)), "auto:701000000"),
            1);
  json done = wait_state(id, {"done", "partial", "failed"}, 60);
  EXPECT_EQ(done.value("state", ""), "partial") << done.dump();
  EXPECT_EQ(done.value("reason", ""), "no signal") << done.dump();
  EXPECT_EQ(done["parts"], 2) << done.dump();
  ASSERT_EQ(done["gaps"].size(), 1u) << done.dump();
  EXPECT_EQ(done["gaps"][0]["reason"], "no signal");
  TsFacts f = ts_facts(file_of(done));
  EXPECT_TRUE(f.aligned);
  EXPECT_EQ(f.programs, std::set<uint16_t>{1});
}
