// Raw bytes of one client connection, through cpp-httplib's request
// handling to the gateway's routes, limits and error handling: a gateway
// with a line-up but no box. Every request must get a response with a
// status; a refusal carries a one-line reason; a POST without the action
// header is refused whatever else it says; and with no tuner nothing can
// start (no POST succeeds, no stream is served). An exception out of a
// route is a finding too, and so is part of a document passed off as the
// whole (a 200 to a Range request).
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fuzz_support.h"
#include "gateway.h"
#include "http_front.h"
#include "lineup_store.h"
#include "scan_job.h"

namespace {

// One connection's bytes: reads take the input, writes are kept.
class MemoryStream : public httplib::Stream {
 public:
  MemoryStream(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool is_readable() const override { return at_ < size_; }
  bool is_writable() const override { return true; }
  ssize_t read(char *ptr, size_t size) override {
    size_t n = std::min(size, size_ - at_);
    std::copy(data_ + at_, data_ + at_ + n, ptr);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char *ptr, size_t size) override {
    written_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    ip = "127.0.0.1";
    port = 8077;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  bool left() const { return at_ < size_; }
  // What was written since the last call.
  std::string take_written() {
    std::string out;
    out.swap(written_);
    return out;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
  std::string written_;
};

// A server that serves a stream of its caller's.
class StreamServer : public httplib::Server {
 public:
  bool serve(httplib::Stream &strm, bool close_connection, bool &closed,
             const std::function<void(httplib::Request &)> &seen) {
    return process_request(strm, close_connection, closed, seen);
  }
};

// Programs for the playlist and stream keys to find; no box to play them.
const char kLineup[] = R"({"format":"lumatuner-lineup","version":1,
  "frequencies":[{"frequency":189000000,"channels":[],"lock":"8vsb",
  "locked":true,"unusable":false,"ss":80,"snq":70,"seq":100,"programs":[
  {"program":1,"virtual_channel":"9.1","name":"RIVERTV","encrypted":false,
   "line":"1: 9.1 RIVERTV"},
  {"program":2,"virtual_channel":"9.2","name":"RIVER-2","encrypted":false,
   "line":"2: 9.2 RIVER-2"}]}]})";

struct Harness {
  Harness()
      : lineup(write_lineup()),
        gateway(&lineup, nullptr),
        scan(&gateway),
        front(&gateway, &scan) {
    std::string why;
    fuzz::check(lineup.load(&why) && lineup.programs().size() == 2);
    std::filesystem::remove(path);
    front.install(&server);
    server.set_exception_handler([](const httplib::Request &,
                                    httplib::Response &,
                                    std::exception_ptr) { std::abort(); });
  }
  std::string write_lineup() {
    path = (std::filesystem::temp_directory_path() /
            ("http_request_fuzz_" + std::to_string(getpid()) + ".json"))
               .string();
    std::ofstream(path) << kLineup;
    return path;
  }

  std::string path;
  lumaserve::LineupStore lineup;
  lumaserve::Gateway gateway;
  lumaserve::ScanJob scan;
  lumaserve::HttpFront front;
  StreamServer server;
};

// What the server made of the request line and headers, when it got that
// far.
struct Seen {
  bool parsed = false;
  std::string method, path, action;
};

std::string header_value(const std::string &head, const std::string &name) {
  std::string key = "\r\n" + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

// One response as the server wrote it, for the request it read.
void check_response(std::string out, const Seen &req) {
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (out.compare(0, kContinue.size(), kContinue) == 0)
    out.erase(0, kContinue.size());
  fuzz::check(out.compare(0, 9, "HTTP/1.1 ") == 0 && out.size() >= 12);
  int status = std::atoi(out.substr(9, 3).c_str());
  fuzz::check(status >= 200 && status < 600 && status != 500);
  size_t end = out.find("\r\n\r\n");
  fuzz::check(end != std::string::npos);
  std::string head = out.substr(0, end + 2);
  std::string body = out.substr(end + 4);

  std::string type = header_value(head, "Content-Type");
  fuzz::check(type != "video/mp2t");
  // Part of a document is never passed off as the whole.
  bool part = !header_value(head, "Content-Range").empty() ||
              type.rfind("multipart/byteranges", 0) == 0;
  if (status == 200) fuzz::check(!part);
  if (req.parsed && req.method == "POST") {
    fuzz::check(status >= 400);
    if (req.path.size() <= lumaserve::kMaxPath && req.action != "1")
      fuzz::check(status == 403);
  }
  // A HEAD is answered with the document's length but not the document,
  // even when its request line is refused.
  std::string length = header_value(head, "Content-Length");
  bool head_only = body.empty() && std::atol(length.c_str()) > 0;
  if (!head_only && !length.empty())
    fuzz::check(body.size() == std::strtoul(length.c_str(), nullptr, 10));
  bool encoded = !header_value(head, "Content-Encoding").empty();
  // cpp-httplib cuts a Range out of any answer, a refusal's too, and
  // answers one the document cannot satisfy with a bare 416.
  if (status >= 400 && status != 416 && !part && !head_only && !encoded) {
    fuzz::check(body.size() >= 2 && body.back() == '\n');
    fuzz::check(body.find('\n') == body.size() - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness *h = new Harness;
  MemoryStream strm(data, size);
  bool closed = false;
  // A connection may carry several requests; the last allowed closes it.
  for (int i = 0; i < 4 && strm.left() && !closed; i++) {
    Seen seen;
    bool answered =
        h->server.serve(strm, i == 3, closed, [&](httplib::Request &req) {
          seen.parsed = true;
          seen.method = req.method;
          seen.path = req.path;
          seen.action = req.get_header_value(lumaserve::kActionHeader);
        });
    std::string out = strm.take_written();
    if (out.empty()) {
      // Nothing was answered only when no request line came.
      fuzz::check(!answered && !seen.parsed);
      break;
    }
    check_response(out, seen);
    if (!answered) break;
  }
  return 0;
}
