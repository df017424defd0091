/*
 * Turns HTTP requests into calls on the gateway, its line-up and the scan job, and their answers
 * into JSON, plain text, a playlist or an open-ended video reply. A request first meets the
 * guards, which refuse it with a status and a reason or let it through to the routes. An error
 * reply that still has no body gets one from the error handler. install() puts limits, guards and
 * routes on whichever server it is given, and the constructor uses it on the front's own. bind()
 * must succeed before listen(), which serves on the port bound there.
 */
#include "http_front.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <regex>

#include "page.h"

namespace lumaserve {

namespace {

// The non-empty body set here makes the error handler in guards() leave the reply alone, so the
// caller's reason is what the client reads.
void error(httplib::Response &res, int status, const std::string &reason) {
  res.status = status;
  res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

void json_reply(httplib::Response &res, const nlohmann::json &j,
                int status = 200) {
  // A 200 is left to the server, which makes it 206 for a Range request:
  // part of a document must not pass for the whole.
  if (status != 200) res.status = status;
  // A box's texts (a model, a lock word) may be any bytes; they must not
  // make the reply fail.
  res.set_content(
      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
      "application/json");
}

// Reads a box id in hexadecimal: "12ab" gives 4779. strtoul stops at the first character it cannot
// use, so anything but the terminator at end means trailing text. The empty string needs its own
// test because it also ends at the terminator. On failure *out keeps its old value.
bool parse_box(const std::string &text, uint32_t *out) {
  char *end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Map names a scan request may give.
bool parse_maps(const nlohmann::json &body, uint32_t *mask) {
  // These are the names map_name() in the scan job writes into a line-up, so the two lists must
  // change together.
  static const std::pair<const char *, uint32_t> kMaps[] = {
      {"us-bcast", LUMATUNER_CHANNEL_MAP_US_BCAST},
      {"us-cable", LUMATUNER_CHANNEL_MAP_US_CABLE},
      {"us-hrc", LUMATUNER_CHANNEL_MAP_US_HRC},
      {"us-irc", LUMATUNER_CHANNEL_MAP_US_IRC},
      {"uk-bcast", LUMATUNER_CHANNEL_MAP_UK_BCAST},
      {"nz-bcast", LUMATUNER_CHANNEL_MAP_NZ_BCAST}};
  *mask = 0;
  // A missing list, like an empty one, leaves the mask 0, which the scan job replaces with a mask
  // it gets from its first tuner's device.
  if (!body.contains("maps")) return true;
  if (!body["maps"].is_array()) return false;
  for (const auto &m : body["maps"]) {
    if (!m.is_string()) return false;
    bool known = false;
    for (const auto &k : kMaps)
      if (m.get<std::string>() == k.first) {
        *mask |= k.second;
        known = true;
      }
    // One unknown name refuses the whole request instead of scanning fewer plans than were asked
    // for. Naming a plan twice does no more than set its bit again.
    if (!known) return false;
  }
  return true;
}

// A POST must name this host by address or as localhost: a page whose own
// name was made to point here (DNS rebinding) gives its own name instead.
bool host_is_local_name(const std::string &host_header) {
  // Cuts the port off: "localhost:8080" gives "localhost". Without a colon rfind gives npos and
  // the whole text stays. A missing header leaves an empty name, which fails both tests below, and
  // so does an IPv6 address, since only dotted IPv4 is parsed.
  std::string host = host_header.substr(0, host_header.rfind(':'));
  in_addr a;
  return host == "localhost" || inet_pton(AF_INET, host.c_str(), &a) == 1;
}

}  // namespace

HttpFront::HttpFront(Gateway *gateway, ScanJob *scan)
    : gateway_(gateway), scan_(scan) {
  // A thread per connection: every stream client holds one for as long
  // as it plays.
  server_.new_task_queue = [] { return new httplib::ThreadPool(96); };
  install(&server_);
}

void HttpFront::install(httplib::Server *server) {
  server->set_read_timeout(kIdleSeconds, 0);
  server->set_write_timeout(kIdleSeconds, 0);
  server->set_keep_alive_timeout(kIdleSeconds);
  server->set_payload_max_length(kMaxBody);
  guards(server);
  routes(server);
}

bool HttpFront::bind(const std::string &host, int port) {
  // Kept for base_url(), which falls back on them when the Host header is unusable.
  host_ = host;
  port_ = port;
  return server_.bind_to_port(host.c_str(), port);
}

bool HttpFront::listen() { return server_.listen_after_bind(); }

std::string HttpFront::base_url(const httplib::Request &req) const {
  // The Host the client used, when it looks like one; else the listen
  // address.
  std::string host = req.get_header_value("Host");
  static const std::regex kHost("[A-Za-z0-9.\\-]{1,253}(:[0-9]{1,5})?");
  // The whole header must match, so no space, slash or line break gets from it into the playlist
  // lines built on this base. A bracketed IPv6 host does not match either and gets the listen
  // address instead.
  if (host.empty() || !std::regex_match(host, kHost))
    host = host_ + ":" + std::to_string(port_);
  return "http://" + host;
}

void HttpFront::guards(httplib::Server *server) {
  // Runs before a route is chosen: Handled sends the reply as it stands, Unhandled goes on to the
  // routes. The path limit holds for every method, the three checks after it only for POST.
  server->set_pre_routing_handler([](const httplib::Request &req,
                                     httplib::Response &res) {
    if (req.path.size() > kMaxPath) {
      error(res, 414, "path too long");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST") {
      if (req.get_header_value(kActionHeader) != "1") {
        error(res, 403,
              std::string("POST needs the header ") + kActionHeader + ": 1");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!host_is_local_name(req.get_header_value("Host"))) {
        error(res, 403, "POST must name this host by its address");
        return httplib::Server::HandlerResponse::Handled;
      }
      // A prefix test, so "application/json; charset=utf-8" passes too. An HTML form cannot send
      // this type.
      if (req.get_header_value("Content-Type").rfind("application/json", 0) !=
          0) {
        error(res, 415, "POST needs a JSON body");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server->set_error_handler(
      [](const httplib::Request &, httplib::Response &res) {
        // A guard or route that gave its own reason has filled the body; only bare statuses get a
        // text below.
        if (!res.body.empty()) return;
        switch (res.status) {
          case 404:
            error(res, 404, "no such path");
            break;
          case 413:
            error(res, 413, "request body too large");
            break;
          case 400:
            error(res, 400, "bad request");
            break;
          default:
            error(res, res.status, "request refused");
        }
      });
}

void HttpFront::routes(httplib::Server *server) {
  server->Get("/", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(reinterpret_cast<const char *>(kPage), kPageSize,
                    "text/html; charset=utf-8");
    // The page may use its inline script and style and otherwise load from this host alone;
    // frame-ancestors keeps other pages from framing it.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; style-src 'unsafe-inline'; "
                   "script-src 'unsafe-inline'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
  });

  // The pattern has room for both forms of stream key, such as 9.1 and 533000000-3.
  server->Get(
      R"(/stream/([0-9A-Za-z.\-]{1,40}))",
      [this](const httplib::Request &req, httplib::Response &res) {
        OpenResult r = gateway_->open(req.matches[1]);
        if (r.status != 200) return error(res, r.status, r.reason);
        res.set_header("Cache-Control", "no-store");
        // The callbacks below run after this handler has returned, so they hold the subscriber and
        // stream by shared pointer rather than by reference to r.
        auto sub = r.subscriber;
        auto stream = r.stream;
        Gateway *gateway = gateway_;
        // The provider is called again as long as it returns true. The last callback runs when the
        // server is done with the reply, whether it completed or broke off, and is what gives the
        // subscription back to the gateway.
        res.set_chunked_content_provider(
            "video/mp2t",
            [sub](size_t, httplib::DataSink &sink) {
              // The wait is bounded so that a quiet stream hands control back to the server twice
              // a second. No chunk then means "ask again" unless the subscriber has been closed,
              // which ends the reply.
              auto chunk = sub->pop(std::chrono::milliseconds(500));
              if (chunk) return sink.write(chunk->data(), chunk->size());
              return !sub->closed();
            },
            [gateway, sub, stream](bool) { gateway->close(stream, sub); });
      });

  server->Get(
      "/api/lineup", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(gateway_->lineup()->document(), "application/json");
      });

  server->Get("/api/programs", [this](const httplib::Request &req,
                                      httplib::Response &res) {
    json_reply(res, gateway_->lineup()->programs_json(base_url(req)));
  });

  server->Get("/playlist.m3u", [this](const httplib::Request &req,
                                      httplib::Response &res) {
    std::string base = base_url(req);
    std::string m3u = "#EXTM3U\n";
    for (const Program &p : gateway_->lineup()->programs()) {
      std::string key = program_key(p);
      std::string title = key + (p.name.empty() ? "" : " " + p.name);
      // A line break would split the entry, and a comma is what separates the duration from the
      // title, so "9.1 News, Local" is listed as "9.1 News  Local".
      for (char &c : title)
        if (c == '\n' || c == '\r' || c == ',') c = ' ';
      m3u += "#EXTINF:-1," + title + "\n" + base + "/stream/" + key + "\n";
    }
    res.set_content(m3u, "audio/x-mpegurl");
  });

  server->Get("/api/boxes",
              [this](const httplib::Request &, httplib::Response &res) {
                json_reply(res, gateway_->boxes());
              });

  server->Get(
      R"(/api/tuners/([0-9A-Fa-f]{1,8})/([0-9]{1,2})/(status|plot))",
      [this](const httplib::Request &req, httplib::Response &res) {
        uint32_t box = 0;
        // The result needs no test: the route admits one to eight hex digits, which always fit 32
        // bits. Likewise two decimal digits cannot make stoul throw.
        parse_box(req.matches[1], &box);
        uint32_t tuner = static_cast<uint32_t>(std::stoul(req.matches[2]));
        int status = 500;
        nlohmann::json j = req.matches[3] == "status"
                               ? gateway_->tuner_status(box, tuner, &status)
                               : gateway_->tuner_plot(box, tuner, &status);
        if (status == 404) return error(res, 404, "no such tuner");
        if (status != 200) return error(res, status, "the box does not answer");
        json_reply(res, j);
      });

  server->Get("/api/scan",
              [this](const httplib::Request &, httplib::Response &res) {
                json_reply(res, scan_->progress());
              });

  server->Post(
      "/api/scan", [this](const httplib::Request &req, httplib::Response &res) {
        // With exceptions turned off, bad JSON, an empty body included, comes back as a discarded
        // value and gets a 400 below.
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
          return error(res, 400, "the body must be a JSON object");
        uint32_t mask = 0;
        if (!parse_maps(body, &mask))
          return error(res, 400, "\"maps\" must list channel plans by name");
        std::string reason;
        // The type is checked first because value() throws when the key holds something other than
        // a boolean.
        if (body.contains("replace") && !body["replace"].is_boolean())
          return error(res, 400, "\"replace\" must be true or false");
        bool replace = body.value("replace", false);
        int status = scan_->start(mask, replace, &reason);
        // 202 means the scan has only begun; the client follows it with GET /api/scan. Other
        // statuses come with the scan job's reason.
        if (status != 202) return error(res, status, reason);
        json_reply(res, scan_->progress(), 202);
      });
}

}  // namespace lumaserve
