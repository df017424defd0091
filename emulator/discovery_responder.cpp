/*
 * Answers discovery requests over UDP from a single background thread. Each datagram goes from the
 * receive loop to answer(), which parses it, applies the type and identifier filters, builds a
 * reply and sends it to the requester from the same socket. The fault atomics are read along the
 * way, so a changed setting takes effect without a restart. The socket is opened before the thread
 * starts and closed only after it has been joined.
 */
#include "discovery_responder.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "lumatuner.h"
#include "net.h"

namespace lumabox {

bool DiscoveryResponder::start(uint32_t bind_ip) {
  fd_ = bind_udp(bind_ip, kBoxPort, 100);
  if (fd_ < 0) return false;
  // Cleared before the thread exists; otherwise a start after stop() would leave the loop at once.
  stop_.store(false, std::memory_order_relaxed);
  thread_ = std::thread([this] { run(); });
  return true;
}

void DiscoveryResponder::stop() {
  stop_.store(true, std::memory_order_relaxed);
  // Join before closing, since the loop still uses fd_. A second call finds nothing to join and
  // fd_ at -1, so it does nothing.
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
    // Errors and empty datagrams go uncounted, back to the stop check.
    if (n <= 0) continue;
    requests_.fetch_add(1, std::memory_order_relaxed);
    answer(buf, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr),
           ntohs(from.sin_port));
  }
}

void DiscoveryResponder::answer(const uint8_t *req, size_t size,
                                uint32_t from_ip, uint16_t from_port) {
  lumatuner_pkt_t pkt;
  lumatuner_pkt_reset(&pkt);
  // The request must fit between end and limit before it is copied there.
  if (size > static_cast<size_t>(pkt.limit - pkt.end)) return;
  std::memcpy(pkt.end, req, size);
  pkt.end += size;
  uint16_t type = 0;
  if (lumatuner_pkt_open_frame(&pkt, &type) != 1 ||
      type != FRAME_DISCOVER_REQUEST)
    return;
  // A filter that is absent or not 4 bytes long keeps its wildcard and matches this box.
  uint32_t want_type = DEVICE_TYPE_ANY, want_id = DEVICE_ID_ANY;
  for (;;) {
    uint8_t tag;
    uint32_t tlen;
    uint8_t *next = lumatuner_pkt_read_tlv(&pkt, &tag, &tlen);
    if (!next) break;
    if (tag == TAG_DEVICE_TYPE && tlen == 4)
      want_type = lumatuner_pkt_read_u32(&pkt);
    if (tag == TAG_DEVICE_ID && tlen == 4)
      want_id = lumatuner_pkt_read_u32(&pkt);
    // Jumps to the next item even when this one was unknown or left unread.
    pkt.pos = next;
  }
  if (faults_.silent.load(std::memory_order_relaxed)) return;
  bool match = (want_type == DEVICE_TYPE_ANY || want_type == device_type_) &&
               (want_id == DEVICE_ID_ANY || want_id == device_id_);
  if (!match && !faults_.ignore_filter.load(std::memory_order_relaxed)) return;

  auto mode = static_cast<DiscoveryReply>(
      faults_.reply.load(std::memory_order_relaxed));
  lumatuner_pkt_t out;
  lumatuner_pkt_reset(&out);
  auto item_u32 = [&out](uint8_t tag, uint32_t v) {
    lumatuner_pkt_write_u8(&out, tag);
    lumatuner_pkt_write_var_length(&out, 4);
    lumatuner_pkt_write_u32(&out, v);
  };
  auto item_text = [&out](uint8_t tag, const char *s, uint32_t n) {
    lumatuner_pkt_write_u8(&out, tag);
    lumatuner_pkt_write_var_length(&out, n);
    lumatuner_pkt_write_mem(&out, s, n);
  };
  switch (mode) {
    case DiscoveryReply::kNoTypeTag:
      item_u32(TAG_DEVICE_ID, device_id_);
      break;
    case DiscoveryReply::kNoIdTag:
      item_u32(TAG_DEVICE_TYPE, device_type_);
      break;
    case DiscoveryReply::kOddLengthTags:
      // Lengths are passed explicitly because the values contain zero bytes.
      item_text(TAG_DEVICE_TYPE, "\x00\x00\x01", 3);
      item_text(TAG_DEVICE_ID, "\x00\x00\x00\x01\x02", 5);
      break;
    case DiscoveryReply::kExtraTags:
      // Length 4 counts the three letters and the terminating NUL.
      item_text(0x20, "box", 4);
      item_u32(TAG_DEVICE_TYPE, device_type_);
      item_u32(TAG_DEVICE_ID, device_id_);
      item_text(0x21, "", 0);
      break;
    default:
      item_u32(TAG_DEVICE_TYPE, device_type_);
      item_u32(TAG_DEVICE_ID, device_id_);
      break;
  }
  lumatuner_pkt_seal_frame(&out, mode == DiscoveryReply::kWrongFrameType
                                     ? FRAME_GETSET_REPLY
                                     : FRAME_DISCOVER_REPLY);
  // Must follow sealing, so that the flipped byte no longer fits the frame.
  if (mode == DiscoveryReply::kBadCrc) out.end[-4] ^= 0xFF;

  uint32_t delay = faults_.delay_ms.load(std::memory_order_relaxed);
  // Sleeps on the responder thread, so later requests and the join in stop() wait too.
  if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(from_ip);
  to.sin_port = htons(from_port);
  // With extra_copies at 2 the reply is sent three times; at -1, not at all.
  int copies = 1 + faults_.extra_copies.load(std::memory_order_relaxed);
  for (int i = 0; i < copies; i++)
    sendto(fd_, out.start, static_cast<size_t>(out.end - out.start),
           MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof(to));
}

}  // namespace lumabox
