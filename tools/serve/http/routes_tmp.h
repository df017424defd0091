// The gateway's HTTP routes and the rules every request must pass, apart
// from the engine that reads requests off connections: a request in, a
// reply out. A reply may be a live stream, which the engine drains from
// its subscriber and ends with Gateway::close().
//
// Thread safety: handle() may be called from any number of threads at
// once; the routes keep no state of their own.
#ifndef LUMATUNER_SERVE_HTTP_ROUTES_H
#define LUMATUNER_SERVE_HTTP_ROUTES_H

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lineup/scan_job.h"
#include "streams/gateway.h"

namespace lumaserve {

class GuideRoutes;

// Header that every state-changing request must carry. A page on another
// site cannot add it without the browser asking this server first, and
// this server never allows it.
constexpr const char *kActionHeader = "X-Lumatuner-Action";
constexpr size_t kMaxBody = 4096;
constexpr size_t kMaxPath = 256;

struct HttpRequest {
  std::string method;
  std::string path;  // decoded, without the query
  bool http10 = false;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The query's arguments, decoded; a repeated one keeps its first value.
  std::map<std::string, std::string> query;
  // The address the client reached, "A.B.C.D:PORT": URLs name it when the
  // request names no host.
  std::string local;

  std::string header(const std::string &lower_name) const;
};

struct HttpReply {
  int status = 200;
  std::string type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A live stream's headers (a HEAD) or, with a subscriber, its body too.
  bool live = false;
  std::shared_ptr<Subscriber> subscriber;
  std::shared_ptr<ProgramStream> stream;
  // A body read from this file instead: file_length bytes from
  // file_offset.
  std::string file;
  uint64_t file_offset = 0, file_length = 0;
};

class HttpRoutes {
 public:
  // `public_url` ("http://name:port", may be empty) names the gateway in
  // the URLs it hands out, and its host is one a request may name.
  HttpRoutes(Gateway *gateway, ScanJob *scan, std::string public_url);
  ~HttpRoutes();

  HttpReply handle(const HttpRequest &req) const;
  Gateway *gateway() const { return gateway_; }

 private:
  // The refusal of a request that breaks a rule; false when it passes.
  bool refused(const HttpRequest &req, HttpReply *reply) const;
  bool host_allowed(const std::string &host_header) const;
  std::string base_url(const HttpRequest &req) const;

  HttpReply get(const HttpRequest &req) const;
  HttpReply stream(const HttpRequest &req, const std::string &key) const;
  HttpReply tuner(const std::string &box, const std::string &tuner,
                  const std::string &what) const;
  HttpReply post_scan(const HttpRequest &req) const;

  Gateway *const gateway_;
  ScanJob *const scan_;
  const std::string public_url_;
  std::string public_host_;  // the host part of public_url_
  std::unique_ptr<GuideRoutes> guide_;
};

// "name" of "name:port", "[v6]" of "[v6]:port".
std::string host_part(const std::string &host_header);

}  // namespace lumaserve

#endif
