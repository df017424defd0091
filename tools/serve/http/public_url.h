// How clients name this gateway: the public URL it was given, if any, and
// the Host a request sends. A request must name the gateway by an address,
// as localhost or by its public name; URLs handed out begin with the
// public URL, else with the Host the client used.
#ifndef LUMATUNER_SERVE_HTTP_PUBLIC_URL_H
#define LUMATUNER_SERVE_HTTP_PUBLIC_URL_H

#include <string>

#include "http/request.h"

namespace lumaserve {

class PublicUrl {
 public:
  // `url` ("http://name:port", may be empty) names the gateway in the URLs
  // it hands out, and its host is one a request may name.
  explicit PublicUrl(std::string url);

  // A page whose own name was made to point here (DNS rebinding) gives
  // its own name, and may not read or start anything. A request with no
  // Host at all (HTTP/1.0) comes from no page.
  bool host_allowed(const std::string &host_header) const;
  // "http://host:port", as the URLs in an answer to `req` begin.
  std::string base(const HttpRequest &req) const;

 private:
  const std::string url_;
  std::string host_;  // the host part of url_
};

}  // namespace lumaserve

#endif
