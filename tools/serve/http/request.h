// A request as the routes see it, apart from the engine that read it off
// its connection.
#ifndef LUMATUNER_SERVE_HTTP_REQUEST_H
#define LUMATUNER_SERVE_HTTP_REQUEST_H

#include <cstddef>
#include <map>
#include <string>

namespace lumaserve {

// Header that every state-changing request must carry. A page on another
// site cannot add it without the browser asking this server first, and
// this server never allows it.
constexpr const char *kActionHeader = "X-Lumatuner-Action";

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

  // The header's value; "" when it was not sent.
  std::string header(const std::string &lower_name) const;
};

}  // namespace lumaserve

#endif
