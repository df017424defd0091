/*
 * Opens programs on the gateway as recordings and hands the recorder an owning handle for each one
 * granted. Whoever holds the handle holds the subscription: destroying it closes the stream at the
 * gateway, so the recorder lets go by resetting its pointer. A refusal comes back as a reason
 * beside a null stream.
 */
#include "recordings/gateway_source.h"

namespace lumaserve {

namespace {

// A recording's subscription to a stream of the gateway, closed with it.
class GatewayStream : public HeldStream {
 public:
  // box_ is read through stream_, since `opened.stream` has been moved from by then. That relies
  // on stream_ being declared before box_. A stream without a slot gives box 0.
  GatewayStream(Gateway *gateway, OpenOutcome opened)
      : gateway_(gateway),
        stream_(std::move(opened.stream)),
        subscriber_(std::move(opened.subscriber)),
        box_(stream_->slot() ? stream_->slot()->box.id : 0) {}
  ~GatewayStream() override { gateway_->close(stream_, subscriber_); }
  GatewayStream(const GatewayStream &) = delete;
  GatewayStream &operator=(const GatewayStream &) = delete;

  size_t take(std::vector<Slice> *out, size_t max_bytes,
              std::chrono::milliseconds wait) override {
    return subscriber_->take(out, max_bytes, wait);
  }
  bool closed() const override { return subscriber_->closed(); }
  uint32_t box() const override { return box_; }

 private:
  Gateway *const gateway_;
  const std::shared_ptr<ProgramStream> stream_;
  const std::shared_ptr<Subscriber> subscriber_;
  // As the stream began: the box asked after when it ends.
  const uint32_t box_;
};

}  // namespace

StreamOpening GatewaySource::open_recording(const std::string &key,
                                            size_t batch_bytes) {
  OpenOutcome o = gateway_->open(key, Holder::recording);
  StreamOpening out;
  if (!o.opened()) {
    out.refusal = o.reason;
    return out;
  }
  // Set before the handle goes out, while `o` still holds the subscriber.
  o.subscriber->wake_at(batch_bytes);
  out.stream = std::make_unique<GatewayStream>(gateway_, std::move(o));
  return out;
}

std::optional<Program> GatewaySource::program(const std::string &key) {
  Program p;
  if (!gateway_->lineup()->find(key, &p)) return std::nullopt;
  return p;
}

}  // namespace lumaserve
