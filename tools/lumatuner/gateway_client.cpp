#include "gateway_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    a.error = "cannot find " + host;
    return a;
  }
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int rc = fd.get() < 0
               ? -1
               : ::connect(fd.get(), found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (rc != 0) {
    a.error = "no gateway answers at " + base + ": " + std::strerror(errno);
    return a;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                    port +
                    "\r\nConnection: close\r\nAccept: application/json\r\n";
  if (method != "GET") req += "X-Lumatuner-Action: 1\r\n";
  if (!body.empty())
    req += "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left_ms = [&] {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())
               .count()));
  };
  for (size_t at = 0; at < req.size();) {
    ssize_t n =
        ::send(fd.get(), req.data() + at, req.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      a.error = "the gateway at " + base + " closed the connection";
      return a;
    }
    at += static_cast<size_t>(n);
  }
  std::string in;
  char buf[16384];
  size_t header_end = std::string::npos;
  size_t length = std::string::npos;
  for (;;) {
    if (header_end != std::string::npos && length != std::string::npos &&
        in.size() >= header_end + length)
      break;
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      a.error = "the gateway at " + base + " did not answer in time";
      return a;
    }
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      size_t e = in.find("\r\n\r\n");
      if (e == std::string::npos) continue;
      header_end = e + 4;
      std::string head = in.substr(0, e);
      for (char &c : head) c = static_cast<char>(std::tolower(c));
      size_t cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos)
        length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    }
  }
  if (header_end == std::string::npos || in.compare(0, 5, "HTTP/") != 0) {
    a.error = "the gateway at " + base + " gave no HTTP answer";
    return a;
  }
  size_t sp = in.find(' ');
  a.status = sp == std::string::npos ? 0 : std::atoi(in.c_str() + sp + 1);
  a.body = in.substr(header_end, length);
  if (a.status == 0) a.error = "the gateway's answer has no status";
  return a;
}

}  // namespace lt
