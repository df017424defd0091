// A viewer's stream as an HTTP body: each read takes as many of the
// subscriber's queued slices as the engine's buffer holds, so a client
// that keeps up costs one write per reader pass; the body's end is the
// client's, and with the last client the stream's.
//
// Thread safety: as LiveBody's; the subscriber is filled from the
// stream's reader thread.
#ifndef LUMATUNER_SERVE_STREAM_BODY_H
#define LUMATUNER_SERVE_STREAM_BODY_H

#include <memory>
#include <vector>

#include "http/reply.h"
#include "streams/gateway.h"

namespace lumaserve {

class StreamBody : public LiveBody {
 public:
  StreamBody(Gateway *gateway, std::shared_ptr<ProgramStream> stream,
             std::shared_ptr<Subscriber> subscriber);
  // Gateway::close(): the subscription ends.
  ~StreamBody() override;
  StreamBody(const StreamBody &) = delete;
  StreamBody &operator=(const StreamBody &) = delete;

  size_t read(char *out, size_t max, std::chrono::milliseconds wait) override;
  bool ended() const override;

 private:
  Gateway *const gateway_;
  const std::shared_ptr<ProgramStream> stream_;
  const std::shared_ptr<Subscriber> subscriber_;
  std::vector<Slice> taken_;  // kept between reads for its capacity
};

}  // namespace lumaserve

#endif
