// Control-session costs against bare TCP on loopback, side by side:
//
// - a get round trip to the emulated box vs a bare ping-pong of the very
//   same request and reply bytes between two plain sockets (goal: within
//   1.3x);
// - a 4 MiB firmware upload vs a bare loop of the same 268-byte sends on
//   one connection, ended by the same end marker and a short reply (goal:
//   within 2x).
//
// The ratios are printed after the runs.
//
//   cmake --build build --target control_bench
//   build/bench/control_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lumabox/box.h"
#include "lumabox/firmware_image.h"
#include "lumatuner.h"
#include "protocol/net.h"

namespace {

constexpr size_t kImageSize = 4u << 20;

std::vector<uint8_t> frame_bytes(const lumatuner_pkt_t &pkt) {
  return std::vector<uint8_t>(pkt.start, pkt.end);
}

// The bytes a get of "/sys/model" puts on the wire, and the box's reply.
std::vector<uint8_t> get_request() {
  lumatuner_pkt_t p;
  lumatuner_pkt_reset(&p);
  const char name[] = "/sys/model";
  lumatuner_pkt_write_u8(&p, TAG_VAR_NAME);
  lumatuner_pkt_write_var_length(&p, sizeof(name));
  lumatuner_pkt_write_mem(&p, name, sizeof(name));
  lumatuner_pkt_seal_frame(&p, FRAME_GETSET_REQUEST);
  return frame_bytes(p);
}

std::vector<uint8_t> get_reply() {
  lumatuner_pkt_t p;
  lumatuner_pkt_reset(&p);
  const char value[] = "lumatuner_atsc";
  lumatuner_pkt_write_u8(&p, TAG_VAR_VALUE);
  lumatuner_pkt_write_var_length(&p, sizeof(value));
  lumatuner_pkt_write_mem(&p, value, sizeof(value));
  lumatuner_pkt_seal_frame(&p, FRAME_GETSET_REPLY);
  return frame_bytes(p);
}

// Every data frame of an upload of image, then the end marker.
std::vector<std::vector<uint8_t>> upload_frames(
    const std::vector<uint8_t> &image) {
  std::vector<std::vector<uint8_t>> frames;
  lumatuner_pkt_t p;
  for (size_t off = 0; off < image.size(); off += UPGRADE_CHUNK_SIZE) {
    size_t n = std::min<size_t>(UPGRADE_CHUNK_SIZE, image.size() - off);
    lumatuner_pkt_reset(&p);
    lumatuner_pkt_write_u32(&p, static_cast<uint32_t>(off));
    lumatuner_pkt_write_mem(&p, image.data() + off, static_cast<uint32_t>(n));
    lumatuner_pkt_seal_frame(&p, FRAME_UPGRADE_REQUEST);
    frames.push_back(frame_bytes(p));
  }
  lumatuner_pkt_reset(&p);
  lumatuner_pkt_write_u32(&p, UPGRADE_END_OFFSET);
  lumatuner_pkt_seal_frame(&p, FRAME_UPGRADE_REQUEST);
  frames.push_back(frame_bytes(p));
  return frames;
}

bool recv_exact(int fd, void *buf, size_t size) {
  auto *p = static_cast<uint8_t *>(buf);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A plain server on 127.0.0.1: for every `in` bytes read, writes `out`.
// The client side is a plain connected socket, as the session's.
class BarePeer {
 public:
  BarePeer(size_t in, std::vector<uint8_t> out)
      : in_(in), out_(std::move(out)) {
    int lfd = lumabox::listen_tcp(0x7F000001, 0, 0);
    sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    int server = ::accept(lfd, nullptr, nullptr);
    ::close(lfd);
    int one = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    thread_ = std::thread([this, server] {
      std::vector<uint8_t> buf(in_);
      while (recv_exact(server, buf.data(), buf.size()))
        if (!lumabox::send_all(server, out_.data(), out_.size())) break;
      ::close(server);
    });
  }
  ~BarePeer() {
    ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(client_);
  }
  int fd() const { return client_; }

 private:
  size_t in_;
  std::vector<uint8_t> out_;
  int client_;
  std::thread thread_;
};

struct Session {
  lumabox::Box box;
  lumatuner_control_t *cs = nullptr;
  Session() {
    box.start();
    cs = lumatuner_control_create(DEVICE_ID_ANY, box.ip());
    lumatuner_control_get(cs, "/sys/model", nullptr, nullptr);  // connects
  }
  ~Session() { lumatuner_control_destroy(cs); }
};

void BM_GetRoundTrip(benchmark::State &state) {
  Session s;
  char *value = nullptr;
  for (auto _ : state) {
    if (lumatuner_control_get(s.cs, "/sys/model", &value, nullptr) != 1) {
      state.SkipWithError("get failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetRoundTrip)->UseRealTime();

void BM_BarePingPong(benchmark::State &state) {
  std::vector<uint8_t> req = get_request();
  std::vector<uint8_t> rep = get_reply();
  BarePeer peer(req.size(), rep);
  std::vector<uint8_t> buf(rep.size());
  for (auto _ : state) {
    if (::send(peer.fd(), req.data(), req.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(req.size()) ||
        !recv_exact(peer.fd(), buf.data(), buf.size())) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePingPong)->UseRealTime();

void BM_Upload4MiB(benchmark::State &state) {
  Session s;
  std::vector<uint8_t> image = lumabox::make_firmware_image(kImageSize, 5);
  FILE *f = std::tmpfile();
  std::fwrite(image.data(), 1, image.size(), f);
  for (auto _ : state) {
    std::rewind(f);
    if (lumatuner_control_upgrade(s.cs, f) != 1) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  std::fclose(f);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_Upload4MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareSends4MiB(benchmark::State &state) {
  std::vector<uint8_t> image = lumabox::make_firmware_image(kImageSize, 5);
  auto frames = upload_frames(image);
  size_t total = 0;
  for (const auto &fr : frames) total += fr.size();
  // The peer answers once it has read the whole upload, as the box does.
  BarePeer peer(total, std::vector<uint8_t>(8, 0));
  uint8_t reply[8];
  for (auto _ : state) {
    for (const auto &fr : frames)
      if (::send(peer.fd(), fr.data(), fr.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(fr.size())) {
        state.SkipWithError("send failed");
        return;
      }
    if (!recv_exact(peer.fd(), reply, sizeof(reply))) {
      state.SkipWithError("no reply");
      return;
    }
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_BareSends4MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// Console output as usual, plus each run's real time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    // With --benchmark_repetitions the median stands for the runs.
    for (const auto &r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration && !medians_.count(r.run_name.str()))
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[r.run_name.str()] = true;
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void ratio(const char *what, const char *a, const char *b, double goal) {
    if (!times_.count(a) || !times_.count(b)) return;
    double x = times_[a] / times_[b];
    std::printf("%-34s %.2fx (goal: within %.1fx) %s\n", what, x, goal,
                x <= goal ? "met" : "MISSED");
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.ratio("get round trip / bare ping-pong", "BM_GetRoundTrip/real_time",
                 "BM_BarePingPong/real_time", 1.3);
  reporter.ratio("4 MiB upload / bare 268-byte sends",
                 "BM_Upload4MiB/real_time", "BM_BareSends4MiB/real_time", 2.0);
  benchmark::Shutdown();
  return 0;
}
