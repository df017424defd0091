// Streaming soak: 32 device handles, each streaming from an emulated box of
// its own (its own 127.77.x.y address) at 40 Mbit/s for N minutes, with a
// host thread per handle taking the stream out as a viewer would. The boxes
// send the numbered test pattern, so the consumers see every gap, repeat or
// reordering by content as well as by the receivers' own counters. Goal:
// no datagram lost, no ring drop, no continuity gap, no error bit.
//
//   cmake --build build --target stream_soak_bench
//   build/bench/stream_soak_bench [--minutes N | --seconds N]
//                                 [--handles N] [--mbps N]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumabox/box.h"
#include "lumatuner.h"

namespace {

constexpr uint32_t kDatagram = 1316;
constexpr uint32_t kPacket = 188;
constexpr uint16_t kPid = 0x0100;

double now_s() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double cpu_s() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What one consumer saw, by the pattern's packet numbers.
struct Seen {
  uint64_t datagrams = 0;
  uint64_t first = UINT64_MAX;  // index of the first datagram taken
  uint64_t last = 0;
  uint64_t gaps = 0;       // datagrams missing between two taken
  uint64_t backwards = 0;  // repeated or out of order
  uint64_t bad = 0;        // packets not of the pattern at their place
};

void take(const uint8_t *d, Seen *s) {
  uint64_t k = 0;
  for (int b = 0; b < 8; b++) k = k << 8 | d[4 + b];
  uint64_t index = k / 7;
  if (k % 7 != 0) s->bad++;
  for (uint32_t j = 0; j < 7; j++) {
    const uint8_t *p = d + j * kPacket;
    uint64_t kj = 0;
    for (int b = 0; b < 8; b++) kj = kj << 8 | p[4 + b];
    uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
    if (p[0] != 0x47 || pid != kPid || kj != k + j || (p[1] & 0x80)) s->bad++;
  }
  if (s->first == UINT64_MAX) {
    s->first = index;
  } else if (index <= s->last) {
    s->backwards++;
    return;
  } else {
    s->gaps += index - s->last - 1;
  }
  s->last = index;
  s->datagrams++;
}

void consume(lumatuner_device_t *hd, const std::atomic<bool> *stop, Seen *s) {
  // Relaxed: the flag only asks the loop to end; join orders the rest.
  while (!stop->load(std::memory_order_relaxed)) {
    uint32_t n = 0;
    uint8_t *block = lumatuner_device_stream_recv(hd, 256 * kDatagram, &n);
    if (block == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    for (uint32_t at = 0; at + kDatagram <= n; at += kDatagram)
      take(block + at, s);
  }
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 600, mbps = 40;
  unsigned handles = 32;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) {
      seconds = 60 * std::atof(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--handles" && i + 1 < argc) {
      handles = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (a == "--mbps" && i + 1 < argc) {
      mbps = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: stream_soak_bench [--minutes N | --seconds N] "
                   "[--handles N] [--mbps N]\n");
      return 2;
    }
  }

  auto rf = std::make_shared<lumabox::RfEnvironment>();
  rf->add_channel(57000000).program(3, "3.1", "SOAK");
  lumabox::TunerStreamSettings settings;
  settings.content = lumabox::TsContent::kPattern;
  settings.pattern_pid = kPid;
  settings.bit_rate = static_cast<uint64_t>(mbps * 1e6);

  std::vector<std::unique_ptr<lumabox::Box>> boxes;
  std::vector<lumatuner_device_t *> hds;
  for (unsigned i = 0; i < handles; i++) {
    lumabox::BoxConfig config;
    config.rf = rf;
    auto box = std::make_unique<lumabox::Box>(config);
    if (!box->start()) {
      std::fprintf(stderr, "cannot start emulated box %u\n", i);
      return 1;
    }
    box->tuner(0).set_stream_settings(settings);
    lumatuner_device_t *hd =
        lumatuner_device_create(DEVICE_ID_ANY, box->ip(), 0);
    if (!hd || lumatuner_device_set_tuner_channel(hd, "auto:57000000") != 1) {
      std::fprintf(stderr, "cannot tune handle %u\n", i);
      return 1;
    }
    boxes.push_back(std::move(box));
    hds.push_back(hd);
  }

  std::printf("%u handles at %.0f Mbit/s each for %.0f s\n", handles, mbps,
              seconds);
  std::atomic<bool> stop{false};
  std::vector<Seen> seen(handles);
  std::vector<std::thread> consumers;
  double t0 = now_s(), cpu0 = cpu_s();
  for (unsigned i = 0; i < handles; i++) {
    // Receivers draw their ports from a generator seeded per creation;
    // spacing them keeps that from mattering.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (lumatuner_device_stream_start(hds[i]) != 1) {
      std::fprintf(stderr, "cannot start stream %u\n", i);
      return 1;
    }
    consumers.emplace_back(consume, hds[i], &stop, &seen[i]);
  }
  double next_report = t0 + 60;
  while (now_s() < t0 + seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (now_s() >= next_report) {
      uint64_t got = 0, gaps = 0;
      for (const Seen &s : seen) {
        got += s.datagrams;
        gaps += s.gaps;
      }
      std::printf("  %.0f s: %llu datagrams taken, %llu missing\n",
                  now_s() - t0, static_cast<unsigned long long>(got),
                  static_cast<unsigned long long>(gaps));
      std::fflush(stdout);
      next_report += 60;
    }
  }
  // The boxes stop sending, then the consumers take what is still buffered.
  for (auto *hd : hds) lumatuner_device_stream_stop(hd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop.store(true, std::memory_order_relaxed);
  for (auto &c : consumers) c.join();
  for (unsigned i = 0; i < handles; i++) {
    uint32_t n = 0;
    while (uint8_t *block =
               lumatuner_device_stream_recv(hds[i], 256 * kDatagram, &n))
      for (uint32_t at = 0; at + kDatagram <= n; at += kDatagram)
        take(block + at, &seen[i]);
  }
  double wall = now_s() - t0, cpu = cpu_s() - cpu0;

  uint64_t sent = 0, got = 0, lost = 0, gaps = 0, backwards = 0, bad = 0;
  int64_t drops = 0, miss = 0, te = 0;
  for (unsigned i = 0; i < handles; i++) {
    lumatuner_video_stats_t st;
    lumatuner_video_get_stats(lumatuner_device_get_video_sock(hds[i]), &st);
    drops += st.drop_count;
    miss += st.miss_count;
    te += st.te_count;
    uint64_t s = boxes[i]->tuner(0).stream_sent().datagrams;
    const Seen &v = seen[i];
    sent += s;
    got += v.datagrams;
    gaps += v.gaps;
    backwards += v.backwards;
    bad += v.bad;
    // Everything sent from the first datagram taken on must have arrived.
    uint64_t due = v.first == UINT64_MAX ? s : s - v.first;
    if (due > v.datagrams) lost += due - v.datagrams;
  }
  std::printf(
      "  wall %.1f s; sent %llu datagrams (%.2f Gbit/s in all, %.1f Mbit/s "
      "per stream), taken %llu\n",
      wall, static_cast<unsigned long long>(sent),
      sent * kDatagram * 8.0 / wall / 1e9,
      sent * kDatagram * 8.0 / wall / 1e6 / handles,
      static_cast<unsigned long long>(got));
  std::printf(
      "  lost %llu (content gaps %llu, repeated or reordered %llu, "
      "bad packets %llu)\n",
      static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(gaps),
      static_cast<unsigned long long>(backwards),
      static_cast<unsigned long long>(bad));
  std::printf(
      "  receiver counters: ring drops %lld, continuity gaps %lld, "
      "error bits %lld\n",
      static_cast<long long>(drops), static_cast<long long>(miss),
      static_cast<long long>(te));
  std::printf(
      "  CPU of the process (boxes, receivers, consumers): %.1f s, "
      "%.2f cores\n",
      cpu, cpu / wall);
  bool ok = lost == 0 && gaps == 0 && backwards == 0 && bad == 0 &&
            drops == 0 && miss == 0 && te == 0 && got > 0;
  std::printf("  %s\n", ok ? "PASS" : "FAIL");

  for (auto *hd : hds) lumatuner_device_destroy(hd);
  for (auto &b : boxes) b->stop();
  return ok ? 0 : 1;
}
