// The gateway's HTTP front as clients meet it: raw requests over sockets
// (HTTP/1.0 and 1.1, Range, HEAD, pipelining), hostile clients beside a
// playing stream and the API, a second gateway on the port, the playlist,
// what start-up says, and VLC where it is installed. Each test runs its own
// emulated box, on an address of its own, and the gateway as a process.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumatuner.h"
#include "support/gateway.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using lttest::connect_to;
using lttest::has_header;
using lttest::head_of;
using lttest::read_some;
using lttest::round_trip;
using lttest::send_all;
using lttest::status_of;

// The gateway's resident memory stays under this whatever the clients
// send: its own tables, a stream's buffers and the engine's per-connection
// pools (32 KiB each, 256 connections at most) with room to spare. A
// gateway built with AddressSanitizer also holds its shadow memory and the
// blocks it keeps freed for a while: about 98 MB with 200 slow clients,
// where the plain build holds 17 MB.
#if defined(__SANITIZE_ADDRESS__)
#define LT_GATEWAY_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LT_GATEWAY_UNDER_ASAN 1
#endif
#endif
#ifdef LT_GATEWAY_UNDER_ASAN
constexpr long kRssBoundKb = 128 * 1024;
#else
constexpr long kRssBoundKb = 96 * 1024;
#endif
// The hostile clients' own address, so that the per-address limit they run
// into is not the checking clients'.
constexpr const char *kHostile = "127.79.9.1";

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

using P = lttest::LineupProgram;

// Programs out of channel order across frequencies, as a scan lists them.
const std::vector<P> &programs() {
  static const std::vector<P> list = {{189000000, 1, "9.1", "RIVERTV"},
                                      {189000000, 2, "9.2", "RIVER-2"},
                                      {491000000, 3, "3.1", "KBOX-HD"},
                                      {551000000, 1, "11.1", "METRO"}};
  return list;
}

json lineup_of(const std::vector<P> &list) {
  return lttest::lineup_json("0A0B0C0D", "127.79.2.1", list);
}

class ServeHttp : public ::testing::Test {
 protected:
  // Each test's box has an address of its own, so that tests run in
  // parallel without sharing tuners.
  void start_box(int n) {
    if (!lttest::have_command("curl")) GTEST_SKIP() << "curl is not installed";
    box_ip_ = "127.79.2." + std::to_string(n);
    dir_ = lttest::scratch_dir("serve_http_" + std::to_string(n));
    ASSERT_TRUE(box_.start(box_ip_, 2, {}, (dir_ / "box.log").string()))
        << box_.log();
    ASSERT_EQ(target(0), "none") << box_.log();
    lineup_path_ = (dir_ / "lineup.json").string();
    lttest::write_lineup(lineup_path_, lineup_of(programs()));
  }

  void TearDown() override {
    clients_.kill_all();
    if (gateway_.running()) {
      EXPECT_EQ(gateway_.stop(SIGTERM), 0) << gateway_.said();
    }
    box_.stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::vector<std::string> gateway_args(const std::string &listen,
                                        std::vector<std::string> extra) {
    std::vector<std::string> options = {"--box", box_ip_, "--lineup",
                                        lineup_path_, "--data",
                                        (dir_ / "data").string(),
                                        // No guide sweeps: these tests count
                                        // the tuners viewers hold.
                                        "--guide-sweep", "off"};
    options.insert(options.end(), extra.begin(), extra.end());
    return lttest::gateway_command(listen, options);
  }

  void start_gateway(std::vector<std::string> extra = {},
                     const std::string &host = "127.0.0.1") {
    port_ = lttest::free_tcp_port();
    ASSERT_TRUE(gateway_.start(
        port_, gateway_args(host + ":" + std::to_string(port_), extra), log()))
        << gateway_.said();
  }

  std::string url(const std::string &path) const { return gateway_.url(path); }
  std::string log() const { return (dir_ / "serve.log").string(); }

  // Status and body of a GET by curl.
  std::pair<int, std::string> get(const std::string &path,
                                  const std::string &args = "") {
    lttest::Reply r = gateway_.get(path, args);
    return {r.code, r.body};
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
  int busy_tuners() { return box_.busy_tuners(); }
  bool wait_busy(int n, int seconds = 15) { return box_.wait_busy(n, seconds); }

  fs::path dir_;
  std::string box_ip_;
  lttest::BoxProcess box_;
  lttest::Gateway gateway_;
  lttest::ProcessList clients_;
  std::string lineup_path_;
  int port_ = 0;
};

// A hostile client: what it does (in the background while the checks run)
// and what it must have got once it is done.
struct Hostile {
  const char *name;
  // Runs until `stop`; true when what it got back is as it should be.
  std::function<bool(int port, const std::atomic<bool> &stop,
                     std::string *said)>
      act;
};

// 200 connections that each send a header byte a second: the engine takes
// what its limits allow, the deadline cuts those, and the rest are refused.
bool slow_headers(int port, const std::atomic<bool> &stop, std::string *said) {
  std::vector<int> fds;
  for (int i = 0; i < 200; i++) {
    int fd = connect_to(port, kHostile);
    if (fd >= 0) fds.push_back(fd);
  }
  const std::string head = "GET /api/lineup HTTP/1.1\r\nHost: 127.0.0.1\r\nX: ";
  for (int fd : fds) send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  auto start = Clock::now();
  size_t open = fds.size();
  // Past the checks' end (`stop`) until the deadline has cut them all.
  (void)stop;
  while (open > 0 && Clock::now() - start < std::chrono::seconds(25)) {
    open = 0;
    for (int fd : fds)
      if (send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) open++;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  auto took = Clock::now() - start;
  for (int fd : fds) close(fd);
  *said = std::to_string(open) + " of " + std::to_string(fds.size()) +
          " still open after " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(took).count()) +
          " s";
  // Cut by the request deadline (10 s), loosely.
  return open == 0;
}

// Sends `prefix` and then `filler` without end; the gateway must stop
// reading well before the line ends and answer `status`.
bool endless(int port, const std::atomic<bool> &stop, std::string *said,
             const std::string &prefix, char filler, int status) {
  int fd = connect_to(port, kHostile);
  if (fd < 0) return false;
  send_all(fd, prefix);
  std::string block(64 * 1024, filler);
  size_t sent = prefix.size();
  while (!stop && sent < (size_t{400} << 20)) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 2000) != 1 || (p.revents & (POLLERR | POLLHUP))) break;
    ssize_t n =
        send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string got = read_some(fd, 4096, 5);
  close(fd);
  *said = "sent " + std::to_string(sent >> 10) +
          " KiB, got: " + got.substr(0, got.find("\r\n"));
  return status_of(got) == status && sent < (size_t{64} << 20);
}

bool huge_header_line(int port, const std::atomic<bool> &stop,
                      std::string *said) {
  return endless(port, stop, said,
                 "GET /api/lineup HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ", 'a',
                 431);
}

bool huge_request_line(int port, const std::atomic<bool> &stop,
                       std::string *said) {
  return endless(port, stop, said, "GET /", 'a', 414);
}

// A chunked body far past the limit: refused with 413 and never kept.
bool chunked_body(int port, const std::atomic<bool> &stop, std::string *said) {
  int fd = connect_to(port, kHostile);
  if (fd < 0) return false;
  send_all(fd,
           "POST /api/scan HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Lumatuner-Action: "
           "1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
           "chunked\r\n\r\n");
  std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  size_t sent = 0;
  while (!stop && sent < (size_t{200} << 20)) {
    if (!send_all(fd, chunk)) break;
    sent += chunk.size();
  }
  send_all(fd, "0\r\n\r\n");
  std::string got = read_some(fd, 4096, 10);
  close(fd);
  *said = "sent " + std::to_string(sent >> 20) +
          " MiB, got: " + got.substr(0, got.find("\r\n"));
  return status_of(got) == 413 || got.empty();
}

// Three requests in one write: three answers, in order.
bool pipelined(int port, const std::atomic<bool> &, std::string *said) {
  const std::string one = "GET /api/scan HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string got = round_trip(
      port,
      one + "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
          "HEAD /playlist.m3u HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
          "close\r\n\r\n",
      1 << 16, 10, true);
  std::vector<int> statuses;
  for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
       at = got.find("HTTP/1.1 ", at + 1))
    statuses.push_back(std::atoi(got.substr(at + 9, 3).c_str()));
  *said = got.substr(0, 200);
  return statuses == std::vector<int>{200, 404, 200};
}

// A foreign Host on a GET (a page whose name was rebound to this address)
// reads nothing and starts nothing.
bool foreign_host(int port, const std::atomic<bool> &, std::string *said) {
  for (const char *path :
       {"/api/boxes", "/api/lineup", "/playlist.m3u", "/stream/9.1", "/"}) {
    std::string got =
        round_trip(port, std::string("GET ") + path +
                             " HTTP/1.1\r\nHost: rebound.example:8077\r\n"
                             "Connection: close\r\n\r\n");
    if (status_of(got) != 403) {
      *said = std::string(path) + ": " + got.substr(0, 100);
      return false;
    }
  }
  return true;
}

const Hostile kHostileClients[] = {
    {"SlowHeadersFrom200Connections", slow_headers},
    {"HugeHeaderLine", huge_header_line},
    {"HugeRequestLine", huge_request_line},
    {"ChunkedBodyPastTheLimit", chunked_body},
    {"Pipelining", pipelined},
    {"ForeignHostOnGet", foreign_host},
};

class HostileClient : public ServeHttp,
                      public ::testing::WithParamInterface<size_t> {};

TEST_P(HostileClient, OthersStayServed) {
  const Hostile &h = kHostileClients[GetParam()];
  ASSERT_NO_FATAL_FAILURE(start_box(static_cast<int>(10 + GetParam())));
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  std::string played = play("9.1");
  ASSERT_TRUE(wait_busy(1));

  std::atomic<bool> stop{false};
  std::string said;
  bool ok = false;
  std::thread attack([&] { ok = h.act(port_, stop, &said); });
  long worst_rss = 0;
  auto end = Clock::now() + std::chrono::seconds(6);
  while (Clock::now() < end) {
    std::error_code none;
    size_t before = fs::exists(played) ? fs::file_size(played, none) : 0;
    EXPECT_EQ(get("/api/boxes").first, 200) << h.name;
    EXPECT_EQ(get("/api/lineup").first, 200) << h.name;
    worst_rss = std::max(worst_rss, rss_kb(gateway_.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_GT(fs::file_size(played, none), before)
        << h.name << ": the stream plays";
  }
  stop = true;
  attack.join();
  EXPECT_TRUE(ok) << h.name << ": " << said;
  EXPECT_LT(worst_rss, kRssBoundKb) << h.name;
  EXPECT_EQ(get("/api/programs").first, 200);
  EXPECT_EQ(busy_tuners(), 1) << "only the player's tuner";
}

INSTANTIATE_TEST_SUITE_P(Table, HostileClient,
                         ::testing::Range(size_t{0},
                                          std::size(kHostileClients)),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                           return std::string(kHostileClients[i.param].name);
                         });

TEST_F(ServeHttp, RawStreamRequestsWithAndWithoutRange) {
  ASSERT_NO_FATAL_FAILURE(start_box(1));
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  struct Case {
    const char *version;
    const char *range;  // "" none
  };
  const Case cases[] = {{"1.0", ""},
                        {"1.0", "Range: bytes=0-\r\n"},
                        {"1.0", "Range: bytes=1000-2000\r\n"},
                        {"1.1", ""},
                        {"1.1", "Range: bytes=0-\r\n"},
                        {"1.1", "Range: bytes=1000-2000\r\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("HTTP/") + c.version + " " + c.range);
    std::string v = c.version;
    std::string got = round_trip(port_,
                                 "GET /stream/9.1 HTTP/" + v + "\r\n" +
                                     (v == "1.1" ? "Host: 127.0.0.1\r\n" : "") +
                                     c.range + "\r\n",
                                 188 * 2000, 15);
    std::string head = head_of(got);
    ASSERT_EQ(status_of(got), 200) << head;
    EXPECT_FALSE(has_header(head, "Content-Range")) << head;
    EXPECT_NE(head.find("Content-Type: video/mp2t"), std::string::npos);
    EXPECT_FALSE(has_header(head, "Content-Length")) << head;
    std::string body = got.substr(head.size() + 2);
    ASSERT_GT(body.size(), 188u * 10);
    if (v == "1.0") {
      // No chunks: the body is the stream itself, ended by the close.
      EXPECT_EQ(got.rfind("HTTP/1.0 200", 0), 0u) << head;
      EXPECT_FALSE(has_header(head, "Transfer-Encoding")) << head;
      EXPECT_EQ(body[0], 0x47);
      EXPECT_EQ(body[188], 0x47);
    } else {
      EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
      size_t eol = body.find("\r\n");
      ASSERT_NE(eol, std::string::npos);
      EXPECT_EQ(body[eol + 2], 0x47) << "a chunk of whole packets";
    }
  }
  EXPECT_TRUE(wait_busy(0, 10)) << "each stream released after its client";

  // Connection: close is honoured: the answer ends and so does the
  // connection.
  std::string got = round_trip(
      port_,
      "GET /api/scan HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      1 << 16, 10);
  EXPECT_EQ(status_of(got), 200);
  EXPECT_NE(got.find("\r\n\r\n{"), std::string::npos) << got;

  // HEAD answers the headers of a stream and takes no tuner.
  for (const char *v : {"1.0", "1.1"}) {
    got = round_trip(port_,
                     std::string("HEAD /stream/9.1 HTTP/") + v +
                         "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                     1 << 16, 5);
    EXPECT_EQ(status_of(got), 200) << got;
    EXPECT_NE(got.find("Content-Type: video/mp2t"), std::string::npos) << got;
    EXPECT_EQ(got.size(), head_of(got).size() + 2) << "no body";
    EXPECT_EQ(busy_tuners(), 0) << "HEAD never tunes";
  }
  EXPECT_EQ(status_of(round_trip(port_,
                                 "HEAD /stream/77.7 HTTP/1.1\r\nHost: "
                                 "127.0.0.1\r\nConnection: close\r\n\r\n")),
            404);
}

TEST_F(ServeHttp, SecondGatewayOnThePortExits4) {
  ASSERT_NO_FATAL_FAILURE(start_box(2));
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  std::string second = (dir_ / "second.log").string();
  pid_t p = lttest::start_program(
      gateway_args("127.0.0.1:" + std::to_string(port_), {}), second);
  ASSERT_GT(p, 0);
  int code = lttest::wait_program(p, 20);
  if (code == -1) lttest::stop_program(p, SIGKILL);
  EXPECT_EQ(code, 4) << lttest::file_text(second);
  EXPECT_NE(lttest::file_text(second).find(
                "cannot listen on 127.0.0.1:" + std::to_string(port_) +
                ": Address already in use"),
            std::string::npos)
      << lttest::file_text(second);
  // Every request still reaches the first.
  for (int i = 0; i < 12; i++) EXPECT_EQ(get("/api/scan").first, 200);
}

// The playlist's entries as (attributes line, URL).
std::vector<std::pair<std::string, std::string>> entries_of(
    const std::string &m3u) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(m3u);
  std::string line, info;
  while (std::getline(in, line)) {
    if (line.rfind("#EXTINF:", 0) == 0)
      info = line;
    else if (!line.empty() && line[0] != '#')
      out.push_back({info, line});
  }
  return out;
}

TEST_F(ServeHttp, PlaylistShape) {
  ASSERT_NO_FATAL_FAILURE(start_box(3));
  // A name and a channel with line ends and quotes, as a hostile or broken
  // line-up file may give.
  std::vector<P> list = programs();
  list.push_back(
      {575000000, 7, "20.1\r\n#EXTINF:-1,evil", "A \"B\"\nhttp://x/"});
  std::ofstream(lineup_path_) << lineup_of(list).dump(2);
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  auto [code, m3u] = get("/playlist.m3u");
  ASSERT_EQ(code, 200);
  // The head names the guide, under the same base as the streams.
  ASSERT_EQ(m3u.rfind("#EXTM3U x-tvg-url=\"" + url("/guide.xml") + "\"\n", 0),
            0u)
      << m3u;
  std::istringstream lines(m3u);
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    n++;
    EXPECT_TRUE(n == 1 || line.rfind("#EXTINF:-1 ", 0) == 0 ||
                line.rfind(url("/stream/"), 0) == 0)
        << "line " << n << ": " << line;
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
  auto entries = entries_of(m3u);
  ASSERT_EQ(entries.size(), 5u);
  const char *order[] = {"3.1", "9.1", "9.2", "11.1"};
  for (size_t i = 0; i < 4; i++) {
    const std::string &info = entries[i].first;
    std::string ch = order[i];
    EXPECT_NE(info.find("tvg-id=\"0A0B0C0D-" + ch + "\""), std::string::npos)
        << info;
    EXPECT_NE(info.find("tvg-chno=\"" + ch + "\""), std::string::npos) << info;
    EXPECT_NE(info.find("tvg-name=\""), std::string::npos) << info;
    EXPECT_NE(info.find("group-title=\""), std::string::npos) << info;
    EXPECT_EQ(entries[i].second, url("/stream/" + ch));
  }
  // A channel whose text no guide reader would take as an id is named by
  // its frequency and program number.
  EXPECT_NE(entries[4].first.find("tvg-id=\"0A0B0C0D-575000000.7\""),
            std::string::npos)
      << entries[4].first;
  const std::string &rivertv = entries[1].first;
  EXPECT_NE(rivertv.find("tvg-name=\"RIVERTV\""), std::string::npos);
  EXPECT_EQ(rivertv.substr(rivertv.rfind(',')), ",9.1 RIVERTV") << rivertv;

  // URLs name the Host the client used.
  auto by_name =
      entries_of(get("/playlist.m3u", "-H 'Host: localhost:1234'").second);
  ASSERT_FALSE(by_name.empty());
  EXPECT_EQ(by_name[0].second, "http://localhost:1234/stream/3.1");
}

TEST_F(ServeHttp, PlaylistUrlsNeverNameTheAnyAddress) {
  ASSERT_NO_FATAL_FAILURE(start_box(4));
  port_ = lttest::free_tcp_port();
  gateway_.start(port_, gateway_args("0.0.0.0:" + std::to_string(port_), {}),
                 log());
  ASSERT_TRUE(gateway_.running());
  // An HTTP/1.0 client with no Host, and one naming the any address.
  for (const char *host : {"", "Host: 0.0.0.0:1\r\n"}) {
    std::string got = round_trip(
        port_, std::string("GET /playlist.m3u HTTP/1.0\r\n") + host + "\r\n");
    ASSERT_EQ(status_of(got), 200) << got;
    EXPECT_EQ(got.find("0.0.0.0"), std::string::npos) << got;
    EXPECT_NE(
        got.find("http://127.0.0.1:" + std::to_string(port_) + "/stream/3.1"),
        std::string::npos)
        << got;
  }
}

TEST_F(ServeHttp, PublicUrlNamesTheStreams) {
  ASSERT_NO_FATAL_FAILURE(start_box(5));
  ASSERT_NO_FATAL_FAILURE(
      start_gateway({"--public-url", "http://tv.home.arpa:8077"}));
  std::string m3u = get("/playlist.m3u").second;
  EXPECT_EQ(m3u.substr(0, m3u.find('\n')),
            "#EXTM3U x-tvg-url=\"http://tv.home.arpa:8077/guide.xml\"");
  auto entries = entries_of(m3u);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].second, "http://tv.home.arpa:8077/stream/3.1");
  json programs = json::parse(get("/api/programs").second);
  EXPECT_EQ(programs["programs"][0]["url"],
            "http://tv.home.arpa:8077/stream/3.1");
  // The public name is one a request may give; other names are refused.
  EXPECT_EQ(get("/api/boxes", "-H 'Host: tv.home.arpa:8077'").first, 200);
  EXPECT_EQ(get("/api/boxes", "-H 'Host: tv.other.arpa:8077'").first, 403);
}

TEST_F(ServeHttp, StartUpSaysWhatItFound) {
  ASSERT_NO_FATAL_FAILURE(start_box(6));
  const std::string dead = "127.79.3.9";  // nothing answers there
  ASSERT_NO_FATAL_FAILURE(start_gateway({"--box", dead}));
  std::string said = lttest::file_text(log());
  EXPECT_NE(said.find(" at " + box_ip_), std::string::npos) << said;
  EXPECT_NE(said.find(": 2 tuners"), std::string::npos) << said;
  EXPECT_NE(said.find("--box " + dead + " did not answer"), std::string::npos)
      << said;
  EXPECT_EQ(said.find("no box found"), std::string::npos) << said;

  // None at all.
  std::string alone = (dir_ / "alone.log").string();
  int port = lttest::free_tcp_port();
  pid_t p = lttest::start_program(
      {LT_SERVE_BIN, "serve", "--listen", "127.0.0.1:" + std::to_string(port),
       "--box", dead, "--data", (dir_ / "alone-data").string()},
      alone);
  ASSERT_GT(p, 0);
  auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end &&
         lttest::file_text(alone).find("serving") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(lttest::stop_program(p, SIGTERM), 0);
  said = lttest::file_text(alone);
  EXPECT_NE(said.find("no box found: "), std::string::npos) << said;
  EXPECT_NE(said.find("(try --box ADDR)"), std::string::npos) << said;
}

// VLC as a user plays it: the stream's URL and the playlist, as an
// unprivileged user (VLC refuses root), its log searched for the signs of
// a stream it could not read.
TEST_F(ServeHttp, VlcPlaysWithoutLostSynchro) {
  if (!lttest::have_command("cvlc"))
    GTEST_SKIP() << "VLC is not installed (Debian: vlc-bin)";
  passwd *nobody = getpwnam("nobody");
  if (geteuid() == 0 && (!nobody || !lttest::have_command("setpriv")))
    GTEST_SKIP() << "no unprivileged user to run VLC as";
  ASSERT_NO_FATAL_FAILURE(start_box(7));
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  for (std::string path : {"/stream/9.1", "/playlist.m3u"}) {
    SCOPED_TRACE(path);
    std::string out = (dir_ / "vlc.log").string();
    std::string as_user =
        geteuid() == 0 ? "setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                             " --regid=" + std::to_string(nobody->pw_gid) +
                             " --clear-groups env HOME=/tmp "
                       : "";
    lttest::sh(as_user +
               "timeout 40 cvlc -I dummy --vout dummy --aout dummy "
               "--run-time 8 --play-and-exit -vvv '" +
               url(path) + "' vlc://quit > " + out + " 2>&1");
    std::string said = lttest::file_text(out);
    size_t lost = 0;
    for (size_t at = said.find("lost synchro"); at != std::string::npos;
         at = said.find("lost synchro", at + 1))
      lost++;
    EXPECT_EQ(lost, 0u) << said.substr(0, 4000);
    EXPECT_EQ(said.find("connection failure"), std::string::npos)
        << said.substr(0, 4000);
    EXPECT_NE(said.find("mpeg2video"), std::string::npos)
        << "VLC decoded the video: " << said.substr(0, 4000);
    std::printf(
        "VLC on %s: %zu lost synchro, %zu log lines\n", path.c_str(), lost,
        static_cast<size_t>(std::count(said.begin(), said.end(), '\n')));
  }
  EXPECT_TRUE(wait_busy(0, 10)) << "released after VLC";
}

}  // namespace

namespace {

// Clients of every stream, by the gateway's own count.
int stream_clients(const json &boxes) {
  int n = 0;
  for (const auto &b : boxes)
    for (const auto &t : b["tuners"]) n += t.value("clients", 0);
  return n;
}

// A player that leaves while the box sends nothing (stopped) is noticed
// by its connection alone, well before the stream's own end for silence
// (5 s) would end it.
TEST_F(ServeHttp, ClientLeavingWhileNothingFlowsIsNoticed) {
  ASSERT_NO_FATAL_FAILURE(start_box(8));
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  std::string played = play("9.1");
  auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end &&
         stream_clients(json::parse(get("/api/boxes").second)) != 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(stream_clients(json::parse(get("/api/boxes").second)), 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  kill(box_.pid(), SIGSTOP);
  // What was on its way drains first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  lttest::stop_program(clients_.back(), SIGKILL);
  clients_.pop_back();
  auto left = Clock::now();
  int clients = 1;
  while (Clock::now() - left < std::chrono::seconds(10) && clients != 0) {
    clients = stream_clients(json::parse(get("/api/boxes").second));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left)
          .count();
  kill(box_.pid(), SIGCONT);
  EXPECT_EQ(clients, 0);
  EXPECT_LT(took_ms, 4000)
      << "noticed by the connection, not by the stream's silence";
}

}  // namespace

namespace {

// The route table's refusals are the same for every path: 404 for a path
// no route has, 405 with the methods the path takes for any other method;
// under /api/ each is a JSON object with its reason, elsewhere a line of
// text. The request rules' refusals are worded the same way.
TEST_F(ServeHttp, RouteTableRefusesAlikeOnEveryPath) {
  ASSERT_NO_FATAL_FAILURE(start_box(9));
  ASSERT_NO_FATAL_FAILURE(start_gateway());
  struct Case {
    const char *method;
    const char *path;
    int status;
    const char *allow;   // "": no Allow
    const char *reason;  // the body's, as JSON under /api/, else as text
    bool action = true;  // a POST or DELETE carries the action header
  };
  const Case cases[] = {
      {"GET", "/api/no-such-thing", 404, "", "no such path"},
      {"POST", "/api/no-such-thing", 404, "", "no such path"},
      {"GET", "/no/such/thing", 404, "", "no such path"},
      {"GET", "/stream/77.7", 404, "", "no program 77.7 in the line-up"},
      {"GET", "/api/tuners/00000001/0/status", 404, "", "no such tuner"},
      {"POST", "/api/boxes", 405, "GET, HEAD", "method not allowed"},
      {"DELETE", "/api/scan", 405, "GET, HEAD, POST", "method not allowed"},
      {"GET", "/api/discover", 405, "POST", "method not allowed"},
      {"PUT", "/api/recordings", 405, "GET, HEAD, POST", "method not allowed"},
      {"PUT", "/api/recordings/5", 405, "GET, HEAD, DELETE",
       "method not allowed"},
      {"GET", "/api/recordings/series-5", 405, "DELETE", "method not allowed"},
      {"POST", "/api/guide/status", 405, "GET, HEAD", "method not allowed"},
      {"POST", "/playlist.m3u", 405, "GET, HEAD", "method not allowed"},
      {"DELETE", "/guide.xml", 405, "GET, HEAD", "method not allowed"},
      {"POST", "/stream/9.1", 405, "GET, HEAD", "method not allowed"},
      {"PUT", "/", 405, "GET, HEAD", "method not allowed"},
      {"POST", "/api/scan", 403, "",
       "POST needs the header X-Lumatuner-Action: 1", false},
      {"GET", "/api/guide?from=yesterday", 400, "",
       "from: expected Unix seconds or an ISO 8601 time such as "
       "2026-12-31T18:00:00Z"},
  };
  for (const Case &c : cases) {
    std::string method = c.method;
    SCOPED_TRACE(method + " " + c.path);
    std::string request =
        method + " " + c.path +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (c.action && (method == "POST" || method == "DELETE"))
      request += "X-Lumatuner-Action: 1\r\n";
    if (method == "POST" || method == "PUT")
      request +=
          "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    else
      request += "\r\n";
    std::string got = round_trip(port_, request, 1 << 16, 10);
    std::string head = head_of(got);
    EXPECT_EQ(status_of(got), c.status) << head;
    std::string allow;
    size_t at = head.find("\r\nAllow: ");
    if (at != std::string::npos)
      allow = head.substr(at + 9, head.find("\r\n", at + 9) - (at + 9));
    EXPECT_EQ(allow, c.allow) << head;
    std::string body = got.substr(std::min(got.size(), head.size() + 2));
    if (std::string(c.path).rfind("/api/", 0) == 0) {
      EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos)
          << head;
      json j = json::parse(body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << body;
      EXPECT_EQ(j.value("error", ""), c.reason) << body;
    } else {
      EXPECT_NE(head.find("Content-Type: text/plain"), std::string::npos)
          << head;
      EXPECT_EQ(body, std::string(c.reason) + "\n");
    }
  }
}

}  // namespace
