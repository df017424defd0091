// A reply as the routes make it, apart from the engine that sends it: a
// body in memory, a file's bytes, or a live stream drained from a body
// source until it ends or its client goes. The helpers below make every
// kind the routes answer with.
#ifndef LUMATUNER_SERVE_HTTP_REPLY_H
#define LUMATUNER_SERVE_HTTP_REPLY_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/request.h"

namespace lumaserve {

// The source of a live stream's body: the engine reads it on the
// connection's thread until it ends, then destroys it, which lets the
// stream go (the last client's going ends the stream).
//
// Thread safety: read() and ended() are called from one thread at a time.
class LiveBody {
 public:
  virtual ~LiveBody() = default;
  // Copies up to `max` bytes of the stream to `out`, waiting up to `wait`
  // for the first: the bytes copied; 0 when none came in time or the
  // stream has ended (then ended() is true).
  virtual size_t read(char *out, size_t max,
                      std::chrono::milliseconds wait) = 0;
  virtual bool ended() const = 0;
};

struct HttpReply {
  int status = 200;
  std::string type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A refusal's one-line reason, as error_reply() gave it; the router
  // words it for the path asked.
  std::string error;
  // A live stream's headers (a HEAD) or, with a body source, its body too.
  bool live = false;
  std::shared_ptr<LiveBody> live_body;
  // A body read from this file instead: file_length bytes from
  // file_offset.
  std::string file;
  uint64_t file_offset = 0, file_length = 0;
};

// `text` and a line end, as text/plain.
HttpReply text_reply(int status, const std::string &text);
// `j` on one line; a text that is not UTF-8 (a box's model or lock word
// may be any bytes) is replaced, never a failed reply.
HttpReply json_reply(const nlohmann::json &j, int status = 200);
// A refusal with a one-line reason: text here, a JSON object
// {"error": reason} once the router has worded it for a path under /api/.
HttpReply error_reply(int status, const std::string &reason);

// The file at `path`, of `size` bytes, as a body of `type`: whole, or the
// single range of bytes the request's Range asks for (206 with its
// Content-Range), or 416 when that range is not in the file. Every answer
// says Accept-Ranges; `cache_control`, when given, goes with the file's
// bytes.
HttpReply file_reply(const HttpRequest &req, const std::string &path,
                     uint64_t size, const std::string &type,
                     const std::string &cache_control = "");

// A single byte range of a body of `size` bytes, as a Range header asks
// for it: 1 with [*first, *last], 0 when the header is absent or not a
// single range of bytes (the whole body is sent), -1 when it cannot be
// satisfied (416).
int parse_range(const std::string &header, uint64_t size, uint64_t *first,
                uint64_t *last);

}  // namespace lumaserve

#endif
