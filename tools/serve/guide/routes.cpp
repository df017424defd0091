/*
 * Answers guide requests by joining the line-up's channels with the store's events and rendering
 * them through the feed functions. The XMLTV path first derives a tag from the store's revision,
 * its change time and a hash of the line-up, answers 304 if the client already has that version,
 * and otherwise serves a kept document, rebuilt when the tag differs. The JSON path keeps nothing:
 * it checks the window, optionally narrows to one channel, and reads the events anew.
 */
#include "guide/routes.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "http/cache.h"
#include "utc_time.h"

namespace lumaserve {

namespace {

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// 64-bit FNV-1a, used only to notice that the line-up's text has changed; the unsigned
// multiplication wraps by design.
uint64_t fnv1a(const std::string &s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

uint32_t default_box(const LineupStore &lineup) {
  lt::Lineup l = lineup.lineup();
  return l.devices.empty() ? 0 : l.devices[0].id;
}

}  // namespace

// Text of digits alone, with an optional leading minus, is taken as Unix seconds, so "2026" is
// 2026 seconds after the epoch and not a year. "2026-12-31" has dashes further in and goes to the
// ISO parser, as does a lone "-". The length limit comes before stoll so that a long run of digits
// is refused instead of throwing.
bool parse_guide_time(const std::string &text, int64_t *out) {
  if (text.empty()) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i < text.size() &&
      text.find_first_not_of("0123456789", i) == std::string::npos) {
    // Unix seconds, within the years an ISO time may name.
    if (text.size() - i > 12) return false;
    int64_t v = std::stoll(text);
    if (v < -62135596800LL || v > 253402300799LL) return false;
    *out = v;
    return true;
  }
  // A day alone, or a time without a zone, is in UTC.
  return lt::parse_iso8601(text, lt::IsoRules(), out);
}

GuideRoutes::GuideRoutes(LineupStore *lineup, GuideStore *guide,
                         const GuideTiming &timing)
    : lineup_(lineup), guide_(guide), timing_(timing) {}

std::vector<FeedChannel> GuideRoutes::channels(GuideStore *store) const {
  return feed_channels(lineup_->programs(), default_box(*lineup_),
                       [store](uint32_t frequency, uint16_t program) {
                         return store ? store->channel_for(frequency, program)
                                      : std::optional<GuideChannelRow>();
                       });
}

HttpReply GuideRoutes::xmltv(const HttpRequest &req) {
  GuideStore *store = guide_;
  std::lock_guard<std::mutex> lock(mu_);
  // The store's revision is read before its events, so the tag never
  // names a newer guide than the one sent with it.
  uint64_t revision = store ? store->revision() : 0;
  int64_t changed = store ? store->changed_at() : 0;
  // Hashed before channels() reads the line-up, for the same reason as the revision: a change in
  // between gives the next request a new tag.
  uint64_t hash = fnv1a(lineup_->document());
  // The line-up's change time is the moment a request first met this hash, so after a restart it
  // begins at the first request. Zero marks that none has been seen yet.
  if (hash != lineup_hash_ || lineup_since_ == 0) {
    lineup_hash_ = hash;
    lineup_since_ = now();
  }
  bool gz = accepts_gzip(req.header("accept-encoding"));
  // Revision 26, change time 255 and hash 0xabc give 1a.ff.abc, and 1a.ff.abc-gz for the gzip
  // form.
  std::string tag = hex(revision) + "." + hex(static_cast<uint64_t>(changed)) +
                    "." + hex(hash);
  // Each encoding is a representation of its own, with a tag of its own.
  std::string etag = "\"" + tag + (gz ? "-gz" : "") + "\"";
  int64_t modified = std::max(changed, lineup_since_);

  HttpReply r;
  r.type = "application/xml; charset=utf-8";
  r.headers = {{"ETag", etag},
               {"Last-Modified", http_date(modified)},
               {"Vary", "Accept-Encoding"},
               {"Cache-Control", "no-cache"}};
  // Decided before any build, so a client that is up to date costs no rendering even when no
  // document is kept yet.
  if (not_modified(req, etag, modified)) {
    r.status = 304;
    r.type.clear();
    return r;
  }
  // etag_ holds the bare tag, without quotes or suffix, so both encodings share one build. The
  // gzip copy is dropped with the old text and made again when a client next accepts it.
  if (etag_ != tag || !plain_) {
    auto chans = channels(store);
    std::vector<GuideEventRow> events;
    if (store)
      events = store->events("", std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max());
    plain_ = std::make_shared<const std::string>(guide_xmltv(chans, events));
    gzipped_.reset();
    etag_ = tag;
  }
  if (gz && !gzipped_)
    gzipped_ =
        std::make_shared<const std::string>(gzip(*plain_, kGuideGzipLevel));
  // An empty gzip result falls back to the plain text, and the tag must then lose its -gz suffix.
  // That rewrite relies on ETag being the first header in the list above.
  if (gz && !gzipped_->empty()) {
    r.body = *gzipped_;
    r.headers.push_back({"Content-Encoding", "gzip"});
  } else {
    r.body = *plain_;
    if (gz) r.headers[0].second = "\"" + tag + "\"";
  }
  return r;
}

HttpReply GuideRoutes::api(const HttpRequest &req) {
  GuideStore *store = guide_;
  auto arg = [&](const char *name) -> const std::string * {
    auto it = req.query.find(name);
    return it == req.query.end() ? nullptr : &it->second;
  };
  int64_t from = now(), to = 0;
  if (const std::string *v = arg("from"); v && !v->empty())
    if (!parse_guide_time(*v, &from))
      return error_reply(400,
                         "from: expected Unix seconds or an ISO 8601 "
                         "time such as 2026-12-31T18:00:00Z");
  // The default end follows the requested start, not the present: from=1000000 with the default
  // window of 10800 s ends at 1010800.
  to = from + timing_.window_default;
  if (const std::string *v = arg("to"); v && !v->empty())
    if (!parse_guide_time(*v, &to))
      return error_reply(400,
                         "to: expected Unix seconds or an ISO 8601 "
                         "time such as 2026-12-31T21:00:00Z");
  if (to <= from) return error_reply(400, "to must come after from");
  // A span of exactly window_max passes: by default 1209600 s is accepted and 1209601 s gets a
  // 400.
  if (to - from > timing_.window_max)
    return error_reply(400, "the window from..to may span at most " +
                                std::to_string(timing_.window_max / 86400) +
                                " days");
  // The revision is read before the events, as for the XMLTV.
  uint64_t revision = store ? store->revision() : 0;
  std::vector<FeedChannel> chans = channels(store);
  const std::string *channel = arg("channel");
  bool one = channel && !channel->empty();
  std::string guide_id;  // empty: every channel's events
  if (one) {
    Program p;
    if (!lineup_->find(*channel, &p))
      return error_reply(404, "no channel " + *channel + " in the line-up");
    std::vector<FeedChannel> kept;
    for (FeedChannel &c : chans)
      if (c.key == p.key) kept.push_back(std::move(c));
    chans = std::move(kept);
    // guide_id stays empty when the chosen channel has no guide. The store must not be queried
    // then, because an empty id asks for the events of every channel.
    if (!chans.empty() && chans[0].guide) guide_id = chans[0].guide->id;
  }
  std::vector<GuideEventRow> events;
  // A channel with no guide channel is listed with no events.
  if (store && (!one || !guide_id.empty()))
    events = store->events(guide_id, from, to);
  nlohmann::json j = guide_json(chans, events, from, to);
  j["now"] = now();
  j["revision"] = revision;
  j["store"] = store && store->usable();
  HttpReply r = json_reply(j);
  r.headers = {{"Cache-Control", "no-store"}};
  return r;
}

// The status sources are copied into the handler, but what their pointers refer to must outlive
// the router.
void add_guide_routes(Router *router, GuideRoutes *routes,
                      GuideStatusSources status) {
  router->add(kRead, R"(/guide\.xml)",
              [routes](const HttpRequest &req, const PathArgs &) {
                return routes->xmltv(req);
              });
  router->add(kRead, "/api/guide",
              [routes](const HttpRequest &req, const PathArgs &) {
                return routes->api(req);
              });
  router->add(kRead, "/api/guide/status",
              [status](const HttpRequest &, const PathArgs &) {
                return json_reply(guide_status_json(status));
              });
}

}  // namespace lumaserve
