// What one client may hold of the HTTP engine, and what any request may
// be: the bounds that keep a broken, slow or hostile client from taking
// more than its share.
#ifndef LUMATUNER_SERVE_HTTP_LIMITS_H
#define LUMATUNER_SERVE_HTTP_LIMITS_H

#include <chrono>
#include <cstddef>

namespace lumaserve {

struct HttpLimits {
  unsigned connections = 256;
  unsigned per_address = 32;
  size_t connection_memory = 32 * 1024;      // request line and headers
  std::chrono::milliseconds request{10000};  // head and body
  // A connection with nothing read or written for this long is closed: a
  // player paused past its buffer, a stalled write.
  unsigned idle_seconds = 40;
  size_t max_body = 4096;  // 413 past it
  size_t max_path = 256;   // 414 past it
};

}  // namespace lumaserve

#endif
