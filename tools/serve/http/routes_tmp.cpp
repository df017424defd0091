/*
 * Answers requests from the gateway, the scan job and the guide. handle() applies the rules in
 * refused(), offers the request to the recordings, then splits by method: get() compares the path
 * with each known one, while a POST starts a scan or a discovery. Answers that contain URLs take
 * their start from base_url(), which relies on the Host check having passed. gateway_ and scan_
 * are not owned and must outlive this object.
 */
#include "http/routes_tmp.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <regex>

#include "guide/routes.h"
#include "guide/status.h"
#include "lineup/playlist.h"
#include "page.h"
#include "recordings/routes.h"

namespace lumaserve {

namespace {

// The reply is returned by value, so a caller can still add to it, as handle() adds Allow to its
// 405.
HttpReply error(int status, const std::string &reason) {
  HttpReply r;
  r.status = status;
  r.type = "text/plain; charset=utf-8";
  r.body = reason + "\n";
  return r;
}

HttpReply json_reply(const nlohmann::json &j, int status = 200) {
  HttpReply r;
  r.status = status;
  r.type = "application/json";
  // A box's texts (a model, a lock word) may be any bytes; they must not
  // make the reply fail.
  r.body =
      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return r;
}

// Reads a box id in hexadecimal: "1040ABCD" gives 0x1040ABCD. *out is written only on success.
bool parse_box(const std::string &text, uint32_t *out) {
  char *end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  // *end is not the terminator when a character that is no hex digit stopped the parse. Where
  // unsigned long has 64 bits, "100000000" parses but exceeds 32 bits, hence the upper bound.
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Map names a scan request may give.
bool parse_maps(const nlohmann::json &body, uint32_t *mask) {
  static const std::pair<const char *, uint32_t> kMaps[] = {
      {"us-bcast", LUMATUNER_CHANNEL_MAP_US_BCAST},
      {"us-cable", LUMATUNER_CHANNEL_MAP_US_CABLE},
      {"us-hrc", LUMATUNER_CHANNEL_MAP_US_HRC},
      {"us-irc", LUMATUNER_CHANNEL_MAP_US_IRC},
      {"uk-bcast", LUMATUNER_CHANNEL_MAP_UK_BCAST},
      {"nz-bcast", LUMATUNER_CHANNEL_MAP_NZ_BCAST}};
  *mask = 0;
  // No "maps" at all is valid and leaves the mask 0, as an empty list does; scan_->start()
  // receives that 0.
  if (!body.contains("maps")) return true;
  if (!body["maps"].is_array()) return false;
  for (const auto &m : body["maps"]) {
    // get<std::string>() below would throw on a number or an object, so the type is tested first.
    if (!m.is_string()) return false;
    bool known = false;
    for (const auto &k : kMaps)
      if (m.get<std::string>() == k.first) {
        *mask |= k.second;
        known = true;
      }
    // One unknown name fails the whole request instead of being skipped. The mask may be partly
    // filled by then, so a caller must not use it after false.
    if (!known) return false;
  }
  return true;
}

bool is_ip_literal(const std::string &host) {
  in_addr a4;
  in6_addr a6;
  // inet_pton() takes only the full dotted form with four numbers, so a name that merely starts
  // with digits is no address.
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
  return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
         inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1;
}

bool lower_equal(const std::string &a, const std::string &b) {
  // With equal sizes settled here, the loop can index both strings by i.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::string host_part(const std::string &host_header) {
  size_t colon = host_header.rfind(':');
  size_t bracket = host_header.rfind(']');
  // The last colon starts a port only when it comes after any closing bracket: "[::1]:80" is cut
  // to "[::1]", while "[::1]" has its last colon at 2, before the bracket at 4, and stays whole.
  if (colon == std::string::npos ||
      (bracket != std::string::npos && colon < bracket))
    return host_header;
  return host_header.substr(0, colon);
}

std::string HttpRequest::header(const std::string &lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// The gateway is used right here, so it must not be null. The guide is passed as a function, so
// gateway->guide() runs when GuideRoutes asks for it, not once at construction.
HttpRoutes::HttpRoutes(Gateway *gateway, ScanJob *scan, std::string public_url)
    : gateway_(gateway),
      scan_(scan),
      public_url_(std::move(public_url)),
      guide_(std::make_unique<GuideRoutes>(
          gateway->lineup(), [gateway] { return gateway->guide(); })) {
  if (!public_url_.empty()) {
    // What follows "//" is cut at the first slash and then at the port: "name:8080/x" becomes
    // "name:8080", then "name". With no slash, find() gives npos and substr() keeps everything.
    std::string rest = public_url_.substr(public_url_.find("//") + 2);
    public_host_ = host_part(rest.substr(0, rest.find('/')));
  }
}

// Defined here because the header only declares GuideRoutes, and unique_ptr needs the complete
// type to delete it.
HttpRoutes::~HttpRoutes() = default;

// A request must name this gateway by an address, as localhost or by its
// public name: a page whose own name was made to point here (DNS
// rebinding) gives its own name instead, and may not read or start
// anything. A request with no Host at all (HTTP/1.0) comes from no page.
bool HttpRoutes::host_allowed(const std::string &host_header) const {
  if (host_header.empty()) return true;
  std::string host = host_part(host_header);
  std::string port = host_header.substr(host.size());
  // The colon is part of this text: ":8080" passes, ":123456" is too long, and the search for a
  // non-digit starts at 1 to step over the colon.
  if (!port.empty() &&
      (port.size() > 6 ||
       port.find_first_not_of("0123456789", 1) != std::string::npos))
    return false;
  // Without a public URL public_host_ is empty, and so is the name in a Host like ":80"; the test
  // for empty keeps those two from matching.
  return lower_equal(host, "localhost") || is_ip_literal(host) ||
         (!public_host_.empty() && lower_equal(host, public_host_));
}

std::string HttpRoutes::base_url(const HttpRequest &req) const {
  if (!public_url_.empty()) return public_url_;
  // The Host the client used (host_allowed() has checked it), unless it
  // names no address a player elsewhere could reach.
  std::string host = req.header("host");
  std::string name = host_part(host);
  // req.local replaces name and port together, as it carries its own port.
  if (host.empty() || name == "0.0.0.0" || name == "[::]") host = req.local;
  return "http://" + host;
}

// Stops at the first broken rule. *reply is written only when the result is true.
bool HttpRoutes::refused(const HttpRequest &req, HttpReply *reply) const {
  // The limit applies to the decoded path: 256 bytes pass, 257 do not.
  if (req.path.size() > kMaxPath) {
    *reply = error(414, "path too long");
    return true;
  }
  if (!host_allowed(req.header("host"))) {
    *reply = error(403, "the Host must name this gateway by its address");
    return true;
  }
  if (req.method == "POST" || req.method == "DELETE") {
    if (req.header("x-lumatuner-action") != "1") {
      *reply =
          error(403, req.method + " needs the header " + kActionHeader + ": 1");
      return true;
    }
  }
  if (req.method == "POST") {
    // rfind() from position 0 can match only at the start, so parameters after the type are
    // allowed, while a missing header reads as "" and is refused.
    if (req.header("content-type").rfind("application/json", 0) != 0) {
      *reply = error(415, "POST needs a JSON body");
      return true;
    }
  }
  return false;
}

HttpReply HttpRoutes::handle(const HttpRequest &req) const {
  HttpReply reply;
  if (refused(req, &reply)) return reply;
  // This comes before any test of the method, so recordings can answer methods that the rest of
  // this function refuses, such as DELETE.
  if (recording_route(gateway_->recorder(), req, base_url(req), &reply))
    return reply;
  if (req.method == "GET" || req.method == "HEAD") return get(req);
  if (req.method == "POST") {
    if (req.path == "/api/scan") return post_scan(req);
    if (req.path == "/api/discover") {
      // Answers at once; what is found shows in /api/boxes.
      gateway_->discover_soon();
      return json_reply({{"discovering", true}}, 202);
    }
    return error(404, "no such path");
  }
  reply = error(405, "method not allowed");
  reply.headers.push_back({"Allow", "GET, HEAD, POST"});
  return reply;
}

HttpReply HttpRoutes::get(const HttpRequest &req) const {
  // Function statics are compiled once, on first use, and that initialisation is thread-safe, so
  // concurrent requests can share the patterns.
  static const std::regex kStream(R"(/stream/([0-9A-Za-z.\-]{1,40}))");
  static const std::regex kTuner(
      R"(/api/tuners/([0-9A-Fa-f]{1,8})/([0-9]{1,2})/(status|plot))");
  const std::string &path = req.path;
  std::smatch m;
  if (path == "/") {
    HttpReply r;
    r.type = "text/html; charset=utf-8";
    // The length is given explicitly, so the page needs no terminating zero.
    r.body.assign(reinterpret_cast<const char *>(kPage), kPageSize);
    // The page's styles and scripts are inline, which the policy must permit by name; everything
    // else may load only from this server, and no site may show the page in a frame.
    r.headers = {{"Content-Security-Policy",
                  "default-src 'self'; style-src 'unsafe-inline'; "
                  "script-src 'unsafe-inline'; frame-ancestors 'none'"},
                 {"X-Content-Type-Options", "nosniff"}};
    return r;
  }
  if (std::regex_match(path, m, kStream)) return stream(req, m[1]);
  if (path == "/api/lineup") {
    HttpReply r;
    r.type = "application/json";
    // The document goes out as the lineup gives it, with no json_reply() around it.
    r.body = gateway_->lineup()->document();
    return r;
  }
  if (path == "/api/programs")
    return json_reply(gateway_->lineup()->programs_json(base_url(req)));
  if (path == "/playlist.m3u") {
    HttpReply r;
    r.type = "audio/x-mpegurl";
    lt::Lineup lineup = gateway_->lineup()->lineup();
    // The playlist is given the first device's id, or 0 when the lineup has no device.
    uint32_t box = lineup.devices.empty() ? 0 : lineup.devices[0].id;
    std::string base = base_url(req);
    r.body = playlist_m3u(gateway_->lineup()->programs(), base, box,
                          base + "/guide.xml");
    return r;
  }
  if (path == "/guide.xml") return guide_->xmltv(req);
  if (path == "/api/guide") return guide_->api(req);
  static const std::regex kPlay(R"(/play/([0-9A-Za-z.\-]{1,40})\.m3u)");
  if (std::regex_match(path, m, kPlay)) {
    // One entry: a browser hands it to the system's player, which plays
    // the stream, instead of downloading the stream itself.
    Program p;
    if (!gateway_->lineup()->find(m[1], &p))
      return error(404, "no such program");
    HttpReply r;
    r.type = "audio/x-mpegurl";
    lt::Lineup lineup = gateway_->lineup()->lineup();
    uint32_t box = lineup.devices.empty() ? 0 : lineup.devices[0].id;
    r.body = playlist_m3u({p}, base_url(req), box);
    return r;
  }
  if (path == "/api/boxes") return json_reply(gateway_->boxes());
  // The pattern has already bounded the three parts, and tuner() depends on that when it converts
  // them.
  if (std::regex_match(path, m, kTuner)) return tuner(m[1], m[2], m[3]);
  if (path == "/api/scan") return json_reply(scan_->progress());
  if (path == "/api/guide/status")
    return json_reply(guide_status_json(gateway_));
  return error(404, "no such path");
}

HttpReply HttpRoutes::stream(const HttpRequest &req,
                             const std::string &key) const {
  HttpReply r;
  r.type = "video/mp2t";
  r.headers = {{"Cache-Control", "no-store"}};
  if (req.method == "HEAD") {
    // What a GET would answer, without taking a tuner for it.
    Program p;
    if (!gateway_->lineup()->find(key, &p))
      return error(404, "no such program");
    r.live = true;
    return r;
  }
  // open() comes after the HEAD branch because this is the call that may take a tuner. On any
  // status but 200 its status and reason become the reply, and subscriber and stream are left
  // alone.
  OpenResult o = gateway_->open(key);
  if (o.status != 200) return error(o.status, o.reason);
  r.live = true;
  r.subscriber = o.subscriber;
  r.stream = o.stream;
  return r;
}

HttpReply HttpRoutes::tuner(const std::string &box_text,
                            const std::string &tuner_text,
                            const std::string &what) const {
  uint32_t box = 0;
  // The result can be ignored: kTuner admits one to eight hex digits, so the largest value is
  // FFFFFFFF. Likewise the tuner has at most two decimal digits, and stoul() cannot throw. A new
  // caller would have to keep to both limits.
  parse_box(box_text, &box);
  uint32_t tuner = static_cast<uint32_t>(std::stoul(tuner_text));
  // Starting at 500 means that a call which leaves the status unset counts as a failure.
  int status = 500;
  nlohmann::json j = what == "status"
                         ? gateway_->tuner_status(box, tuner, &status)
                         : gateway_->tuner_plot(box, tuner, &status);
  if (status == 404) return error(404, "no such tuner");
  if (status != 200) return error(status, "the box does not answer");
  return json_reply(j);
}

HttpReply HttpRoutes::post_scan(const HttpRequest &req) const {
  // With exceptions off, a malformed body yields a discarded value instead of a throw.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  // An array or a bare number is valid JSON, but value() below would throw on it.
  if (body.is_discarded() || !body.is_object())
    return error(400, "the body must be a JSON object");
  uint32_t mask = 0;
  if (!parse_maps(body, &mask))
    return error(400, "\"maps\" must list channel plans by name");
  // value() falls back to false only when the key is absent; a value of another type, such as
  // "yes", would make it throw, so it is refused here. A body of {} therefore starts a scan with
  // mask 0 and replace false.
  if (body.contains("replace") && !body["replace"].is_boolean())
    return error(400, "\"replace\" must be true or false");
  bool replace = body.value("replace", false);
  std::string reason;
  int status = scan_->start(mask, replace, &reason);
  // 202 is the only success; any other status goes to the client with the reason start() gave.
  if (status != 202) return error(status, reason);
  return json_reply(scan_->progress(), 202);
}

}  // namespace lumaserve
