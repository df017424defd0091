// The rules every request must pass before any route sees it: a path of
// at most max_path bytes, a Host that names this gateway, the action header on
// a request that changes something, and a JSON body on a POST.
#ifndef LUMATUNER_SERVE_HTTP_REQUEST_RULES_H
#define LUMATUNER_SERVE_HTTP_REQUEST_RULES_H

#include <optional>

#include "http/public_url.h"
#include "http/reply.h"
#include "http/request.h"

namespace lumaserve {

// The refusal of a request that breaks a rule; none when it passes.
std::optional<HttpReply> refusal(const HttpRequest &req, const PublicUrl &url,
                                 size_t max_path);

}  // namespace lumaserve

#endif
