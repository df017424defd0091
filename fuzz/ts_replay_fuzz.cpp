// Transport-stream files as host developers hand them to the emulator for
// replay: the input after its first two bytes is the file, the first byte
// sets the sender's faults (error, drop and repeat "every N", two bits
// each) and the second how many datagrams to send, as fast as the socket
// takes them, to a socket of this target on loopback. Without faults what
// arrives must be the file's whole packets over and over, byte for byte;
// with them every packet must still be one of the file's (or it with the
// error bit set) and the counts must add up.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ts/ts_source.h"

namespace {

using fuzz::check;

constexpr size_t kPacket = 188;
constexpr size_t kDatagram = 1316;

struct Receiver {
  int fd = -1;
  uint16_t port = 0;
  Receiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    check(fd >= 0);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0);
    socklen_t len = sizeof(a);
    check(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0);
    port = ntohs(a.sin_port);
  }
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> out;
    for (;;) {
      std::vector<uint8_t> d(65536);
      ssize_t n = ::recv(fd, d.data(), d.size(), 0);
      if (n < 0) return out;
      d.resize(static_cast<size_t>(n));
      out.push_back(std::move(d));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 2 + 64 * kPacket) return 0;
  static Receiver rx;
  static const std::string path =
      "/tmp/lumatuner-ts-replay-fuzz-" + std::to_string(getpid()) + ".ts";
  uint8_t faults = data[0];
  uint64_t count = data[1] % 32;
  FILE *f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(std::fwrite(data + 2, 1, size - 2, f) == size - 2);
  check(std::fclose(f) == 0);
  size_t packets = (size - 2) / kPacket;
  const uint8_t *file = data + 2;

  lumabox::TsSourceConfig config;
  config.ip = 0x7F000001;
  config.port = rx.port;
  config.bit_rate = 0;
  config.content = lumabox::TsContent::kFile;
  config.file = path;
  lumabox::TsSource source(config);
  source.faults().error_every.store(faults & 3);
  source.faults().drop_every.store((faults >> 2) & 3);
  source.faults().repeat_every.store((faults >> 4) & 3);
  bool opened = source.open();
  check(opened == (packets > 0));
  if (!opened) return 0;
  check(source.send(count));
  std::vector<std::vector<uint8_t>> got = rx.drain();
  lumabox::TsSent sent = source.sent();
  check(sent.datagrams == count && got.size() == count);
  check(sent.bytes == count * kDatagram && sent.send_failures == 0);

  if ((faults & 0x3F) == 0) {
    for (uint64_t i = 0; i < count; i++) {
      check(got[i].size() == kDatagram);
      for (size_t j = 0; j < 7; j++) {
        size_t k = (i * 7 + j) % packets;
        check(std::memcmp(got[i].data() + j * kPacket, file + k * kPacket,
                          kPacket) == 0);
      }
    }
    return 0;
  }
  std::set<std::string> known;
  for (size_t k = 0; k < packets; k++) {
    std::string p(reinterpret_cast<const char *>(file + k * kPacket), kPacket);
    known.insert(p);
    p[1] = static_cast<char>(p[1] | 0x80);
    known.insert(p);
  }
  for (const auto &d : got) {
    check(d.size() == kDatagram);
    for (size_t j = 0; j < 7; j++)
      check(known.count(std::string(
                reinterpret_cast<const char *>(d.data() + j * kPacket),
                kPacket)) == 1);
  }
  return 0;
}
