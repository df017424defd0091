// Video receiver costs on loopback, measured against a bare baseline:
//
// - the highest rate of 1316-byte datagrams that one receiver takes with no
//   loss at all (socket or ring), next to the same search for a bare thread
//   that does nothing but recvmmsg into a ring of slots (goal: >= 0.8x),
//   and the CPU time per datagram of both at one rate that both take;
// - 32 receivers at 40 Mbit/s each for 30 s at once: zero drops, and the
//   CPU time of the receiving process per stream;
// - allocations after creation, counted by replacing operator new and
//   malloc in this program: must stay 0 while streams run.
//
// The senders are child processes (sendmmsg, paced by the monotonic clock),
// so the CPU time of this process is the receivers' and their consumer's.
//
//   cmake --build build --target video_bench
//   build/bench/video_bench [--search-only | --streams-only] [--seconds N]
//                           [--senders N]   (sender processes per search
//                                            trial, default 3)
//                           [--rounds N]    (searches per receiver, default 3)
//   taskset -c 0,1 build/bench/video_bench     (two cores)
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumatuner.h"
#include "ts/ts_source.h"
#include "video/receiver.h"

// Allocation counting.

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}

void *operator new(size_t n) {
  void *p = malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  return malloc(n ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  return malloc(n ? n : 1);
}
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

namespace {

constexpr uint32_t kDatagram = 1316;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kRecvBuf = 1 << 20;

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double thread_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double process_cpu_s() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Sixteen pattern datagrams: 112 packets, seven whole counter cycles, so
// that sending them over and over keeps every continuity counter right.
std::vector<uint8_t> loop_frames() {
  std::vector<uint8_t> f(16 * kDatagram);
  for (uint64_t i = 0; i < 16; i++)
    lumabox::ts_pattern_datagram(i, 0x100, f.data() + i * kDatagram);
  return f;
}

// Sender.

// A child process that sends count datagrams to each port, round robin, at
// rate datagrams per second in total (0: as fast as it can), then exits.
pid_t spawn_sender(const std::vector<uint16_t> &ports, uint64_t count,
                   double rate, const std::vector<uint8_t> &frames) {
  constexpr unsigned kBatch = 64;
  std::vector<sockaddr_in> addrs(ports.size());
  for (size_t i = 0; i < ports.size(); i++) {
    std::memset(&addrs[i], 0, sizeof(sockaddr_in));
    addrs[i].sin_family = AF_INET;
    addrs[i].sin_addr.s_addr = htonl(kLoopback);
    addrs[i].sin_port = htons(ports[i]);
  }
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  size_t nframes = frames.size() / kDatagram;
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  uint64_t total = count * ports.size(), k = 0;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (k < total) {
    unsigned n = 0;
    for (; n < kBatch && k + n < total; n++) {
      uint64_t d = k + n;
      size_t port = d % ports.size();
      uint64_t index = d / ports.size();
      iov[n].iov_base =
          const_cast<uint8_t *>(frames.data()) + (index % nframes) * kDatagram;
      iov[n].iov_len = kDatagram;
      std::memset(&msgs[n], 0, sizeof(mmsghdr));
      msgs[n].msg_hdr.msg_name = &addrs[port];
      msgs[n].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    if (rate > 0) {
      double due = static_cast<double>(k) / rate;
      timespec t = start;
      t.tv_sec += static_cast<time_t>(due);
      t.tv_nsec += static_cast<long>(
          (due - static_cast<double>(static_cast<time_t>(due))) * 1e9);
      if (t.tv_nsec >= 1000000000) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
    }
    unsigned done = 0;
    while (done < n) {
      int r = sendmmsg(fd, msgs.data() + done, n - done, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        _exit(1);
      }
      done += static_cast<unsigned>(r);
    }
    k += n;
  }
  _exit(0);
}

bool sender_running(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// Several senders share one stream, each its part of count and rate; the
// datagrams of different senders interleave, so only counts are checked.
unsigned g_senders = 3;
unsigned g_rounds = 3;

std::vector<pid_t> spawn_senders(uint16_t port, uint64_t count, double rate,
                                 const std::vector<uint8_t> &frames) {
  std::vector<pid_t> pids;
  for (unsigned i = 0; i < g_senders; i++) {
    uint64_t part = count / g_senders + (i < count % g_senders ? 1 : 0);
    pids.push_back(spawn_sender({port}, part, rate / g_senders, frames));
  }
  return pids;
}

// The bare baseline.

// recvmmsg into consecutive slots of a ring, counting whole datagrams;
// nothing else.
class BareReceiver {
 public:
  explicit BareReceiver(uint32_t ring_bytes)
      : ring_(ring_bytes / kDatagram * kDatagram) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kRecvBuf, sizeof(kRecvBuf));
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
      std::perror("bind");
      std::exit(1);
    }
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~BareReceiver() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  void reset() { count_.store(0, std::memory_order_relaxed); }

 private:
  void run() {
    constexpr unsigned kBatch = 32;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    size_t slots = ring_.size() / kDatagram, pos = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      for (unsigned i = 0; i < kBatch; i++) {
        iov[i].iov_base = ring_.data() + ((pos + i) % slots) * kDatagram;
        iov[i].iov_len = kDatagram;
        std::memset(&msgs[i], 0, sizeof(mmsghdr));
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(fd_, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n <= 0) continue;
      uint64_t whole = 0;
      for (int i = 0; i < n; i++)
        if (msgs[i].msg_len == kDatagram) whole++;
      pos = (pos + static_cast<size_t>(n)) % slots;
      count_.fetch_add(whole, std::memory_order_relaxed);
    }
  }

  std::vector<uint8_t> ring_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
};

// One trial at a given rate.

// Takes every block of a receiver; returns the bytes taken.
uint64_t drain(lumatuner_video_t *vs) {
  uint64_t bytes = 0;
  uint32_t got = 0;
  while (lumatuner_video_recv(vs, 1u << 20, &got) != nullptr) bytes += got;
  return bytes;
}

uint64_t g_trial_allocations = 0;

struct Trial {
  uint64_t sent = 0, received = 0, dropped = 0;
  double send_seconds = 0;  // from the senders' start to their end
  bool ok() const { return received == sent && dropped == 0; }
};

// Waits for the senders, running poll() every 5 ms (the consumer taking
// blocks); returns how long they sent.
// Ended ones leave left (waitpid reaps each child once); nothing allocates.
template <typename PollFn>
double wait_senders(std::vector<pid_t> &left, double t0, PollFn poll) {
  double end = t0;
  while (!left.empty()) {
    poll();
    for (size_t i = 0; i < left.size();) {
      if (!sender_running(left[i])) {
        end = now_s();
        left.erase(left.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    }
    sleep_ms(5);
  }
  return end - t0;
}

Trial run_lumatuner(lumatuner_video_t *vs, double rate, double seconds,
                    const std::vector<uint8_t> &frames) {
  Trial t;
  t.sent = static_cast<uint64_t>(rate * seconds);
  lumatuner_video_flush(vs);
  double t0 = now_s();
  std::vector<pid_t> pids =
      spawn_senders(lumatuner_video_get_local_port(vs), t.sent, rate, frames);
  // Counted from here: the senders' setup above allocates, the stream not.
  uint64_t allocs = g_allocations.load();
  uint64_t bytes = 0;
  t.send_seconds = wait_senders(pids, t0, [&] { bytes += drain(vs); });
  // The last datagrams are in flight or in the socket buffer for a moment.
  for (int quiet = 0; quiet < 50;) {
    uint64_t b = drain(vs);
    bytes += b;
    quiet = b ? 0 : quiet + 1;
    sleep_ms(2);
  }
  g_trial_allocations += g_allocations.load() - allocs;
  lumatuner_video_stats_t s;
  lumatuner_video_get_stats(vs, &s);
  t.received = bytes / kDatagram;
  t.dropped = static_cast<uint64_t>(s.drop_count);
  return t;
}

Trial run_bare(BareReceiver &bare, double rate, double seconds,
               const std::vector<uint8_t> &frames) {
  Trial t;
  t.sent = static_cast<uint64_t>(rate * seconds);
  bare.reset();
  double t0 = now_s();
  std::vector<pid_t> pids = spawn_senders(bare.port(), t.sent, rate, frames);
  t.send_seconds = wait_senders(pids, t0, [] {});
  uint64_t last = ~0ull;
  while (bare.count() != last) {
    last = bare.count();
    sleep_ms(100);
  }
  t.received = bare.count();
  return t;
}

// Raises the rate by a quarter until a trial loses anything, then halves
// the step between the last rate that passed and the first that failed.
// A rate counts as what the senders really achieved: a trial whose senders
// fell behind passed at their pace, not at the one asked for.
template <typename RunFn>
double search(const char *name, RunFn run) {
  double pass = 0, fail = 0;
  bool sender_bound = false;
  // A rate passes when one of two trials is lossless: a single stall of
  // the receiving thread by other work on the machine is not its cost.
  auto attempt = [&](double asked) {
    Trial t = run(asked);
    if (!t.ok()) t = run(asked);
    double achieved = t.send_seconds > 0
                          ? static_cast<double>(t.sent) / t.send_seconds
                          : asked;
    double r = achieved < asked ? achieved : asked;
    if (!t.ok()) {
      fail = r;
      return false;
    }
    if (r > pass) pass = r;
    if (achieved < 0.9 * asked) sender_bound = true;
    return true;
  };
  for (double r = 20000; r < 5e6; r *= 1.25) {
    if (!attempt(r)) break;
    if (sender_bound) break;
  }
  for (int i = 0; i < 4 && fail > pass && !sender_bound; i++)
    attempt((pass + fail) / 2);
  std::printf(
      "  %-10s highest zero-loss rate %9.0f datagrams/s (%6.0f Mbit/s)%s\n",
      name, pass, pass * kDatagram * 8 / 1e6,
      sender_bound ? ", limited by the senders" : "");
  return pass;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void rate_search(const std::vector<uint8_t> &frames) {
  constexpr double kSeconds = 0.5;
  constexpr uint32_t kRing = 64u << 20;
  std::printf(
      "Highest zero-loss rate, one receiver, %.1f s trials, ring %u MiB, "
      "socket buffer %d KiB\n",
      kSeconds, kRing >> 20, kRecvBuf >> 10);
  lumatuner_video_t *vs = lumatuner_video_create(0, kRing);
  if (vs == nullptr) {
    std::printf("  cannot create a receiver\n");
    return;
  }
  BareReceiver bare(kRing);
  // Context: what the sender manages with nobody pacing it.
  {
    uint64_t n = 400000;
    bare.reset();
    double t0 = now_s();
    std::vector<pid_t> pids = spawn_senders(bare.port(), n, 0, frames);
    double dt = wait_senders(pids, t0, [] {});
    sleep_ms(200);
    std::printf(
        "  %u senders, unpaced: %.0f datagrams/s sent, %.0f%% taken "
        "by the bare loop\n",
        g_senders, static_cast<double>(n) / dt,
        100.0 * static_cast<double>(bare.count()) / static_cast<double>(n));
  }
  // Rounds alternate which receiver goes first; the medians are compared,
  // which keeps a busy machine's noise out of the ratio.
  std::vector<double> lt, br;
  for (unsigned round = 0; round < g_rounds; round++) {
    auto run_lt = [&] {
      lt.push_back(search("lumatuner", [&](double r) {
        return run_lumatuner(vs, r, kSeconds, frames);
      }));
    };
    auto run_br = [&] {
      br.push_back(search("bare", [&](double r) {
        return run_bare(bare, r, kSeconds, frames);
      }));
    };
    if (round % 2 == 0) {
      run_lt();
      run_br();
    } else {
      run_br();
      run_lt();
    }
  }
  double lt_median = median(lt), br_median = median(br);
  std::printf(
      "  medians of %u rounds: lumatuner %.0f, bare %.0f datagrams/s; "
      "ratio %.2f (goal >= 0.80)\n",
      g_rounds, lt_median, br_median,
      br_median > 0 ? lt_median / br_median : 0.0);
  std::printf("  allocations while the lumatuner trials streamed: %llu\n",
              static_cast<unsigned long long>(g_trial_allocations));
  // The steadier figure behind the ratio: CPU time of the receiving
  // threads per datagram at one rate that both take without loss. The
  // other receiver sleeps in its receive meanwhile; the consumer (this
  // thread) is counted apart.
  constexpr double kCpuRate = 100000, kCpuSeconds = 2;
  auto cpu_per_datagram = [&](auto run) {
    double cpu0 = process_cpu_s(), main0 = thread_cpu_s();
    Trial t = run();
    double main_cpu = thread_cpu_s() - main0;
    double cpu = process_cpu_s() - cpu0 - main_cpu;
    return std::make_pair(
        t.ok() ? cpu * 1e6 / static_cast<double>(t.sent) : -1.0,
        main_cpu * 1e6 / static_cast<double>(t.sent));
  };
  auto lt_cpu = cpu_per_datagram(
      [&] { return run_lumatuner(vs, kCpuRate, kCpuSeconds, frames); });
  auto br_cpu = cpu_per_datagram(
      [&] { return run_bare(bare, kCpuRate, kCpuSeconds, frames); });
  std::printf(
      "  CPU per datagram at %.0f datagrams/s (-1: the trial lost "
      "some): lumatuner thread %.2f us (+ consumer %.2f us), bare "
      "thread %.2f us\n",
      kCpuRate, lt_cpu.first, lt_cpu.second, br_cpu.first);
  lumatuner_video_destroy(vs);
}

// Many streams at once.

void many_streams(const std::vector<uint8_t> &frames, unsigned streams,
                  double mbps, double seconds) {
  constexpr uint32_t kRing = 2u << 20;
  double per_stream = mbps * 1e6 / (kDatagram * 8);
  uint64_t count = static_cast<uint64_t>(per_stream * seconds);
  std::printf(
      "%u receivers at %.1f Mbit/s each (%.0f datagrams/s) for %.0f s, "
      "ring %u KiB each\n",
      streams, mbps, per_stream, seconds, kRing >> 10);
  std::vector<lumatuner_video_t *> vs;
  std::vector<uint16_t> ports;
  for (unsigned i = 0; i < streams; i++) {
    // The port draw is seeded with the millisecond clock: receivers made in
    // the same millisecond draw the same ports, so space them out.
    sleep_ms(2);
    lumatuner_video_t *v = lumatuner_video_create(0, kRing);
    if (v == nullptr) {
      std::printf("  cannot create receiver %u\n", i);
      return;
    }
    vs.push_back(v);
    ports.push_back(lumatuner_video_get_local_port(v));
  }
  std::vector<uint64_t> bytes(streams, 0);
  double cpu0 = process_cpu_s(), main0 = thread_cpu_s(), t0 = now_s();
  pid_t pid = spawn_sender(ports, count, per_stream * streams, frames);
  uint64_t allocs0 = g_allocations.load();
  while (sender_running(pid)) {
    for (unsigned i = 0; i < streams; i++) bytes[i] += drain(vs[i]);
    sleep_ms(2);
  }
  sleep_ms(50);
  for (unsigned i = 0; i < streams; i++) bytes[i] += drain(vs[i]);
  double wall = now_s() - t0;
  double cpu = process_cpu_s() - cpu0, main_cpu = thread_cpu_s() - main0;
  uint64_t allocs = g_allocations.load() - allocs0;
  uint64_t drops = 0, lost = 0, te = 0, miss = 0;
  for (unsigned i = 0; i < streams; i++) {
    lumatuner_video_stats_t s;
    lumatuner_video_get_stats(vs[i], &s);
    drops += static_cast<uint64_t>(s.drop_count);
    te += static_cast<uint64_t>(s.te_count);
    miss += static_cast<uint64_t>(s.miss_count);
    lost += count - bytes[i] / kDatagram;
  }
  std::printf(
      "  sent %llu datagrams per stream; ring drops %llu, lost %llu, "
      "te %llu, miss %llu (all streams)\n",
      static_cast<unsigned long long>(count),
      static_cast<unsigned long long>(drops),
      static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(te),
      static_cast<unsigned long long>(miss));
  std::printf(
      "  CPU of this process: %.2f s in %.1f s (%.1f%% of one core); "
      "per stream %.3f s = %.2f%% of one core\n",
      cpu, wall, 100 * cpu / wall, cpu / streams, 100 * cpu / wall / streams);
  std::printf(
      "    of which receive threads %.2f s (%.2f%% per stream), the "
      "consumer loop %.2f s\n",
      cpu - main_cpu, 100 * (cpu - main_cpu) / wall / streams, main_cpu);
  std::printf("  allocations while streaming: %llu\n",
              static_cast<unsigned long long>(allocs));
  std::printf("  memory per receiver: ring %u bytes + receiver %zu bytes\n",
              vs[0]->ring_size, sizeof(lumatuner_video_t));
  for (auto *v : vs) lumatuner_video_destroy(v);
}

}  // namespace

int main(int argc, char **argv) {
  bool search_on = true, streams_on = true;
  double seconds = 30;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--search-only") {
      streams_on = false;
    } else if (a == "--streams-only") {
      search_on = false;
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      g_rounds = static_cast<unsigned>(std::atoi(argv[++i]));
      if (g_rounds == 0) g_rounds = 1;
    } else if (a == "--senders" && i + 1 < argc) {
      g_senders = static_cast<unsigned>(std::atoi(argv[++i]));
      if (g_senders == 0) g_senders = 1;
    } else {
      std::fprintf(stderr,
                   "usage: video_bench [--search-only | --streams-only] "
                   "[--seconds N] [--senders N] [--rounds N]\n");
      return 2;
    }
  }
  std::vector<uint8_t> frames = loop_frames();
  cpu_set_t cpus;
  sched_getaffinity(0, sizeof(cpus), &cpus);
  std::printf("CPUs available to this process: %d\n", CPU_COUNT(&cpus));
  if (search_on) rate_search(frames);
  if (streams_on) many_streams(frames, 32, 40, seconds);
  return 0;
}
