// The recorder's streams taken from the gateway: a recording opens its
// program as a Holder::recording, so that a viewer's tuner is given up for
// it when none is free.
//
// Thread safety: as the Gateway's; the source keeps no state of its own.
#ifndef LUMATUNER_SERVE_GATEWAY_SOURCE_H
#define LUMATUNER_SERVE_GATEWAY_SOURCE_H

#include "recordings/stream_source.h"
#include "streams/gateway.h"

namespace lumaserve {

class GatewaySource : public StreamSource {
 public:
  explicit GatewaySource(Gateway *gateway) : gateway_(gateway) {}

  StreamOpening open_recording(const std::string &key,
                               size_t batch_bytes) override;
  size_t tuner_count() override { return gateway_->tuner_count(); }
  bool box_online(uint32_t box) override { return gateway_->box_online(box); }
  std::optional<Program> program(const std::string &key) override;

 private:
  Gateway *const gateway_;
};

}  // namespace lumaserve

#endif
