// Raw bytes of one client connection, over a socket through the gateway's
// HTTP engine (libmicrohttpd) to its rules and routes: a gateway with a
// line-up but no box. Every request that the routes see gets one
// response, in order; a refusal carries a one-line reason; a POST without
// the action header is refused whatever else it says; with no tuner
// nothing can start (no POST succeeds, no GET is a stream); only a HEAD
// answers with a stream's headers, and never with a body; no answer is
// part of a document. The engine is not built for coverage: the routes
// and the gateway are.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "guide/routes.h"
#include "http/front.h"
#include "http/public_url.h"
#include "http/router.h"
#include "lineup/lineup_store.h"
#include "lineup/routes.h"
#include "lineup/scan_job.h"
#include "recordings/routes.h"
#include "streams/gateway.h"

namespace {

// Programs for the playlist and stream keys to find; no box to play them.
const char kLineup[] = R"({"format":"lumatuner-lineup","version":1,
  "frequencies":[{"frequency":189000000,"channels":[],"lock":"8vsb",
  "locked":true,"unusable":false,"ss":80,"snq":70,"seq":100,"programs":[
  {"program":1,"virtual_channel":"9.1","name":"RIVERTV","encrypted":false,
   "line":"1: 9.1 RIVERTV"},
  {"program":2,"virtual_channel":"9.2","name":"RIVER-2","encrypted":false,
   "line":"2: 9.2 RIVER-2"}]}]})";

struct Seen {
  std::string method, path, action;
};

struct Harness {
  Harness()
      : lineup(write_lineup()),
        tuners(nullptr),
        gateway(&lineup, nullptr, &tuners),
        scan(&gateway),
        url(""),
        no_guide(nullptr),
        guide_routes(&lineup, &no_guide),
        router(&url, lumaserve::HttpLimits().max_path),
        front([this](const lumaserve::HttpRequest &req) {
          return router.handle(req);
        }) {
    std::string why;
    fuzz::check(lineup.load(&why) && lineup.programs().size() == 2);
    std::filesystem::remove(path);
    // As the gateway serves with no store: no recordings.
    lumaserve::add_lineup_routes(&router, &gateway, &scan, &url);
    lumaserve::add_guide_routes(
        &router, &guide_routes,
        {&lineup, &no_guide, nullptr, "", "", nullptr, nullptr});
    lumaserve::add_recording_routes(&router, nullptr, &url);
    front.set_observer([this](const lumaserve::HttpRequest &req) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back({req.method, req.path, req.header("x-lumatuner-action")});
    });
    fuzz::check(front.bind("127.0.0.1", 0, &why) && front.start(&why));
  }
  std::string write_lineup() {
    path = (std::filesystem::temp_directory_path() /
            ("http_request_fuzz_" + std::to_string(getpid()) + ".json"))
               .string();
    std::ofstream(path) << kLineup;
    return path;
  }
  std::vector<Seen> take_seen() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Seen> out;
    out.swap(seen);
    return out;
  }

  std::string path;
  lumaserve::LineupStore lineup;
  lumaserve::TunerPool tuners;
  lumaserve::Gateway gateway;
  lumaserve::ScanJob scan;
  lumaserve::PublicUrl url;
  lumaserve::GuideStore no_guide;
  lumaserve::GuideRoutes guide_routes;
  lumaserve::Router router;
  lumaserve::HttpFront front;
  std::mutex mu;  // guards seen: the engine's threads add to it
  std::vector<Seen> seen;
};

// Sends the input and reads what comes back until the gateway closes:
// the write side is closed once the input is sent, so that a request left
// half-way ends the connection instead of waiting for its deadline.
std::string converse(int port, const uint8_t *data, size_t size) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  std::string out;
  size_t at = 0;
  bool shut = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[16384];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, 100) < 0) break;
    if (p.revents & POLLIN) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    if (!shut && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, data + at, size - at, MSG_NOSIGNAL);
      if (n > 0) at += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) shut = true;
    }
    if (!shut && at == size) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    if (p.revents & (POLLERR | POLLHUP) && !(p.revents & POLLIN)) break;
  }
  close(fd);
  return out;
}

std::string header_value(const std::string &head, const std::string &name) {
  std::string key = "\r\n" + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

// One response from `out` at `*at`, checked against the request the
// routes saw (null when they saw none: the engine refused it); false at
// the end of what was answered. *more is false after a response that ends
// the connection's answers.
bool check_response(const std::string &out, size_t *at, const Seen *req,
                    bool *more) {
  *more = true;
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (out.compare(*at, kContinue.size(), kContinue) == 0)
    *at += kContinue.size();
  if (*at >= out.size()) return false;
  fuzz::check(out.compare(*at, 7, "HTTP/1.") == 0);
  int status = std::atoi(out.substr(*at + 9, 3).c_str());
  fuzz::check(status >= 200 && status < 600 && status != 500);
  size_t end = out.find("\r\n\r\n", *at);
  fuzz::check(end != std::string::npos);
  std::string head = out.substr(*at, end + 2 - *at);
  *at = end + 4;

  if (!req) {
    // The engine's own refusal of a request it could not read, which ends
    // the connection. (Debian's 0.9.75 writes the head of some of them
    // twice, as for a malformed Content-Length: its body is not looked
    // at.)
    fuzz::check(status >= 400 && status < 600);
    *more = false;
    return true;
  }
  std::string type = header_value(head, "Content-Type");
  bool head_only = req && req->method == "HEAD";
  if (type == "video/mp2t") fuzz::check(head_only && status == 200);
  fuzz::check(header_value(head, "Content-Range").empty());
  fuzz::check(type.rfind("multipart/byteranges", 0) != 0);
  if (req && req->method == "POST") {
    fuzz::check(status >= 400);
    if (req->path.size() <= lumaserve::HttpLimits().max_path &&
        req->action != "1")
      fuzz::check(status == 403);
  }
  std::string length = header_value(head, "Content-Length");
  if (type == "video/mp2t") {
    // A HEAD of a stream: no length, no body, and the connection ends.
    fuzz::check(length.empty() && *at == out.size());
    *more = false;
    return true;
  }
  size_t n = std::strtoul(length.c_str(), nullptr, 10);
  if (head_only) n = 0;
  if (length.empty()) n = out.size() - *at;
  fuzz::check(*at + n <= out.size());
  std::string body = out.substr(*at, n);
  *at += n;
  // The routes' refusals are one line of reason; the engine's own (of a
  // request it could not read) are its pages.
  if (req && status >= 400 && !head_only) {
    fuzz::check(body.size() >= 2 && body.back() == '\n');
    fuzz::check(body.find('\n') == body.size() - 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness *h = new Harness;
  std::string out = converse(h->front.port(), data, size);
  std::vector<Seen> seen = h->take_seen();
  size_t at = 0;
  size_t i = 0;
  bool more = true;
  while (more &&
         check_response(out, &at, i < seen.size() ? &seen[i] : nullptr, &more))
    i++;
  // Every request the routes saw was answered.
  fuzz::check(i >= seen.size() || at == out.size());
  return 0;
}
