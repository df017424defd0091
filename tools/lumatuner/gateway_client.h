// A small HTTP/1.1 client for the commands that speak to a running
// `lumatuner serve`: one request per connection, a body of known length
// or read to the close.
//
// Thread safety: no shared state; calls may run on any thread.
#ifndef LUMATUNER_TOOL_GATEWAY_CLIENT_H
#define LUMATUNER_TOOL_GATEWAY_CLIENT_H

#include <string>

namespace lt {

struct HttpAnswer {
  int status = 0;  // 0: no answer; then `error` says why
  std::string body;
  std::string error;
};

// `base` is "http://host:port" (host a name or an IPv4 address; the port
// defaults to 80). POST and DELETE carry the header the gateway asks of
// requests that change something. Waits at most `timeout_ms` in all.
HttpAnswer http_request(const std::string &base, const std::string &method,
                        const std::string &path, const std::string &body,
                        int timeout_ms = 10000);

}  // namespace lt

#endif
