/*
 * Judges the Host a request sends and makes the base of the URLs handed out. host_part() cuts the
 * port off both the configured URL and the request's Host, so the two compare name to name. base()
 * trusts the Host it copies, so host_allowed() must have passed the request first.
 */
#include "http/public_url.h"

#include <arpa/inet.h>

#include <cctype>
#include <utility>

namespace lumaserve {

namespace {

// An IPv6 address counts only in its brackets, as a Host must write it; inet_pton() wants the bare
// text between them.
bool is_ip_literal(const std::string &host) {
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
  return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
         inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1;
}

bool lower_equal(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  // tolower() is undefined for a negative char, hence the casts.
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// "name" of "name:port", "[v6]" of "[v6]:port".
std::string host_part(const std::string &host_header) {
  size_t colon = host_header.rfind(':');
  size_t bracket = host_header.rfind(']');
  // In "[::1]" the last colon lies inside the brackets and starts no port.
  if (colon == std::string::npos ||
      (bracket != std::string::npos && colon < bracket))
    return host_header;
  return host_header.substr(0, colon);
}

}  // namespace

PublicUrl::PublicUrl(std::string url) : url_(std::move(url)) {
  if (!url_.empty()) {
    std::string rest = url_.substr(url_.find("//") + 2);
    host_ = host_part(rest.substr(0, rest.find('/')));
  }
}

bool PublicUrl::host_allowed(const std::string &host_header) const {
  if (host_header.empty()) return true;
  std::string host = host_part(host_header);
  // The port keeps its colon: ":8080" is five characters, and six allow five digits.
  std::string port = host_header.substr(host.size());
  if (!port.empty() &&
      (port.size() > 6 ||
       port.find_first_not_of("0123456789", 1) != std::string::npos))
    return false;
  // Host ":80" has an empty name, which would equal an unset host_ without the last test.
  return lower_equal(host, "localhost") || is_ip_literal(host) ||
         (!host_.empty() && lower_equal(host, host_));
}

std::string PublicUrl::base(const HttpRequest &req) const {
  if (!url_.empty()) return url_;
  // The Host the client used (host_allowed() has checked it), unless it
  // names no address a player elsewhere could reach.
  std::string host = req.header("host");
  std::string name = host_part(host);
  if (host.empty() || name == "0.0.0.0" || name == "[::]") host = req.local;
  return "http://" + host;
}

}  // namespace lumaserve
