#include "guide/routes.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>

#include "http/cache.h"

namespace lumaserve {

namespace {

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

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

// `n` digits at `at`, or false.
bool digits(const std::string &s, size_t at, size_t n, int *out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Years a guide could name; outside them a time is a typing error.
constexpr int kFirstYear = 1970, kLastYear = 9999;

bool parse_iso(const std::string &s, int64_t *out) {
  struct tm tm {};
  int year = 0, month = 0;
  if (!digits(s, 0, 4, &year) || s.size() < 10 || s[4] != '-' ||
      !digits(s, 5, 2, &month) || s[7] != '-' || !digits(s, 8, 2, &tm.tm_mday))
    return false;
  if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 ||
      tm.tm_mday < 1 || tm.tm_mday > 31)
    return false;
  size_t at = 10;
  if (at < s.size()) {
    if (s[at] != 'T' && s[at] != 't' && s[at] != ' ') return false;
    if (!digits(s, at + 1, 2, &tm.tm_hour) || at + 3 >= s.size() ||
        s[at + 3] != ':' || !digits(s, at + 4, 2, &tm.tm_min))
      return false;
    at += 6;
    if (at < s.size() && s[at] == ':') {
      if (!digits(s, at + 1, 2, &tm.tm_sec)) return false;
      at += 3;
      // A fraction of a second is read and dropped.
      if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
        size_t end = at + 1;
        while (end < s.size() &&
               std::isdigit(static_cast<unsigned char>(s[end])))
          end++;
        if (end == at + 1) return false;
        at = end;
      }
    }
    if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) return false;
  }
  int64_t offset = 0;
  if (at < s.size()) {
    if ((s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
      at++;
    } else if (s[at] == '+' || s[at] == '-') {
      int hh = 0, mm = 0;
      size_t z = at + 1;
      if (!digits(s, z, 2, &hh)) return false;
      z += 2;
      if (z < s.size() && s[z] == ':') z++;
      if (z < s.size()) {
        if (!digits(s, z, 2, &mm)) return false;
        z += 2;
      }
      if (z != s.size() || hh > 23 || mm > 59) return false;
      offset = (hh * 60 + mm) * 60 * (s[at] == '-' ? -1 : 1);
      at = z;
    }
  }
  if (at != s.size()) return false;
  tm.tm_mon = month - 1;
  tm.tm_year = year - 1900;
  // timegm normalises a day past the month's end; such a date is refused.
  struct tm check = tm;
  int64_t t = static_cast<int64_t>(timegm(&check));
  if (check.tm_mday != tm.tm_mday) return false;
  *out = t - offset;
  return true;
}

}  // namespace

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
  return parse_iso(text, out);
}

GuideRoutes::GuideRoutes(LineupStore *lineup, GuideStore *guide)
    : lineup_(lineup), guide_(guide) {}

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
  uint64_t hash = fnv1a(lineup_->document());
  if (hash != lineup_hash_ || lineup_since_ == 0) {
    lineup_hash_ = hash;
    lineup_since_ = now();
  }
  bool gz = accepts_gzip(req.header("accept-encoding"));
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
  if (not_modified(req, etag, modified)) {
    r.status = 304;
    r.type.clear();
    return r;
  }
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
  to = from + kGuideWindowDefault;
  if (const std::string *v = arg("to"); v && !v->empty())
    if (!parse_guide_time(*v, &to))
      return error_reply(400,
                         "to: expected Unix seconds or an ISO 8601 "
                         "time such as 2026-12-31T21:00:00Z");
  if (to <= from) return error_reply(400, "to must come after from");
  if (to - from > kGuideWindowMax)
    return error_reply(400, "the window from..to may span at most " +
                                std::to_string(kGuideWindowMax / 86400) +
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
