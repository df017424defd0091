// The box's discovery voice: answers frame-type-2 requests on UDP port 65001
// with a type-3 reply carrying its device type and identifier.
//
// Thread safety: start and stop from one thread; the fault settings are
// atomics that tests may change at any time while the responder runs.
#ifndef LUMABOX_DISCOVERY_RESPONDER_H
#define LUMABOX_DISCOVERY_RESPONDER_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "lumabox/clock.h"

namespace lumabox {

enum class DiscoveryReply : int {
  kNormal,
  kWrongFrameType,  // a type-5 frame instead of type 3
  kBadCrc,          // the CRC's first byte flipped
  kNoTypeTag,       // only the identifier item
  kNoIdTag,         // only the device-type item
  kOddLengthTags,   // both items with 3 and 5 value bytes
  kExtraTags,       // unknown items before and after the two
};

struct DiscoveryFaults {
  std::atomic<bool> silent{false};         // answer nothing
  std::atomic<bool> ignore_filter{false};  // answer requests for others too
  std::atomic<int> reply{static_cast<int>(DiscoveryReply::kNormal)};
  std::atomic<int> extra_copies{0};   // send each reply this often more
  std::atomic<uint32_t> delay_ms{0};  // wait before answering
};

class DiscoveryResponder {
 public:
  // clock times a delayed answer; empty is the steady clock.
  DiscoveryResponder(uint32_t device_type, uint32_t device_id, Clock clock = {})
      : device_type_(device_type),
        device_id_(device_id),
        clock_(clock ? std::move(clock) : Clock(steady_ms)) {}
  ~DiscoveryResponder() { stop(); }
  DiscoveryResponder(const DiscoveryResponder &) = delete;
  DiscoveryResponder &operator=(const DiscoveryResponder &) = delete;

  // Binds bind_ip:65001 (0 for every address); false with errno set.
  bool start(uint32_t bind_ip);
  void stop();

  DiscoveryFaults &faults() { return faults_; }
  // Requests received so far, answered or not.
  uint32_t requests() const {
    return requests_.load(std::memory_order_relaxed);
  }

 private:
  void run();
  void answer(const uint8_t *req, size_t size, uint32_t from_ip,
              uint16_t from_port);

  uint32_t device_type_;
  uint32_t device_id_;
  Clock clock_;
  int fd_ = -1;
  std::thread thread_;
  // Relaxed: the flag only asks the loop to end; join orders the rest.
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> requests_{0};
  DiscoveryFaults faults_;
};

}  // namespace lumabox

#endif
