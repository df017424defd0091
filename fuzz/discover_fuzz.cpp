// The real discovery over a scripted socket layer: the input picks the
// arguments, the host's interfaces, which binds fail, and for every wait
// which sockets receive what (raw bytes, or a payload the harness frames
// with a good CRC). The caller's array is allocated with exactly max_count
// records, so a store past it is caught. Checked: the result's range, that
// every reported record is a reply that was delivered and passes the
// filters, once per address, that every request is the 20-byte frame for
// the arguments on the right destination, and that every socket opened is
// closed again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "lumatuner.h"
#include "scripted_os.h"
#include "wire/crc.h"

namespace {

using fuzz::check;
using fuzz::frame;

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | u8();
    return v;
  }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out;
    while (n-- > 0 && !empty()) out.push_back(u8());
    return out;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

using Triple = std::tuple<uint32_t, uint32_t, uint32_t>;

// Device type and identifier of a reply payload, read the way the format
// defines items: tag, a length of one byte (or two when the first has its
// top bit set, low bits first), the value.
void read_items(const std::vector<uint8_t> &p, uint32_t *type, uint32_t *id) {
  *type = 0;
  *id = 0;
  size_t at = 0;
  while (p.size() - at >= 2) {
    uint8_t tag = p[at++];
    uint32_t len = p[at++];
    if (len & 0x80) {
      if (at >= p.size()) return;
      len = (len & 0x7F) | static_cast<uint32_t>(p[at++]) << 7;
    }
    if (len > p.size() - at) return;
    if (len == 4) {
      uint32_t v = static_cast<uint32_t>(p[at]) << 24 | p[at + 1] << 16 |
                   p[at + 2] << 8 | p[at + 3];
      if (tag == TAG_DEVICE_TYPE) *type = v;
      if (tag == TAG_DEVICE_ID) *id = v;
    }
    at += len;
  }
}

std::vector<uint8_t> request(uint32_t type, uint32_t id) {
  std::vector<uint8_t> payload = {TAG_DEVICE_TYPE, 4};
  for (int i = 0; i < 4; i++)
    payload.push_back(static_cast<uint8_t>(type >> (24 - 8 * i)));
  payload.push_back(TAG_DEVICE_ID);
  payload.push_back(4);
  for (int i = 0; i < 4; i++)
    payload.push_back(static_cast<uint8_t>(id >> (24 - 8 * i)));
  return frame(FRAME_DISCOVER_REQUEST, payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  uint8_t h = in.u8();
  int max_count = 1 + h % 8;
  uint32_t target_ip = (h & 0x08) ? 0x7F4D0001u : 0;
  uint32_t device_type = (h & 0x10) ? DEVICE_TYPE_ANY : 1;
  uint32_t device_id = (h & 0x20) ? DEVICE_ID_ANY : in.u32();
  uint8_t ifs = in.u8();
  uint32_t bind_fails = (ifs & 0x80) ? in.u32() : 0;

  scripted::reset();
  scripted::World &w = scripted::world();
  w.bind_fails = bind_fails;
  for (uint32_t i = 0; i < ifs % 24u; i++)
    w.interfaces.push_back({0x0A000001u + (i << 8), 0xFFFFFF00u});

  // Every reply delivered that the library should take: frames of the
  // reply type with a good CRC and not cut short.
  std::set<Triple> deliverable;
  w.on_wait = [&](scripted::World &world) {
    if (in.empty()) return true;  // a quiet network: time-outs only
    uint8_t e = in.u8();
    if (e == 0xFF) return false;
    size_t count = world.open.size();
    if (count == 0) return true;
    scripted::Datagram d;
    d.from_ip = 0x7F4D0000u | (in.u8() & 7u);
    uint8_t kind = in.u8();
    size_t len = in.u8();
    if (kind & 0x80)
      len = len << 4 | in.u8() >> 4;  // up to 4095, past a buffer
    std::vector<uint8_t> payload = in.bytes(len);
    switch (kind & 3) {
      case 0:
        d.bytes = payload;
        break;
      case 1:
      case 2:
        d.bytes =
            frame((kind & 3) == 1 ? FRAME_DISCOVER_REPLY : kind >> 2, payload);
        break;
      case 3:
        d.error = (kind & 4) != 0;
        break;
    }
    if (!d.error && d.bytes.size() <= 2048 && d.bytes.size() >= 8 &&
        d.bytes[0] == 0 && d.bytes[1] == FRAME_DISCOVER_REPLY) {
      size_t n = static_cast<size_t>(d.bytes[2] << 8 | d.bytes[3]);
      if (n + 8 <= d.bytes.size()) {
        std::vector<uint8_t> f(d.bytes.begin(), d.bytes.begin() + n + 4);
        uint32_t crc = lumatuner::crc32(f.data(), f.size());
        bool good = true;
        for (int i = 0; i < 4; i++)
          good =
              good && d.bytes[n + 4 + i] == static_cast<uint8_t>(crc >> 8 * i);
        if (good) {
          uint32_t type, id;
          read_items(std::vector<uint8_t>(f.begin() + 4, f.end()), &type, &id);
          deliverable.insert({d.from_ip, type, id});
        }
      }
    }
    world.queued[world.open[e % count].sock].push_back(std::move(d));
    return true;
  };

  auto *results = new lumatuner_found_device_t[static_cast<size_t>(max_count)];
  int r = lumatuner_discover_find_devices_custom(target_ip, device_type,
                                                 device_id, results, max_count);

  check(r >= -1 && r <= max_count);
  check(w.open.empty());
  check(w.max_open <= DISCOVER_MAX_SOCKETS);
  const std::vector<uint8_t> want = request(device_type, device_id);
  for (const scripted::Sent &s : w.sent) {
    check(s.bytes == want && s.port == 65001);
    if (target_ip != 0) {
      check(s.ip == target_ip);
    } else {
      uint32_t nth = static_cast<uint32_t>(s.sock - 100);
      check(nth < w.made);
      // Socket k was made for interface k, or is the one wildcard socket.
      if (nth < w.interfaces.size())
        check(s.ip == (w.interfaces[nth].ip | ~w.interfaces[nth].mask));
      else
        check(s.ip == 0xFFFFFFFFu);
    }
  }
  std::set<uint32_t> seen;
  for (int i = 0; i < r; i++) {
    const lumatuner_found_device_t &f = results[i];
    check(deliverable.count({f.ip_addr, f.device_type, f.device_id}) == 1);
    check(device_type == DEVICE_TYPE_ANY || f.device_type == device_type);
    check(device_id == DEVICE_ID_ANY || f.device_id == device_id);
    check(seen.insert(f.ip_addr).second);
  }
  delete[] results;
  return 0;
}
