/*
 * Turns a request into a reply in three steps: the rules, the table, the wording. Routes are tried
 * in the order they were added, and the first that fits both path and method answers. Refusals
 * from the rules, the table and the handlers all pass word_for_path(), so a handler just returns
 * error_reply().
 */
#include "http/router.h"

#include <algorithm>

#include "http/request_rules.h"

namespace lumaserve {

namespace {

// The order Allow lists methods in, whatever order the routes were added.
const char *const kMethodOrder[] = {"GET", "HEAD", "POST", "PUT", "DELETE"};

size_t method_rank(const std::string &method) {
  for (size_t i = 0; i < std::size(kMethodOrder); i++)
    if (method == kMethodOrder[i]) return i;
  // An unlisted method ranks 5 and sorts last.
  return std::size(kMethodOrder);
}

std::string allow_list(std::vector<std::string> methods) {
  std::stable_sort(methods.begin(), methods.end(),
                   [](const std::string &a, const std::string &b) {
                     return method_rank(a) < method_rank(b);
                   });
  // unique() drops only neighbours, hence the sort first: GET, HEAD, POST, GET becomes "GET, HEAD,
  // POST".
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string text;
  for (const std::string &m : methods) text += (text.empty() ? "" : ", ") + m;
  return text;
}

// A client of the API reads JSON, whatever went wrong; a player or a
// browser reads the reason as text.
void word_for_path(const std::string &path, HttpReply *reply) {
  // Only type and body change below, so a 405 keeps its Allow.
  if (reply->error.empty() || path.rfind("/api/", 0) != 0) return;
  HttpReply j = json_reply({{"error", reply->error}}, reply->status);
  reply->type = std::move(j.type);
  reply->body = std::move(j.body);
}

}  // namespace

void Router::add(const std::vector<std::string> &methods,
                 const std::string &pattern, RouteHandler handler) {
  // The pattern is compiled here, so a malformed one throws when it is added, not while serving.
  routes_.push_back({methods, std::regex(pattern), std::move(handler)});
}

HttpReply Router::handle(const HttpRequest &req) const {
  std::optional<HttpReply> refused = refusal(req, *url_, max_path_);
  HttpReply reply = refused ? std::move(*refused) : dispatch(req);
  word_for_path(req.path, &reply);
  return reply;
}

HttpReply Router::dispatch(const HttpRequest &req) const {
  std::vector<std::string> allowed;
  std::smatch m;
  for (const Route &route : routes_) {
    if (!std::regex_match(req.path, m, route.pattern)) continue;
    if (std::find(route.methods.begin(), route.methods.end(), req.method) ==
        route.methods.end()) {
      // The path is known but not for this method; a later route may still take it.
      allowed.insert(allowed.end(), route.methods.begin(), route.methods.end());
      continue;
    }
    PathArgs args;
    // m[0] is the whole path, so the arguments start at 1.
    for (size_t i = 1; i < m.size(); i++) args.push_back(m[i].str());
    return route.handler(req, args);
  }
  if (allowed.empty()) return error_reply(404, "no such path");
  HttpReply r = error_reply(405, "method not allowed");
  r.headers.push_back({"Allow", allow_list(std::move(allowed))});
  return r;
}

}  // namespace lumaserve
