// The guide's routes: /guide.xml, the XMLTV of the whole line-up, with
// validators and gzip; /api/guide, a window of it as JSON; and
// /api/guide/status, how it is collected. The first two read
// the line-up and the guide store afresh; the XMLTV is made again only
// when either has changed (its ETag names both), so a media server
// polling it costs a comparison.
//
// Thread safety: both routes may be called from any number of threads at
// once. One mutex guards the XMLTV kept and is held while it is made,
// so that clients arriving together wait for one build rather than each
// making its own; it is taken before the store's and never inside it.
#ifndef LUMATUNER_SERVE_GUIDE_ROUTES_H
#define LUMATUNER_SERVE_GUIDE_ROUTES_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "config.h"
#include "guide/feed.h"
#include "guide/status.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/router.h"
#include "lineup/lineup_store.h"
#include "store/guide_store.h"

namespace lumaserve {

// zlib's level for the guide: the XMLTV of a week repeats itself enough
// that a fast level gives most of what a slow one does.
constexpr int kGuideGzipLevel = 1;

// Unix seconds ("1798761600", "-5"), or ISO 8601 in UTC or with an offset
// ("2026-12-31", "2026-12-31T18:00Z", "2026-12-31T18:00:00+01:00"; no
// zone is UTC). False for anything else.
bool parse_guide_time(const std::string &text, int64_t *out);

class GuideRoutes {
 public:
  // `guide` may be null or a store that holds no guide (the gateway runs
  // without one): every channel is then listed with no events. Both
  // outlive the routes. /api/guide's windows are the timing's.
  GuideRoutes(LineupStore *lineup, GuideStore *guide,
              const GuideTiming &timing = GuideTiming());

  HttpReply xmltv(const HttpRequest &req);
  HttpReply api(const HttpRequest &req);

 private:
  // The line-up's channels, each with its guide channel in `store`.
  std::vector<FeedChannel> channels(GuideStore *store) const;

  LineupStore *const lineup_;
  GuideStore *const guide_;
  const GuideTiming timing_;

  std::mutex mu_;  // guards the members below
  uint64_t lineup_hash_ = 0;
  int64_t lineup_since_ = 0;  // when this gateway first saw that line-up
  std::string etag_;          // of the XMLTV kept; empty: none yet
  std::shared_ptr<const std::string> plain_, gzipped_;
};

// Adds the guide's routes to `router`, answered by `routes`, which
// outlives the router, and /api/guide/status from `status`.
void add_guide_routes(Router *router, GuideRoutes *routes,
                      GuideStatusSources status);

}  // namespace lumaserve

#endif
