// A whole firmware upload over a scripted connection: the real control
// session finds its box by discovery (the scripted network answers),
// connects, sends the image in pieces and the end marker, and reads
// whatever the input says the box replies, in pieces of 1 to 16 bytes
// (first byte), framed as an upgrade reply with a good CRC or taken raw
// (second byte, which also says whether the retry's connection hears the
// same again). Checked: the image goes out whole, in order, in frames of
// its offset and bytes, ending with the end marker; the result is the
// verdict of the reply frame that a plain reading of the bytes finds, or
// -1 when they hold none; every socket is closed afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "lumatuner.h"
#include "scripted_os.h"
#include "wire/crc.h"

namespace {

using fuzz::check;
using fuzz::frame;

constexpr uint32_t kBoxIp = 0x7F4D0001;
constexpr size_t kRoom = PKT_STORAGE_SIZE - PKT_HEADROOM;

// The result the reply bytes call for: the verdict of a whole upgrade
// reply at their start, else -1.
int expected(const std::vector<uint8_t> &s) {
  if (s.size() < 8) return -1;
  size_t n = static_cast<size_t>(s[2] << 8 | s[3]);
  if (n + 8 > s.size() || n + 8 > kRoom) return -1;
  uint32_t crc = lumatuner::crc32(s.data(), n + 4);
  for (int i = 0; i < 4; i++)
    if (s[n + 4 + i] != static_cast<uint8_t>(crc >> 8 * i)) return -1;
  if ((s[0] << 8 | s[1]) != FRAME_UPGRADE_REPLY) return -1;
  return fuzz::upgrade_verdict(s.data() + 4, n);
}

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  size_t piece = 1 + (data[0] & 15);
  size_t image_size = (data[0] >> 4) * 53;  // 0 to 795 bytes
  bool raw = data[1] & 1, again = data[1] & 2;
  std::vector<uint8_t> body(data + 2, data + size);
  std::vector<uint8_t> reply = raw ? body : frame(FRAME_UPGRADE_REPLY, body);

  scripted::reset();
  scripted::World &w = scripted::world();
  size_t answered = 0;
  w.on_wait = [&](scripted::World &world) {
    // Every discovery request gets the box's reply on its socket.
    for (; answered < world.sent.size(); answered++) {
      scripted::Datagram d;
      d.from_ip = kBoxIp;
      std::vector<uint8_t> p = {TAG_DEVICE_TYPE, 4, 0,    0,    0,    1,
                                TAG_DEVICE_ID,   4, 0x12, 0x34, 0x56, 0x7A};
      d.bytes = frame(FRAME_DISCOVER_REPLY, p);
      world.queued[world.sent[answered].sock].push_back(d);
    }
    return true;
  };
  w.on_connect = [&](scripted::World &world) {
    world.pieces.clear();
    if (world.connects == 1 || again)
      for (size_t at = 0; at < reply.size(); at += piece)
        world.pieces.emplace_back(
            reply.begin() + static_cast<long>(at),
            reply.begin() +
                static_cast<long>(std::min(at + piece, reply.size())));
    return true;
  };

  std::vector<uint8_t> image(image_size);
  for (size_t i = 0; i < image_size; i++)
    image[i] = static_cast<uint8_t>(i * 7 + 3);
  FILE *f = image_size ? fmemopen(image.data(), image_size, "rb")
                       : fmemopen(nullptr, 1, "w+b");
  check(f != nullptr);
  lumatuner_control_t *cs = lumatuner_control_create(DEVICE_ID_ANY, kBoxIp);
  check(cs != nullptr);
  int r = lumatuner_control_upgrade(cs, f);
  std::fclose(f);
  lumatuner_control_destroy(cs);
  check(w.open.empty());

  if (image_size == 0) {
    check(r == 0 && w.stream_sent.empty());
    return 0;
  }
  check(r == expected(reply));

  // What went out: the image's frames once, then the end marker once per
  // connection that was tried for it.
  const std::vector<uint8_t> &out = w.stream_sent;
  size_t at = 0, offset = 0, ends = 0;
  while (at < out.size()) {
    check(out.size() - at >= 8 &&
          (out[at] << 8 | out[at + 1]) == FRAME_UPGRADE_REQUEST);
    size_t n = static_cast<size_t>(out[at + 2] << 8 | out[at + 3]);
    check(at + n + 8 <= out.size() && n >= 4);
    uint32_t crc = lumatuner::crc32(out.data() + at, n + 4);
    for (int i = 0; i < 4; i++)
      check(out[at + n + 4 + i] == static_cast<uint8_t>(crc >> 8 * i));
    uint32_t off = be32(out.data() + at + 4);
    if (off == UPGRADE_END_OFFSET) {
      check(n == 4 && offset == image_size);
      ends++;
    } else {
      check(ends == 0 && off == offset && n - 4 <= UPGRADE_CHUNK_SIZE);
      check(std::memcmp(out.data() + at + 8, image.data() + offset, n - 4) ==
            0);
      offset += n - 4;
    }
    at += n + 8;
  }
  check(ends == (r >= 0 ? 1u : 2u));
  return 0;
}
