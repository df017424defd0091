// The gateway's one route table. Each feature adds its routes (the
// methods, a pattern of the path and a handler) before serving begins;
// the router then answers every request: the request rules first, then
// the route whose pattern and method fit, else 404 for a path no route
// has or 405, with Allow, for a method none of the path's routes takes.
// Every refusal is worded for the path asked: a JSON object
// {"error": reason} under /api/, a line of text elsewhere.
//
// Thread safety: add() from one thread before serving; handle() from any
// number of threads at once afterwards. The router keeps no state of its
// own beyond the table.
#ifndef LUMATUNER_SERVE_HTTP_ROUTER_H
#define LUMATUNER_SERVE_HTTP_ROUTER_H

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "http/public_url.h"
#include "http/reply.h"
#include "http/request.h"

namespace lumaserve {

// The pattern's groups, in order; "" for one that took no part.
using PathArgs = std::vector<std::string>;
using RouteHandler =
    std::function<HttpReply(const HttpRequest &req, const PathArgs &args)>;

// The methods of a route that reads: a HEAD is answered as its GET, less
// the body.
inline const std::vector<std::string> kRead = {"GET", "HEAD"};

class Router {
 public:
  // `url` outlives the router; the Host rule asks it. A longer path than
  // `max_path` is refused.
  Router(const PublicUrl *url, size_t max_path)
      : url_(url), max_path_(max_path) {}

  // `pattern` is a regular expression (ECMAScript) that the whole path,
  // decoded and without the query, must match.
  void add(const std::vector<std::string> &methods, const std::string &pattern,
           RouteHandler handler);
  HttpReply handle(const HttpRequest &req) const;

 private:
  struct Route {
    std::vector<std::string> methods;
    std::regex pattern;
    RouteHandler handler;
  };

  HttpReply dispatch(const HttpRequest &req) const;

  const PublicUrl *const url_;
  const size_t max_path_;
  std::vector<Route> routes_;
};

}  // namespace lumaserve

#endif
