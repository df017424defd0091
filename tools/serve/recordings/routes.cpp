/*
 * Serves recordings over HTTP: the JSON API, the recorded files and an M3U playlist of them.
 * add_recording_routes binds each path to a small helper, which asks the Recorder and turns its
 * outcome into a reply. The path patterns do the checking of ids, so the helpers convert them
 * without further tests. Anything new that calls cancelled_reply must give it an id of the same
 * form.
 */
#include "recordings/routes.h"

#include <sys/stat.h>

#include <string>
#include <variant>
#include <vector>

#include "lineup/playlist.h"
#include "recordings/api_json.h"
#include "recordings/api_time.h"
#include "recordings/recorder.h"
#include "recordings/schedule_request.h"

namespace lumaserve {

namespace {

// One callable made from several lambdas, so std::visit picks the reply by the outcome's type and
// the compiler insists that every alternative is covered.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

HttpReply added_reply(const HttpRequest &req, Recorder *recorder) {
  // The false argument turns exceptions off, so malformed text gives a discarded value, answered
  // here with 400. Well-formed JSON that is not an object, such as [], passes this test and is
  // marked as a fault by parse_schedule_request.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded())
    return error_reply(400, "the body must be a JSON object");
  return std::visit(
      Overloaded{
          [](const outcome::Added &a) {
            return json_reply(api_json(a.recording), 201);
          },
          [](const outcome::RuleAdded &a) {
            return json_reply(api_json(a), 201);
          },
          [](const outcome::Invalid &i) { return error_reply(400, i.message); },
          [](const outcome::NotFound &n) {
            return error_reply(404, n.message);
          },
          [](const outcome::Clash &c) { return json_reply(api_json(c), 409); },
          [](const outcome::NoGuide &n) { return error_reply(503, n.message); },
      },
      recorder->add(parse_schedule_request(body)));
}

HttpReply recording_reply(Recorder *recorder, int64_t id) {
  GetOutcome got = recorder->get(id);
  if (auto *n = std::get_if<outcome::NotFound>(&got))
    return error_reply(404, n->message);
  return json_reply(api_json(std::get<RecordingView>(got)));
}

// `id` is "ID" or "series-ID", as the path has it.
HttpReply cancelled_reply(Recorder *recorder, const std::string &id) {
  const std::string kRule = "series-";
  if (id.rfind(kRule, 0) == 0) {
    // The prefix is 7 characters long, so "series-12" ends rule 12. The route admits 1 to 15
    // digits after it, which std::stoll can always convert.
    EndRuleOutcome ended = recorder->end_rule(std::stoll(id.substr(7)));
    if (auto *n = std::get_if<outcome::NotFound>(&ended))
      return error_reply(404, n->message);
    return json_reply({{"id", id}, {"state", "cancelled"}});
  }
  CancelOutcome cancelled = recorder->cancel_recording(std::stoll(id));
  if (auto *n = std::get_if<outcome::NotFound>(&cancelled))
    return error_reply(404, n->message);
  const auto &c = std::get<outcome::Cancelled>(cancelled);
  nlohmann::json body = api_json(c.recording);
  // The recording's own state is replaced in the reply when gone is set, so the client reads
  // "cancelled" in that case.
  if (c.gone) body["state"] = "cancelled";
  return json_reply(body);
}

HttpReply recording_file(Recorder *recorder, const HttpRequest &req,
                         int64_t id) {
  std::string path;
  bool growing = false;
  // Fills in the path and whether the file is still growing; the latter only decides the caching
  // header below.
  if (!recorder->file_of(id, &path, &growing))
    return error_reply(404, "no file for that recording (yet)");
  struct stat st;
  // The recorder may know a path whose file is missing from the disk or is not a regular file; the
  // client gets the same 404 as when there is no path. The size read here is the length this reply
  // serves, even if the file grows meanwhile.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return error_reply(404, "no file for that recording (yet)");
  // A file still being written is served as far as it goes now; a player
  // asks again, by range, for what has come since.
  return file_reply(req, path, static_cast<uint64_t>(st.st_size), "video/mp2t",
                    growing ? "no-store" : "max-age=0");
}

// Builds the list afresh for each request. Every entry is two lines, an #EXTINF line with the
// title and then the URL, which is the base followed by, for id 7, "/recordings/7.ts".
HttpReply playlist(Recorder *recorder, const std::string &base) {
  std::string m3u = "#EXTM3U\n";
  for (const Recording &rec : recorder->recordings()) {
    // With no bytes written there is nothing to play, so the recording is not listed.
    if (rec.bytes == 0) continue;
    // Channel, title and padded start are joined before m3u_text, so the whole line of text passes
    // through it.
    std::string title = m3u_text(rec.channel + " " + rec.title + " " +
                                 iso8601_utc(rec.padded_start()));
    m3u += "#EXTINF:-1 group-title=\"recordings\"," + title + "\n" + base +
           "/recordings/" + std::to_string(rec.id) + ".ts\n";
  }
  HttpReply r;
  r.type = "audio/x-mpegurl";
  r.body = m3u;
  return r;
}

}  // namespace

// The handlers keep the raw recorder and url pointers and use them on each request, so both must
// stay valid for as long as the router can call them.
void add_recording_routes(Router *router, Recorder *recorder,
                          const PublicUrl *url) {
  // Each route, or 503 while recordings are off.
  auto route = [router, recorder](const std::vector<std::string> &methods,
                                  const std::string &pattern,
                                  RouteHandler handler) {
    // Replacing the handler drops the lambda that captured the null recorder, so none of the
    // helpers can run with it. The paths stay registered and answer 503 rather than being unknown.
    if (!recorder)
      handler = [](const HttpRequest &, const PathArgs &) {
        return error_reply(503, "recordings are off");
      };
    router->add(methods, pattern, std::move(handler));
  };
  route({"POST"}, "/api/recordings",
        [recorder](const HttpRequest &req, const PathArgs &) {
          return added_reply(req, recorder);
        });
  route(kRead, "/api/recordings",
        [recorder](const HttpRequest &, const PathArgs &) {
          return json_reply(api_json(recorder->list()));
        });
  // The limit of 15 digits keeps std::stoll within int64_t; a longer id does not match this
  // pattern.
  route(kRead, R"(/api/recordings/([0-9]{1,15}))",
        [recorder](const HttpRequest &, const PathArgs &args) {
          return recording_reply(recorder, std::stoll(args[0]));
        });
  // A rule ("series-ID") is only ended, never read alone.
  route({"DELETE"}, R"(/api/recordings/((series-)?[0-9]{1,15}))",
        [recorder](const HttpRequest &, const PathArgs &args) {
          // args[0] is the outer group, so it still has the "series-" prefix that cancelled_reply
          // tests for.
          return cancelled_reply(recorder, args[0]);
        });
  route(kRead, R"(/recordings/([0-9]{1,15})\.ts)",
        [recorder](const HttpRequest &req, const PathArgs &args) {
          return recording_file(recorder, req, std::stoll(args[0]));
        });
  route(kRead, R"(/recordings\.m3u)",
        [recorder, url](const HttpRequest &req, const PathArgs &) {
          // The base is worked out from each request, not once when the routes are added.
          return playlist(recorder, url->base(req));
        });
}

}  // namespace lumaserve
