#include "recordings/routes.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "recordings/file_name.h"
#include "recordings/recorder.h"

namespace lumaserve {

namespace {

HttpReply reply_of(const RecorderReply &rr) {
  if (rr.body.is_null()) return error_reply(rr.status, rr.reason);
  return json_reply(rr.body, rr.status);
}

// A title for a playlist line: no line ends, no commas.
std::string m3u_title(const std::string &text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F || c == ',') ? ' ' : c;
  }
  return out;
}

HttpReply recording_file(Recorder *recorder, const HttpRequest &req,
                         int64_t id) {
  std::string path;
  bool growing = false;
  if (!recorder->file_of(id, &path, &growing))
    return error_reply(404, "no file for that recording (yet)");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return error_reply(404, "no file for that recording (yet)");
  // A file still being written is served as far as it goes now; a player
  // asks again, by range, for what has come since.
  return file_reply(req, path, static_cast<uint64_t>(st.st_size), "video/mp2t",
                    growing ? "no-store" : "max-age=0");
}

HttpReply playlist(Recorder *recorder, const std::string &base) {
  std::string m3u = "#EXTM3U\n";
  for (const Recording &rec : recorder->recordings()) {
    if (rec.bytes == 0) continue;
    std::string title = m3u_title(rec.channel + " " + rec.title + " " +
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

void add_recording_routes(Router *router, Recorder *recorder,
                          const PublicUrl *url) {
  // Each route, or 503 while recordings are off.
  auto route = [router, recorder](const std::vector<std::string> &methods,
                                  const std::string &pattern,
                                  RouteHandler handler) {
    if (!recorder)
      handler = [](const HttpRequest &, const PathArgs &) {
        return error_reply(503, "recordings are off");
      };
    router->add(methods, pattern, std::move(handler));
  };
  route({"POST"}, "/api/recordings",
        [recorder](const HttpRequest &req, const PathArgs &) {
          nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
          if (body.is_discarded())
            return error_reply(400, "the body must be a JSON object");
          return reply_of(recorder->add(body));
        });
  route(kRead, "/api/recordings",
        [recorder](const HttpRequest &, const PathArgs &) {
          return json_reply(recorder->list());
        });
  route(kRead, R"(/api/recordings/([0-9]{1,15}))",
        [recorder](const HttpRequest &, const PathArgs &args) {
          return reply_of(recorder->get(std::stoll(args[0])));
        });
  // A rule ("series-ID") is only ended, never read alone.
  route({"DELETE"}, R"(/api/recordings/((series-)?[0-9]{1,15}))",
        [recorder](const HttpRequest &, const PathArgs &args) {
          return reply_of(recorder->cancel(args[0]));
        });
  route(kRead, R"(/recordings/([0-9]{1,15})\.ts)",
        [recorder](const HttpRequest &req, const PathArgs &args) {
          return recording_file(recorder, req, std::stoll(args[0]));
        });
  route(kRead, R"(/recordings\.m3u)",
        [recorder, url](const HttpRequest &req, const PathArgs &) {
          return playlist(recorder, url->base(req));
        });
}

}  // namespace lumaserve
