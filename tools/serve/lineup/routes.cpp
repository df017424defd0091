/*
 * Answers the line-up's HTTP requests by asking the line-up store, the gateway or the scan job and
 * turning what they return into replies. add_lineup_routes ties each path pattern to a small
 * lambda, and the pattern's groups reach the handler as its arguments, so a handler may rely on
 * the limits the pattern sets. The lambdas copy plain pointers and own nothing. Streams differ
 * from the rest: their reply carries a live body instead of a finished text.
 */
#include "lineup/routes.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "lineup/playlist.h"
#include "page.h"
#include "plans.h"
#include "streams/stream_body.h"

namespace lumaserve {

namespace {

// A program's key as a path may give it.
constexpr const char *kKey = R"(([0-9A-Za-z.\-]{1,40}))";

HttpReply page() {
  HttpReply r;
  r.type = "text/html; charset=utf-8";
  // The length comes from kPageSize, so the page needs no terminating zero and may contain zero
  // bytes.
  r.body.assign(reinterpret_cast<const char *>(kPage), kPageSize);
  // 'unsafe-inline' lets the page's own inline styles and scripts run; everything else must come
  // from this server, and no other page may frame it.
  r.headers = {{"Content-Security-Policy",
                "default-src 'self'; style-src 'unsafe-inline'; "
                "script-src 'unsafe-inline'; frame-ancestors 'none'"},
               {"X-Content-Type-Options", "nosniff"}};
  return r;
}

// A stream refused, as the API has always answered it: a viewer refused
// for want of a tuner is told what holds them.
HttpReply refusal_of(const OpenOutcome &o) {
  int status = 500;
  switch (o.failure) {
    case OpenFailure::no_such_program:
      status = 404;
      break;
    case OpenFailure::shutting_down:
    case OpenFailure::no_free_tuner:
      status = 503;
      break;
    case OpenFailure::box_failed:
      status = 502;
      break;
    case OpenFailure::no_lock:
      status = 504;
      break;
    // These two keep the 500 set above. Without a default case, a compiler that checks enum
    // switches can point out a new failure that has no status yet.
    case OpenFailure::none:
    case OpenFailure::failed:
      break;
  }
  return error_reply(
      status, o.holders.empty() ? o.reason : o.reason + ": " + o.holders);
}

HttpReply stream(Gateway *gateway, const HttpRequest &req,
                 const std::string &key) {
  HttpReply r;
  r.type = "video/mp2t";
  r.headers = {{"Cache-Control", "no-store"}};
  if (req.method == "HEAD") {
    // What a GET would answer, without taking a tuner for it.
    Program p;
    if (!gateway->lineup()->find(key, &p))
      return error_reply(404, "no such program");
    r.live = true;
    return r;
  }
  // A GET takes its place on the stream here, before the reply is built; a refusal is thus still
  // an ordinary error reply, not a stream that breaks off.
  OpenOutcome o = gateway->open(key);
  if (!o.opened()) return refusal_of(o);
  r.live = true;
  r.live_body = std::make_shared<StreamBody>(gateway, o.stream, o.subscriber);
  return r;
}

HttpReply lineup_document(const LineupStore &lineup) {
  HttpReply r;
  r.type = "application/json";
  r.body = lineup.document();
  return r;
}

// The box that tvg_id falls back on for programs without a device of their own. With no devices in
// the line-up it is 0, which gives ids that begin "00000000-".
uint32_t first_box(const LineupStore &lineup) {
  lt::Lineup l = lineup.lineup();
  return l.devices.empty() ? 0 : l.devices[0].id;
}

HttpReply m3u_reply(std::string body) {
  HttpReply r;
  r.type = "audio/x-mpegurl";
  r.body = std::move(body);
  return r;
}

HttpReply playlist(const LineupStore &lineup, const std::string &base) {
  return m3u_reply(playlist_m3u(lineup.programs(), base, first_box(lineup),
                                base + "/guide.xml"));
}

// One entry: a browser hands it to the system's player, which plays the
// stream, instead of downloading the stream itself.
HttpReply play_entry(const LineupStore &lineup, const std::string &base,
                     const std::string &key) {
  // find takes either form of key, but the entry is written with the program's own: asking for
  // 189000000-1 when that program is keyed "9.1" gives a URL ending in /stream/9.1.
  Program p;
  if (!lineup.find(key, &p)) return error_reply(404, "no such program");
  return m3u_reply(playlist_m3u({p}, base, first_box(lineup)));
}

// Relies on the route's pattern for its arguments: up to eight hex digits fit 32 bits ("0A0B0C0D"
// is 168496141), one or two decimal digits cannot make stoul throw, and the last is "status" or
// "plot", so whatever is not the first is the second. A looser pattern would need checks here.
HttpReply tuner(Gateway *gateway, const PathArgs &args) {
  uint32_t box =
      static_cast<uint32_t>(std::strtoul(args[0].c_str(), nullptr, 16));
  uint32_t tuner = static_cast<uint32_t>(std::stoul(args[1]));
  TunerReading t = args[2] == "status" ? gateway->tuner_status(box, tuner)
                                       : gateway->tuner_plot(box, tuner);
  switch (t.failure) {
    case TunerFailure::none:
      break;
    case TunerFailure::no_such_tuner:
      return error_reply(404, "no such tuner");
    case TunerFailure::box_silent:
      return error_reply(502, "the box does not answer");
  }
  return json_reply(t.json);
}

// The plans a scan request names in "maps"; none named is 0 (the box's
// antenna plans). False for anything but a list of plan names.
bool parse_maps(const nlohmann::json &body, uint32_t *mask) {
  *mask = 0;
  if (!body.contains("maps")) return true;
  if (!body["maps"].is_array()) return false;
  // An empty list passes and leaves the mask 0, the same as no "maps" at all. One entry without a
  // plan bit rejects the whole list; the mask may then hold the bits of earlier entries, and
  // start_scan drops it with its 400.
  for (const auto &m : body["maps"]) {
    uint32_t bit = m.is_string() ? lt::plan_bit(m.get<std::string>()) : 0;
    if (!bit) return false;
    *mask |= bit;
  }
  return true;
}

HttpReply start_scan(ScanJob *scan, const HttpRequest &req) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw. An
  // empty body is malformed too: the least a caller can send is {}.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return error_reply(400, "the body must be a JSON object");
  uint32_t mask = 0;
  if (!parse_maps(body, &mask))
    return error_reply(400, "\"maps\" must list channel plans by name");
  // Checked before value() below, which throws when the member is there but has another type.
  if (body.contains("replace") && !body["replace"].is_boolean())
    return error_reply(400, "\"replace\" must be true or false");
  bool replace = body.value("replace", false);
  std::string reason;
  switch (scan->start(mask, replace, &reason)) {
    case ScanStart::started:
      break;
    case ScanStart::already_running:
      return error_reply(409, reason);
    case ScanStart::no_free_tuner:
      return error_reply(503, reason);
    case ScanStart::no_plan:
      return error_reply(422, reason);
  }
  // 202, as the scan goes on in its own thread; the body is the progress at this moment, which GET
  // /api/scan goes on reporting.
  return json_reply(scan->progress(), 202);
}

}  // namespace

void add_lineup_routes(Router *router, Gateway *gateway, ScanJob *scan,
                       const PublicUrl *url) {
  LineupStore *lineup = gateway->lineup();
  router->add(kRead, "/",
              [](const HttpRequest &, const PathArgs &) { return page(); });
  router->add(kRead, std::string("/stream/") + kKey,
              [gateway](const HttpRequest &req, const PathArgs &args) {
                return stream(gateway, req, args[0]);
              });
  router->add(kRead, "/api/lineup",
              [lineup](const HttpRequest &, const PathArgs &) {
                return lineup_document(*lineup);
              });
  router->add(kRead, "/api/programs",
              [lineup, url](const HttpRequest &req, const PathArgs &) {
                return json_reply(lineup->programs_json(url->base(req)));
              });
  router->add(kRead, R"(/playlist\.m3u)",
              [lineup, url](const HttpRequest &req, const PathArgs &) {
                return playlist(*lineup, url->base(req));
              });
  // The key's own pattern admits dots and letters, so it could swallow the ending as well; the
  // literal \.m3u after it makes "/play/9.1.m3u" give the key "9.1".
  router->add(kRead, std::string("/play/") + kKey + R"(\.m3u)",
              [lineup, url](const HttpRequest &req, const PathArgs &args) {
                return play_entry(*lineup, url->base(req), args[0]);
              });
  router->add(kRead, "/api/boxes",
              [gateway](const HttpRequest &, const PathArgs &) {
                return json_reply(gateway->boxes());
              });
  router->add(kRead,
              R"(/api/tuners/([0-9A-Fa-f]{1,8})/([0-9]{1,2})/(status|plot))",
              [gateway](const HttpRequest &, const PathArgs &args) {
                return tuner(gateway, args);
              });
  router->add(kRead, "/api/scan",
              [scan](const HttpRequest &, const PathArgs &) {
                return json_reply(scan->progress());
              });
  router->add({"POST"}, "/api/scan",
              [scan](const HttpRequest &req, const PathArgs &) {
                return start_scan(scan, req);
              });
  // Answers at once; what is found shows in /api/boxes.
  router->add({"POST"}, "/api/discover",
              [gateway](const HttpRequest &, const PathArgs &) {
                gateway->discover_soon();
                return json_reply({{"discovering", true}}, 202);
              });
}

}  // namespace lumaserve
