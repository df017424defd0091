/*
 * Tests the rules in a fixed order and returns the first one broken as an error_reply(), so the
 * router can still word it for the path.
 */
#include "http/request_rules.h"

namespace lumaserve {

std::optional<HttpReply> refusal(const HttpRequest &req, const PublicUrl &url,
                                 size_t max_path) {
  if (req.path.size() > max_path) return error_reply(414, "path too long");
  if (!url.host_allowed(req.header("host")))
    return error_reply(403, "the Host must name this gateway by its address");
  if ((req.method == "POST" || req.method == "DELETE") &&
      req.header("x-lumatuner-action") != "1")
    return error_reply(
        403, req.method + " needs the header " + kActionHeader + ": 1");
  // Only the start must match, so "application/json; charset=utf-8" passes.
  if (req.method == "POST" &&
      req.header("content-type").rfind("application/json", 0) != 0)
    return error_reply(415, "POST needs a JSON body");
  return std::nullopt;
}

}  // namespace lumaserve
