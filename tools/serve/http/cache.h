// What lets a client keep a document it already has: validators
// (ETag, Last-Modified) and the conditional requests that name them
// (RFC 9110, 13), and a gzip body for a client that accepts one.
#ifndef LUMATUNER_SERVE_HTTP_CACHE_H
#define LUMATUNER_SERVE_HTTP_CACHE_H

#include <cstdint>
#include <optional>
#include <string>

#include "http/request.h"

namespace lumaserve {

// "Sun, 06 Nov 1994 08:49:37 GMT" for Unix seconds.
std::string http_date(int64_t utc);
// The IMF-fixdate above; none for anything else (a client's date that
// cannot be read is ignored, as if not sent).
std::optional<int64_t> parse_http_date(const std::string &text);

// Whether If-None-Match's list ("*", or tags, weak or strong) names
// `etag` (a quoted strong tag), by the weak comparison it calls for.
bool etag_listed(const std::string &if_none_match, const std::string &etag);

// Whether the client's copy is current: If-None-Match when it is sent,
// else If-Modified-Since against `last_modified`.
bool not_modified(const HttpRequest &req, const std::string &etag,
                  int64_t last_modified);

// Whether Accept-Encoding takes gzip (named, or "*", with a q above 0).
bool accepts_gzip(const std::string &accept_encoding);

// `data` as one gzip member; empty when zlib fails.
std::string gzip(const std::string &data, int level);

}  // namespace lumaserve

#endif
