/*
 * Builds replies as plain values; nothing here opens a file or sends a byte. error_reply() fills
 * both the text body and the error field, which lets the router reword the refusal later.
 * file_reply() leaves the choice of bytes to parse_range() and turns its three results into 200,
 * 206 or 416.
 */
#include "http/reply.h"

#include <algorithm>
#include <regex>

namespace lumaserve {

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
  // The default error handler would throw on invalid UTF-8.
  r.body =
      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return r;
}

HttpReply error_reply(int status, const std::string &reason) {
  HttpReply r = text_reply(status, reason);
  r.error = reason;
  return r;
}

HttpReply file_reply(const HttpRequest &req, const std::string &path,
                     uint64_t size, const std::string &type,
                     const std::string &cache_control) {
  uint64_t first = 0, last = 0;
  int range = parse_range(req.header("range"), size, &first, &last);
  if (range < 0) {
    HttpReply r = error_reply(416, "that range is not in the file");
    // The 416 tells the client the real size, so that it can ask again.
    r.headers = {{"Accept-Ranges", "bytes"},
                 {"Content-Range", "bytes */" + std::to_string(size)}};
    return r;
  }
  HttpReply r;
  r.type = type;
  r.headers = {{"Accept-Ranges", "bytes"}};
  if (!cache_control.empty())
    r.headers.push_back({"Cache-Control", cache_control});
  r.file = path;
  if (range == 0) {
    r.file_offset = 0;
    r.file_length = size;
    return r;
  }
  r.status = 206;
  r.file_offset = first;
  // Both ends are inclusive: bytes=200-299 of 1000 gives offset 200, length 100 and "bytes
  // 200-299/1000".
  r.file_length = last - first + 1;
  r.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(last) + "/" +
                                            std::to_string(size)});
  return r;
}

int parse_range(const std::string &header, uint64_t size, uint64_t *first,
                uint64_t *last) {
  // Nineteen digits always fit 64 bits, so stoull() cannot throw; a longer number or a list of
  // ranges fails the match.
  static const std::regex kRange(
      R"(\s*bytes\s*=\s*([0-9]{0,19})\s*-\s*([0-9]{0,19})\s*)");
  std::smatch m;
  if (header.empty() || !std::regex_match(header, m, kRange)) return 0;
  std::string a = m[1], b = m[2];
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) {
    // The last N bytes.
    uint64_t n = std::stoull(b);
    // "-500" of 1000 bytes gives 500 to 999; "-0" asks for nothing.
    if (n == 0 || size == 0) return -1;
    *first = n >= size ? 0 : size - n;
    *last = size - 1;
    return 1;
  }
  uint64_t from = std::stoull(a);
  // This also catches size 0, so size - 1 below cannot wrap.
  if (from >= size) return -1;
  uint64_t to = b.empty() ? size - 1 : std::stoull(b);
  if (to < from) return 0;  // not a valid range: ignored
  *first = from;
  *last = std::min(to, size - 1);
  return 1;
}

}  // namespace lumaserve
