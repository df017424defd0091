#include "http/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace lumaserve {

namespace {

// Most of a stream one write sends to its client.
constexpr size_t kLiveWriteBytes = 64 * 1024;

// A live stream's body as the engine drains it, and the connection it
// goes to.
struct LiveDrain {
  std::shared_ptr<LiveBody> body;
  int fd;
};

// The client closed its end or the connection broke: a player that left
// while the box sent nothing is noticed without a write failing.
bool client_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

ssize_t read_live(void *cls, uint64_t, char *buf, size_t max) {
  auto *d = static_cast<LiveDrain *>(cls);
  // Half a second at most, so that a client gone is seen within one.
  size_t n = d->body->read(buf, max, std::chrono::milliseconds(500));
  if (n == 0) {
    if (d->body->ended()) return MHD_CONTENT_READER_END_OF_STREAM;
    // While data flows a write fails for a client gone; while none does
    // it is looked for here.
    if (client_gone(d->fd)) return MHD_CONTENT_READER_END_WITH_ERROR;
    return 0;
  }
  return static_cast<ssize_t>(n);
}

// The engine is done with the body: the stream's client goes.
void free_live(void *cls) { delete static_cast<LiveDrain *>(cls); }

ssize_t read_nothing(void *, uint64_t, char *, size_t) {
  return MHD_CONTENT_READER_END_OF_STREAM;
}

MHD_Result collect_header(void *cls, MHD_ValueKind, const char *key,
                          const char *value) {
  auto *headers = static_cast<std::map<std::string, std::string> *>(cls);
  std::string name(key ? key : "");
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // A repeated header keeps its first value, as a lookup would.
  headers->emplace(name, value ? value : "");
  return MHD_YES;
}

MHD_Result collect_argument(void *cls, MHD_ValueKind, const char *key,
                            const char *value) {
  auto *query = static_cast<std::map<std::string, std::string> *>(cls);
  query->emplace(key ? key : "", value ? value : "");
  return MHD_YES;
}

int connection_fd(MHD_Connection *c) {
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info ? info->connect_fd : -1;
}

std::string local_address(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  char ip[INET_ADDRSTRLEN] = "127.0.0.1";
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
      a.sin_family == AF_INET) {
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }
  return ip;
}

HttpReply too_large() { return error_reply(413, "request body too large"); }

}  // namespace

// One request's state across the engine's calls: the body read so far.
struct HttpFront::Request {
  std::string body;
  bool refused = false;   // the body is past the limit
  bool answered = false;  // and the 413 is queued
};

HttpFront::HttpFront(HttpHandler handler, HttpLimits limits)
    : handler_(std::move(handler)), limits_(limits) {}

HttpFront::~HttpFront() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool HttpFront::bind(const std::string &host, int port, std::string *why) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    *why = "not an IPv4 address";
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  // SO_REUSEADDR lets a restarted gateway bind beside its old connections'
  // TIME_WAIT; unlike SO_REUSEPORT it never lets a second listener share
  // the port.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(fd, 128) != 0) {
    int e = errno;
    *why = std::strerror(e);
    if (e == EADDRINUSE) *why += " (another gateway or program serves there)";
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
  return true;
}

bool HttpFront::start(std::string *why) {
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION |
                   MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &HttpFront::on_request, this,
      MHD_OPTION_LISTEN_SOCKET, listen_fd_, MHD_OPTION_CONNECTION_LIMIT,
      limits_.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      limits_.per_address, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      limits_.connection_memory, MHD_OPTION_CONNECTION_TIMEOUT,
      limits_.idle_seconds, MHD_OPTION_THREAD_STACK_SIZE,
      static_cast<size_t>(512 * 1024), MHD_OPTION_NOTIFY_COMPLETED,
      &HttpFront::on_completed, this, MHD_OPTION_NOTIFY_CONNECTION,
      &HttpFront::on_connection, this, MHD_OPTION_END);
  if (!daemon_) {
    *why = "the HTTP engine did not start";
    return false;
  }
  // The daemon closes the listening socket when it stops.
  listen_fd_ = -1;
  watcher_ = std::thread([this] { watch_deadlines(); });
  return true;
}

void HttpFront::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  // Ends every connection; a stream's thread leaves its wait within half
  // a second, at once when its body has ended.
  if (daemon_) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void HttpFront::watch_deadlines() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    stop_cv_.wait_for(lock, std::chrono::milliseconds(250));
    auto now = std::chrono::steady_clock::now();
    for (auto &[c, w] : watches_) {
      if (w.routed || w.cut || now - w.since < limits_.request) continue;
      // The engine's thread sees the end of input and closes the
      // connection; the entry goes when it reports the close, under this
      // lock, so the descriptor is still the connection's.
      ::shutdown(w.fd, SHUT_RDWR);
      w.cut = true;
    }
  }
}

void HttpFront::on_connection(void *cls, MHD_Connection *c, void **,
                              MHD_ConnectionNotificationCode what) {
  auto *self = static_cast<HttpFront *>(cls);
  std::lock_guard<std::mutex> lock(self->mu_);
  if (what == MHD_CONNECTION_NOTIFY_STARTED) {
    Watch w;
    w.fd = connection_fd(c);
    w.since = std::chrono::steady_clock::now();
    self->watches_[c] = w;
  } else {
    self->watches_.erase(c);
  }
}

void HttpFront::on_completed(void *cls, MHD_Connection *c, void **req_cls,
                             MHD_RequestTerminationCode) {
  auto *self = static_cast<HttpFront *>(cls);
  delete static_cast<Request *>(*req_cls);
  *req_cls = nullptr;
  std::lock_guard<std::mutex> lock(self->mu_);
  auto it = self->watches_.find(c);
  if (it == self->watches_.end()) return;
  // The next request on the connection has a deadline of its own.
  it->second.since = std::chrono::steady_clock::now();
  it->second.routed = false;
}

MHD_Result HttpFront::on_request(void *cls, MHD_Connection *c, const char *url,
                                 const char *method, const char *version,
                                 const char *upload, size_t *upload_size,
                                 void **req_cls) {
  auto *self = static_cast<HttpFront *>(cls);
  bool http10 = std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0;
  auto *r = static_cast<Request *>(*req_cls);
  if (!r) {
    r = new Request;
    *req_cls = r;
    const char *length = MHD_lookup_connection_value(
        c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && std::strtoull(length, nullptr, 10) > self->limits_.max_body) {
      r->refused = r->answered = true;
      return self->send(c, too_large(), http10);
    }
    return MHD_YES;
  }
  if (*upload_size != 0) {
    // The limit holds while reading: a chunked body, or one without a
    // length, that passes it is read on and dropped (the request's
    // deadline bounds how long) and answered 413 at its end.
    if (!r->refused && r->body.size() + *upload_size <= self->limits_.max_body)
      r->body.append(upload, *upload_size);
    else
      r->refused = true;
    *upload_size = 0;
    return MHD_YES;
  }
  if (r->refused) {
    if (r->answered) return MHD_YES;
    r->answered = true;
    return self->send(c, too_large(), http10);
  }
  return self->answer(c, r, url, method, version);
}

MHD_Result HttpFront::answer(MHD_Connection *c, Request *r, const char *url,
                             const char *method, const char *version) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = watches_.find(c);
    if (it != watches_.end()) it->second.routed = true;
  }
  HttpRequest req;
  req.method = method;
  req.path = url;
  req.http10 = std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0;
  MHD_get_connection_values(c, MHD_HEADER_KIND, &collect_header, &req.headers);
  MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &collect_argument,
                            &req.query);
  req.body = std::move(r->body);
  req.local = local_address(connection_fd(c));
  if (observer_) observer_(req);
  return send(c, handler_(req), req.http10);
}

MHD_Result HttpFront::send(MHD_Connection *c, HttpReply reply, bool http10) {
  MHD_Response *res = nullptr;
  const bool live_body = reply.live && reply.live_body;
  if (live_body) {
    auto *drain = new LiveDrain{std::move(reply.live_body), connection_fd(c)};
    res = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kLiveWriteBytes,
                                            &read_live, drain, &free_live);
    if (!res) {
      free_live(drain);
      return MHD_NO;
    }
  } else if (!reply.file.empty()) {
    int fd = ::open(reply.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      reply.status = 404;
      reply.type = "text/plain; charset=utf-8";
      reply.file.clear();
      static const char kGone[] = "the file is gone\n";
      res = MHD_create_response_from_buffer(
          sizeof kGone - 1, const_cast<char *>(kGone), MHD_RESPMEM_PERSISTENT);
    } else {
      // The engine closes the descriptor with the response.
      res = MHD_create_response_from_fd_at_offset64(
          reply.file_length, fd, static_cast<int64_t>(reply.file_offset));
      if (!res) ::close(fd);
    }
  } else if (reply.live) {
    res = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024,
                                            &read_nothing, nullptr, nullptr);
  } else {
    res = MHD_create_response_from_buffer(reply.body.size(), reply.body.data(),
                                          MHD_RESPMEM_MUST_COPY);
  }
  if (!res) return MHD_NO;
  if (reply.live && (http10 || !live_body)) {
    // HTTP/1.0 has no chunks: the body runs until the connection closes.
    // A HEAD is answered the same way, so that no chunk's end follows.
    MHD_set_response_options(
        res,
        static_cast<MHD_ResponseFlags>(MHD_RF_HTTP_1_0_SERVER |
                                       MHD_RF_HTTP_1_0_COMPATIBLE_STRICT),
        MHD_RO_END);
  }
  if (!reply.type.empty())
    MHD_add_response_header(res, MHD_HTTP_HEADER_CONTENT_TYPE,
                            reply.type.c_str());
  for (const auto &[name, value] : reply.headers)
    MHD_add_response_header(res, name.c_str(), value.c_str());
  MHD_Result ok =
      MHD_queue_response(c, static_cast<unsigned>(reply.status), res);
  MHD_destroy_response(res);
  return ok;
}

}  // namespace lumaserve
