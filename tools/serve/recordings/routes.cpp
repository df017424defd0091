#include "recordings/routes.h"

#include <sys/stat.h>

#include <regex>

#include "recordings/file_name.h"
#include "recordings/recorder.h"

namespace lumaserve {

namespace {

HttpReply text_reply(int status, const std::string &text) {
  HttpReply r;
  r.status = status;
  r.type = "text/plain; charset=utf-8";
  r.body = text + "\n";
  return r;
}

HttpReply json_reply(const nlohmann::json &j, int status) {
  HttpReply r;
  r.status = status;
  r.type = "application/json";
  r.body =
      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return r;
}

HttpReply reply_of(const RecorderReply &rr) {
  if (rr.body.is_null()) return text_reply(rr.status, rr.reason);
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

HttpReply file_reply(Recorder *recorder, const HttpRequest &req, int64_t id) {
  std::string path;
  bool growing = false;
  if (!recorder->file_of(id, &path, &growing))
    return text_reply(404, "no file for that recording (yet)");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return text_reply(404, "no file for that recording (yet)");
  // A file still being written is served as far as it goes now; a player
  // asks again, by range, for what has come since.
  uint64_t size = static_cast<uint64_t>(st.st_size);
  HttpReply r;
  r.type = "video/mp2t";
  r.headers = {{"Accept-Ranges", "bytes"},
               {"Cache-Control", growing ? "no-store" : "max-age=0"}};
  uint64_t first = 0, last = 0;
  int range = parse_range(req.header("range"), size, &first, &last);
  if (range < 0) {
    r = text_reply(416, "that range is not in the file");
    r.headers = {{"Accept-Ranges", "bytes"},
                 {"Content-Range", "bytes */" + std::to_string(size)}};
    return r;
  }
  r.file = path;
  if (range == 0) {
    r.file_offset = 0;
    r.file_length = size;
    return r;
  }
  r.status = 206;
  r.file_offset = first;
  r.file_length = last - first + 1;
  r.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(last) + "/" +
                                            std::to_string(size)});
  return r;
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

int parse_range(const std::string &header, uint64_t size, uint64_t *first,
                uint64_t *last) {
  static const std::regex kRange(
      R"(\s*bytes\s*=\s*([0-9]{0,19})\s*-\s*([0-9]{0,19})\s*)");
  std::smatch m;
  if (header.empty() || !std::regex_match(header, m, kRange)) return 0;
  std::string a = m[1], b = m[2];
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) {
    // The last N bytes.
    uint64_t n = std::stoull(b);
    if (n == 0 || size == 0) return -1;
    *first = n >= size ? 0 : size - n;
    *last = size - 1;
    return 1;
  }
  uint64_t from = std::stoull(a);
  if (from >= size) return -1;
  uint64_t to = b.empty() ? size - 1 : std::stoull(b);
  if (to < from) return 0;  // not a valid range: ignored
  *first = from;
  *last = std::min(to, size - 1);
  return 1;
}

bool recording_route(Recorder *recorder, const HttpRequest &req,
                     const std::string &base, HttpReply *reply) {
  static const std::regex kOne(R"(/api/recordings/((series-)?[0-9]{1,15}))");
  static const std::regex kFile(R"(/recordings/([0-9]{1,15})\.ts)");
  const std::string &path = req.path;
  std::smatch m;
  bool api = path == "/api/recordings";
  bool one = std::regex_match(path, m, kOne);
  bool file = !one && std::regex_match(path, m, kFile);
  bool list = path == "/recordings.m3u";
  if (!api && !one && !file && !list) return false;
  if (!recorder) {
    *reply = text_reply(503, "recordings are off");
    return true;
  }
  bool read = req.method == "GET" || req.method == "HEAD";
  if (api && req.method == "POST") {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded())
      *reply = text_reply(400, "the body must be a JSON object");
    else
      *reply = reply_of(recorder->add(body));
  } else if (api && read) {
    *reply = json_reply(recorder->list(), 200);
  } else if (one && req.method == "DELETE") {
    *reply = reply_of(recorder->cancel(m[1]));
  } else if (one && read && !m[2].matched) {
    *reply = reply_of(recorder->get(std::stoll(m[1].str())));
  } else if (file && read) {
    *reply = file_reply(recorder, req, std::stoll(m[1].str()));
  } else if (list && read) {
    *reply = playlist(recorder, base);
  } else {
    *reply = text_reply(405, "method not allowed");
    reply->headers.push_back({"Allow", api   ? "GET, HEAD, POST"
                                       : one ? "GET, HEAD, DELETE"
                                             : "GET, HEAD"});
  }
  return true;
}

}  // namespace lumaserve
