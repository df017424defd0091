/*
 * Copies a client's queued slices into the HTTP engine's buffer, and hands stream and subscriber
 * back to the gateway when destroyed.
 */
#include "streams/stream_body.h"

#include <cstring>

namespace lumaserve {

StreamBody::StreamBody(Gateway *gateway, std::shared_ptr<ProgramStream> stream,
                       std::shared_ptr<Subscriber> subscriber)
    : gateway_(gateway),
      stream_(std::move(stream)),
      subscriber_(std::move(subscriber)) {
  taken_.reserve(64);
}

StreamBody::~StreamBody() { gateway_->close(stream_, subscriber_); }

size_t StreamBody::read(char *out, size_t max, std::chrono::milliseconds wait) {
  // take() moves at most max bytes, so the copies below stay within out; 0 means none yet or
  // closed, which ended() tells apart.
  size_t n = subscriber_->take(&taken_, max, wait);
  size_t at = 0;
  for (const Slice &s : taken_) {
    std::memcpy(out + at, s.data(), s.size());
    at += s.size();
  }
  taken_.clear();
  return n;
}

bool StreamBody::ended() const { return subscriber_->closed(); }

}  // namespace lumaserve
