// The gateway's HTTP side: routes for streams, the line-up, the playlist,
// the JSON API and the page, with the rules that keep a browser on another
// site, a broken client or a slow one from doing harm.
//
// Thread safety: listen() blocks on the calling thread and serves on a
// pool of its own; stop() may be called from any thread.
#ifndef LUMATUNER_SERVE_HTTP_FRONT_H
#define LUMATUNER_SERVE_HTTP_FRONT_H

#include <httplib.h>

#include <string>

#include "gateway.h"
#include "scan_job.h"

namespace lumaserve {

// Header that every state-changing request must carry. A page on another
// site cannot add it without the browser asking this server first, and
// this server never allows it.
constexpr const char *kActionHeader = "X-Lumatuner-Action";
constexpr size_t kMaxBody = 4096;
constexpr size_t kMaxPath = 256;
constexpr time_t kIdleSeconds = 5;

class HttpFront {
 public:
  HttpFront(Gateway *gateway, ScanJob *scan);

  // Binds; false when the address cannot be had.
  bool bind(const std::string &host, int port);
  // Serves until stop().
  bool listen();
  void stop() { server_.stop(); }

  // Puts the gateway's limits, request rules and routes on `server`, as
  // the front's own has them: a test may then feed it requests of its own.
  void install(httplib::Server *server);

 private:
  // What every request must satisfy, and the one-line reason of each
  // refusal.
  void guards(httplib::Server *server);
  void routes(httplib::Server *server);
  std::string base_url(const httplib::Request &req) const;

  Gateway *const gateway_;
  ScanJob *const scan_;
  httplib::Server server_;
  std::string host_;
  int port_ = 0;
};

}  // namespace lumaserve

#endif
