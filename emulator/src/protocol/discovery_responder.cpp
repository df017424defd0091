/*
 * Answers UDP discovery requests on a background thread, and can spoil its replies on demand so
 * that clients meet bad ones. start binds the socket before the thread exists, run hands each
 * datagram to answer, and answer parses, filters and replies to the sender. The settings in
 * faults_ are loaded atomically for each request, so a change needs no restart.
 */
#include "lumabox/discovery_responder.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "protocol/frame.h"
#include "protocol/net.h"

namespace lumabox {

bool DiscoveryResponder::start(uint32_t bind_ip) {
  fd_ = bind_udp(bind_ip, kBoxPort, 100);
  if (fd_ < 0) return false;
  stop_.store(false, std::memory_order_relaxed);
  thread_ = std::thread([this] { run(); });
  return true;
}

// With no datagram or delay in hand, run sees the flag within its 100 ms receive time-out. Joining
// before close keeps it from receiving on a closed or reused descriptor.
void DiscoveryResponder::stop() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void DiscoveryResponder::run() {
  uint8_t buf[2048];
  while (!stop_.load(std::memory_order_relaxed)) {
    sockaddr_in from;
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0,
                         reinterpret_cast<sockaddr *>(&from), &len);
    // A time-out, an error and an empty datagram all lead back to the stop check; none counts as a
    // request.
    if (n <= 0) continue;
    requests_.fetch_add(1, std::memory_order_relaxed);
    answer(buf, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr),
           ntohs(from.sin_port));
  }
}

void DiscoveryResponder::answer(const uint8_t *req, size_t size,
                                uint32_t from_ip, uint16_t from_port) {
  Frame f;
  if (!open_frame(req, size, &f) || f.type != kFrameDiscoverRequest) return;
  uint32_t want_type = kAnyDevice, want_id = kAnyDevice;
  ItemReader items(f.payload, f.size);
  for (Item it; items.next(&it);) {
    // A filter of another length is ignored and leaves the wildcard; of repeated tags the last one
    // wins.
    if (it.tag == kTagDeviceType && it.size == 4) want_type = get_u32(it.value);
    if (it.tag == kTagDeviceId && it.size == 4) want_id = get_u32(it.value);
  }
  if (faults_.silent.load(std::memory_order_relaxed)) return;
  bool match = (want_type == kAnyDevice || want_type == device_type_) &&
               (want_id == kAnyDevice || want_id == device_id_);
  if (!match && !faults_.ignore_filter.load(std::memory_order_relaxed)) return;

  auto mode = static_cast<DiscoveryReply>(
      faults_.reply.load(std::memory_order_relaxed));
  std::vector<uint8_t> out;
  begin_frame(&out);
  switch (mode) {
    case DiscoveryReply::kNoTypeTag:
      put_u32_item(&out, kTagDeviceId, device_id_);
      break;
    case DiscoveryReply::kNoIdTag:
      put_u32_item(&out, kTagDeviceType, device_type_);
      break;
    case DiscoveryReply::kOddLengthTags:
      // Lengths are passed outright because the bytes include zeros; a reader that insists on 4,
      // as answer does, skips both tags.
      put_item(&out, kTagDeviceType, "\x00\x00\x01", 3);
      put_item(&out, kTagDeviceId, "\x00\x00\x00\x01\x02", 5);
      break;
    case DiscoveryReply::kExtraTags:
      put_item(&out, 0x20, "box", 4);
      put_u32_item(&out, kTagDeviceType, device_type_);
      put_u32_item(&out, kTagDeviceId, device_id_);
      put_item(&out, 0x21, "", 0);
      break;
    default:
      put_u32_item(&out, kTagDeviceType, device_type_);
      put_u32_item(&out, kTagDeviceId, device_id_);
      break;
  }
  end_frame(&out, mode == DiscoveryReply::kWrongFrameType
                      ? kFrameGetSetReply
                      : kFrameDiscoverReply);
  // The CRC is the last four bytes, so inverting its first one is certain to break the match.
  if (mode == DiscoveryReply::kBadCrc) out[out.size() - 4] ^= 0xFF;

  uint32_t delay = faults_.delay_ms.load(std::memory_order_relaxed);
  // This holds up the receiving thread, so later requests queue in the socket meanwhile.
  if (delay) wait_until(clock_, clock_() + delay);
  sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(from_ip);
  to.sin_port = htons(from_port);
  int copies = 1 + faults_.extra_copies.load(std::memory_order_relaxed);
  for (int i = 0; i < copies; i++)
    sendto(fd_, out.data(), out.size(), MSG_NOSIGNAL,
           reinterpret_cast<sockaddr *>(&to), sizeof(to));
}

}  // namespace lumabox
