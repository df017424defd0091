// The gateway's HTTP engine: libmicrohttpd with a thread per connection,
// under limits that keep a broken, slow or hostile client from holding
// more than its share. Its own bounds: connections in all and per client
// address; memory per connection (request line and headers together);
// a deadline for a whole request, head and body, counted from the
// connection's start or the end of its previous request; a stream whose
// client went away is noticed within a second even when nothing flows.
// A request never waits for another connection's thread, so the API and
// the page are answered beside any number of streams up to the limits.
//
// Thread safety: bind() and start() from one thread, before stop(); stop()
// from any thread, once. The engine's threads call the handler, which
// may be called at once.
#ifndef LUMATUNER_SERVE_HTTP_FRONT_H
#define LUMATUNER_SERVE_HTTP_FRONT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <microhttpd.h>

#include "http/limits.h"
#include "http/reply.h"
#include "http/request.h"

namespace lumaserve {

// What answers each request that the engine has read whole.
using HttpHandler = std::function<HttpReply(const HttpRequest &)>;

class HttpFront {
 public:
  explicit HttpFront(HttpHandler handler, HttpLimits limits = HttpLimits());
  ~HttpFront();
  HttpFront(const HttpFront &) = delete;
  HttpFront &operator=(const HttpFront &) = delete;

  // Binds host:port (port 0: any) for this process alone: a second
  // gateway on the port is refused. False with the reason.
  bool bind(const std::string &host, int port, std::string *why);
  // Serves on threads of its own until stop().
  bool start(std::string *why);
  void stop();
  int port() const { return port_; }

  // Called with each request the handler sees, before it answers it.
  void set_observer(std::function<void(const HttpRequest &)> observer) {
    observer_ = std::move(observer);
  }

 private:
  struct Request;
  struct Watch {
    int fd = -1;
    std::chrono::steady_clock::time_point since;
    bool routed = false;  // the request is whole; its deadline is met
    bool cut = false;
  };

  static MHD_Result on_request(void *cls, MHD_Connection *c, const char *url,
                               const char *method, const char *version,
                               const char *upload, size_t *upload_size,
                               void **req_cls);
  static void on_completed(void *cls, MHD_Connection *c, void **req_cls,
                           MHD_RequestTerminationCode why);
  static void on_connection(void *cls, MHD_Connection *c, void **socket_cls,
                            MHD_ConnectionNotificationCode what);
  MHD_Result answer(MHD_Connection *c, Request *r, const char *url,
                    const char *method, const char *version);
  MHD_Result send(MHD_Connection *c, HttpReply reply, bool http10);
  // Cuts connections whose request is past its deadline.
  void watch_deadlines();

  const HttpHandler handler_;
  const HttpLimits limits_;
  std::function<void(const HttpRequest &)> observer_;
  int listen_fd_ = -1;
  int port_ = 0;
  MHD_Daemon *daemon_ = nullptr;

  std::mutex mu_;  // guards the members below
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<MHD_Connection *, Watch> watches_;
  std::thread watcher_;
};

}  // namespace lumaserve

#endif
