/*
 * Sends one HTTP request over a fresh IPv4 connection and turns the reply into a status and body,
 * or into an error text. The address is split first, so that a malformed one opens no socket.
 * Connecting, sending and receiving follow in that order, and the first step to fail ends the
 * request with its reason. A Received carries the reply from receive, which fills it, to
 * answer_of, which cuts the body out.
 */
#include "gateway_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lt {

namespace {

bool split_base(const std::string &base, std::string *host, std::string *port) {
  const std::string scheme = "http://";
  if (base.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = base.substr(scheme.size());
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find('/') != std::string::npos) return false;
  size_t colon = rest.rfind(':');
  *host = colon == std::string::npos ? rest : rest.substr(0, colon);
  *port = colon == std::string::npos ? "80" : rest.substr(colon + 1);
  return !host->empty() && !port->empty();
}

// Owns the socket, so that the early returns of http_request close it. Copies are forbidden
// because two owners would close the same descriptor twice. A -1 from a failed socket() is held
// but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connects fd to host:port; false, with the reason in *error, when the
// name is not found or nothing answers there.
bool connect_to(int fd, const std::string &host, const std::string &port,
                const std::string &base, std::string *error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    *error = "cannot find " + host;
    return false;
  }
  // Without a socket, connect is skipped and the call fails as a refused connection does. The
  // address list is freed before either return.
  int rc = fd < 0 ? -1 : ::connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (rc != 0) {
    *error = "no gateway answers at " + base + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A request that changes something carries the header the gateway asks
// of such requests, so that a page of another site cannot send one.
std::string request_text(const std::string &method, const std::string &path,
                         const std::string &host, const std::string &port,
                         const std::string &body) {
  // Connection: close asks the gateway to close after its answer, which is what ends a body that
  // has no Content-Length.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                    port +
                    "\r\nConnection: close\r\nAccept: application/json\r\n";
  if (method != "GET") req += "X-Lumatuner-Action: 1\r\n";
  if (!body.empty())
    req += "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

// send may take just part of the data, so the loop goes on from what went. MSG_NOSIGNAL turns a
// closed connection into an error return; without it SIGPIPE could end the process.
bool send_all(int fd, const std::string &data) {
  for (size_t at = 0; at < data.size();) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// What has come back: the bytes, where the head ends and the length the
// head gives the body (npos: not known yet, or read to the close).
struct Received {
  std::string bytes;
  size_t header_end = std::string::npos;
  size_t length = std::string::npos;

  // A head that ends at 104 with a length of 50 makes the answer whole at 154 bytes. Without a
  // Content-Length this stays false, and receive reads to the close.
  bool whole() const {
    return header_end != std::string::npos && length != std::string::npos &&
           bytes.size() >= header_end + length;
  }
  // Once the head is in, where it ends and its Content-Length.
  void find_head() {
    if (header_end != std::string::npos) return;
    // The blank line can arrive split over two reads, so all the bytes so far are searched again
    // until it turns up.
    size_t e = bytes.find("\r\n\r\n");
    if (e == std::string::npos) return;
    header_end = e + 4;
    std::string head = bytes.substr(0, e);
    // Header names may come in any case; the lowered text is a copy, so the body keeps its own.
    for (char &c : head) c = static_cast<char>(std::tolower(c));
    // The leading line break keeps a name such as "x-content-length" from matching. The 17 below
    // is the length of this search text, so the two must change together.
    size_t cl = head.find("\r\ncontent-length:");
    if (cl != std::string::npos)
      length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
  }
};

// Reads until the body is whole or the gateway closes; false when the
// time runs out first.
bool receive(int fd, std::chrono::steady_clock::time_point deadline,
             Received *r) {
  // Worked out anew before each poll, so that one deadline covers the reads together. The floor of
  // 0 matters: poll takes a negative timeout as no limit.
  auto left_ms = [&] {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())
               .count()));
  };
  char buf[16384];
  while (!r->whole()) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r->bytes.append(buf, static_cast<size_t>(n));
    r->find_head();
  }
  return true;
}

HttpAnswer answer_of(const Received &r, const std::string &base) {
  HttpAnswer a;
  const std::string &in = r.bytes;
  if (r.header_end == std::string::npos || in.compare(0, 5, "HTTP/") != 0) {
    a.error = "the gateway at " + base + " gave no HTTP answer";
    return a;
  }
  size_t sp = in.find(' ');
  // In "HTTP/1.1 200 OK" the first space is at 8, and atoi reads 200 from 9 on. No number there
  // gives 0, which is reported as an error.
  a.status = sp == std::string::npos ? 0 : std::atoi(in.c_str() + sp + 1);
  // With no stated length, npos makes substr take everything after the head; with one, bytes
  // beyond it are left out.
  a.body = in.substr(r.header_end, r.length);
  if (a.status == 0) a.error = "the gateway's answer has no status";
  return a;
}

}  // namespace

HttpAnswer http_request(const std::string &base, const std::string &method,
                        const std::string &path, const std::string &body,
                        int timeout_ms) {
  HttpAnswer a;
  std::string host, port;
  if (!split_base(base, &host, &port)) {
    a.error = "not a gateway address (http://HOST:PORT): " + base;
    return a;
  }
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connect_to(fd.get(), host, port, base, &a.error)) return a;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!send_all(fd.get(), request_text(method, path, host, port, body))) {
    a.error = "the gateway at " + base + " closed the connection";
    return a;
  }
  Received r;
  if (!receive(fd.get(), deadline, &r)) {
    a.error = "the gateway at " + base + " did not answer in time";
    return a;
  }
  return answer_of(r, base);
}

}  // namespace lt
