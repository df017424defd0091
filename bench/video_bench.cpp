// Video receiver costs on loopback, measured against bare baselines:
//
// - the cost of the statistics of one datagram;
// - forms of waiting between batches (wake per datagram, a pause after a
//   partial batch, SO_RCVLOWAT with poll, a timerfd, recvmmsg's time-out),
//   each a receive thread alone on one paced 40 Mbit/s stream;
// - one and eight paced streams (datagrams evenly spaced, as a box sends
//   them) at 19.39 Mbit/s (the box's ATSC rate) and at 40 Mbit/s, side by
//   side in one run: (a) a bare blocking recv() loop per stream, (b) a bare
//   recvmmsg loop on the host's thread woken every 1 ms, (c) the receivers
//   with a host that takes blocks every 1 ms, and the receivers with hosts
//   that wait for 64 KiB with a 50 ms time-out. For each: CPU time per
//   datagram of the whole receiving process, wake-ups of the receiving
//   threads (per second, and per host batch), and the time from send to
//   the host taking the datagram. Goals: (c) - (b) <= 0.15x (a), at most
//   two receive-thread wake-ups per host batch of (c), and the waiting
//   hosts at most 0.35x (a) at 40 Mbit/s and 0.5x (a) at 19.39 Mbit/s,
//   with a 99th percentile latency near the time 64 KiB takes to arrive;
//   a summary line per rate and stream count says which are met;
// - the highest rate of 1316-byte datagrams that one receiver takes with no
//   loss at all (socket or ring), next to the same search for a bare thread
//   that does nothing but recvmmsg into a ring of slots (goal: >= 0.95x),
//   and the CPU time per datagram of both at one rate that both take;
// - 32 paced receivers at 40 Mbit/s each for 30 s at once: zero drops and
//   zero continuity gaps, and the CPU time of the receiving process;
// - allocations after creation, counted by replacing operator new and
//   malloc in this program: must stay 0 while streams run.
//
// The senders are child processes, so the CPU time of this process
// (getrusage, CLOCK_PROCESS_CPUTIME_ID) is the receivers' and their
// hosts'. When this process is confined to some CPUs the paced senders run
// on the others, as a box is another machine. Wake-ups are the voluntary
// context switches of the receiving threads, from /proc/self/task.
//
//   cmake --build build --target video_bench
//   build/bench/video_bench [--paced-only | --search-only | --streams-only]
//                           [--paced-seconds N] [--paced-rounds N]
//                           [--rate 19.39|40] [--streams 1|8]
//                                           (only those paced rows)
//                           [--detail]      (more paced rows: the receive
//                                            thread alone, the host alone)
//                           [--pause-us N]  (longest pause of the receivers)
//                           [--seconds N]   (of the 32-stream run)
//                           [--senders N]   (sender processes per search
//                                            trial, default 3)
//                           [--rounds N]    (searches per receiver, default 3)
//                           [--trial-seconds N]  (per search trial, 0.5)
//   taskset -c 0-3 build/bench/video_bench --paced-only   (four cores)
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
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
// Longest pause of the receivers in the paced runs (--pause-us).
uint32_t g_pause_us = lumatuner::video::kMaxPauseUs;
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

// Binds the UDP socket fd to a port the kernel picks on every address and
// returns the port; a bench that cannot bind has nothing to measure.
uint16_t bind_any_port(int fd) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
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
    port_ = bind_any_port(fd_);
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

// Seconds per trial of the search (--trial-seconds): longer trials keep the
// senders' start-up out of their achieved rate on a busy machine.
double g_trial_seconds = 0.5;

void rate_search(const std::vector<uint8_t> &frames) {
  const double kSeconds = g_trial_seconds;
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
  vs->max_pause_us.store(g_pause_us);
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
      "ratio %.2f (goal >= 0.95)\n",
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

// Paced streams.

// A box sends each stream evenly spaced; so does this sender. Every
// datagram carries its send time (monotonic clock, nanoseconds) in payload
// bytes that the statistics never read, so that a receiver can tell how
// long it waited.
constexpr size_t kStampOffset = 6 * 188 + 12;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t stamp_of(const uint8_t *d) {
  uint64_t t;
  std::memcpy(&t, d + kStampOffset, sizeof(t));
  return t;
}

// The box is another machine: when this process is confined to some CPUs
// (taskset), a sender runs on the others, if there are any.
void move_off_receiving_cpus() {
  cpu_set_t mine, others;
  sched_getaffinity(0, sizeof(mine), &mine);
  CPU_ZERO(&others);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  for (long c = 0; c < n && c < CPU_SETSIZE; c++)
    if (!CPU_ISSET(c, &mine)) CPU_SET(c, &others);
  if (CPU_COUNT(&others) > 0) sched_setaffinity(0, sizeof(others), &others);
}

// A child process that sends count datagrams to each of ports, the streams
// interleaved and each at rate datagrams per second, one datagram at a
// time at its due time (phase shifts by phase of a datagram interval).
pid_t spawn_paced_sender(const std::vector<uint16_t> &ports, uint64_t count,
                         double rate, double phase,
                         const std::vector<uint8_t> &frames) {
  std::vector<sockaddr_in> addrs(ports.size());
  for (size_t i = 0; i < ports.size(); i++) {
    std::memset(&addrs[i], 0, sizeof(sockaddr_in));
    addrs[i].sin_family = AF_INET;
    addrs[i].sin_addr.s_addr = htonl(kLoopback);
    addrs[i].sin_port = htons(ports[i]);
  }
  std::vector<uint8_t> buf(kDatagram);
  size_t nframes = frames.size() / kDatagram;
  pid_t pid = fork();
  if (pid != 0) return pid;
  move_off_receiving_cpus();
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  uint64_t total = count * ports.size();
  double step = 1e9 / (rate * static_cast<double>(ports.size()));
  uint64_t t0 = now_ns() + 20000000;  // the receivers are ready by then
  for (uint64_t k = 0; k < total; k++) {
    uint64_t due =
        t0 + static_cast<uint64_t>((static_cast<double>(k) + phase) * step);
    if (due > now_ns()) {
      timespec t{static_cast<time_t>(due / 1000000000u),
                 static_cast<long>(due % 1000000000u)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) ==
             EINTR) {
      }
    }
    size_t port = k % ports.size();
    uint64_t index = k / ports.size();
    std::memcpy(buf.data(), frames.data() + (index % nframes) * kDatagram,
                kDatagram);
    uint64_t stamp = now_ns();
    std::memcpy(buf.data() + kStampOffset, &stamp, sizeof(stamp));
    while (sendto(fd, buf.data(), kDatagram, 0,
                  reinterpret_cast<sockaddr *>(&addrs[port]),
                  sizeof(sockaddr_in)) < 0) {
      if (errno != EINTR && errno != ENOBUFS && errno != EAGAIN) _exit(1);
    }
  }
  _exit(0);
}

// Senders for a set of streams: at most eight streams per process, so that
// each keeps up with its schedule.
std::vector<pid_t> spawn_paced(const std::vector<uint16_t> &ports,
                               uint64_t count, double rate,
                               const std::vector<uint8_t> &frames) {
  size_t procs = (ports.size() + 7) / 8;
  std::vector<pid_t> pids;
  for (size_t j = 0; j < procs; j++) {
    std::vector<uint16_t> mine;
    for (size_t i = j; i < ports.size(); i += procs) mine.push_back(ports[i]);
    pids.push_back(spawn_paced_sender(
        mine, count, rate, static_cast<double>(j) / static_cast<double>(procs),
        frames));
  }
  return pids;
}

void wait_all(std::vector<pid_t> &pids) {
  for (pid_t p : pids) {
    int status;
    waitpid(p, &status, 0);
  }
  pids.clear();
}

double process_cpu_precise_s() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Context switches (voluntary and not) of every thread of this process but
// the calling one: each is one wake-up of a receive thread.
uint64_t other_threads_switches() {
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  uint64_t sum = 0;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == self) continue;
    char path[300];
    std::snprintf(path, sizeof(path), "/proc/self/task/%s/status", e->d_name);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) continue;
    char line[256];
    unsigned long long v;
    while (std::fgets(line, sizeof(line), f) != nullptr)
      if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &v) == 1)
        sum += v;
    std::fclose(f);
  }
  closedir(dir);
  return sum;
}

// Ids of this process's threads.
std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent *e = readdir(dir))
    if (e->d_name[0] != '.') ids.push_back(std::atoi(e->d_name));
  closedir(dir);
  return ids;
}

// The threads there now that were not in before: those started in between.
std::vector<pid_t> started_since(const std::vector<pid_t> &before) {
  std::vector<pid_t> started;
  for (pid_t id : thread_ids())
    if (std::find(before.begin(), before.end(), id) == before.end())
      started.push_back(id);
  return started;
}

// Voluntary context switches of the given threads, as the kernel counts
// them: each is one time a thread went to sleep (for the socket, a pause,
// a wait) and was woken again. Preemptions are not wake-ups and are left
// out.
uint64_t voluntary_switches(const std::vector<pid_t> &tids) {
  uint64_t sum = 0;
  for (pid_t id : tids) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/status",
                  static_cast<int>(id));
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) continue;
    char line[256];
    unsigned long long v;
    while (std::fgets(line, sizeof(line), f) != nullptr)
      if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1) sum += v;
    std::fclose(f);
  }
  return sum;
}

pid_t own_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Latencies in microseconds, kept in storage reserved before streaming.
class Latencies {
 public:
  explicit Latencies(size_t most) { v_.reserve(most); }
  void add(uint64_t sent_ns, uint64_t now) {
    if (v_.size() < v_.capacity())
      v_.push_back(now > sent_ns ? static_cast<uint32_t>((now - sent_ns) / 1000)
                                 : 0);
  }
  void merge(const Latencies &o) {
    for (uint32_t x : o.v_) v_.push_back(x);
  }
  double percentile(double p) {
    if (v_.empty()) return -1;
    std::sort(v_.begin(), v_.end());
    return v_[std::min(
               v_.size() - 1,
               static_cast<size_t>(p * static_cast<double>(v_.size())))] /
           1000.0;
  }

 private:
  std::vector<uint32_t> v_;
};

struct PacedResult {
  double cpu_us = -1;  // process CPU per datagram received
  double host_us = 0;  // of which the calling thread's
  double wakeups = 0;  // per second and thread, of the receiving threads
  uint64_t thread_wakeups = 0;  // of the receiving threads, in all
  // Host batches (rounds of take calls, or waits followed by takes) summed
  // over the streams, 0 where no host takes batches.
  uint64_t batches = 0;
  // Times the receive threads woke a waiting host (the library's count).
  uint64_t host_woken = 0;
  double p50_ms = -1, p99_ms = -1, max_ms = -1;
  uint64_t sent = 0, received = 0, drops = 0, miss = 0, te = 0;
};

// Sends the paced streams and runs host(pids) until they are done. The
// window measured is the whole run: CPU time of this process
// (CLOCK_PROCESS_CPUTIME_ID, every thread of it), which leaves the
// senders out, as they are child processes; and the wake-ups of the
// receiving threads, the ids in counted.
template <typename HostFn>
PacedResult run_paced(const std::vector<uint16_t> &ports, double rate,
                      double seconds, const std::vector<uint8_t> &frames,
                      const std::vector<pid_t> &counted, HostFn host) {
  PacedResult r;
  uint64_t count = static_cast<uint64_t>(rate * seconds);
  r.sent = count * ports.size();
  uint64_t sw0 = voluntary_switches(counted);
  double cpu0 = process_cpu_precise_s(), t0 = now_s(), host0 = thread_cpu_s();
  std::vector<pid_t> pids = spawn_paced(ports, count, rate, frames);
  host(pids);
  double wall = now_s() - t0;
  r.cpu_us = (process_cpu_precise_s() - cpu0) * 1e6;
  r.host_us = (thread_cpu_s() - host0) * 1e6;
  r.thread_wakeups = voluntary_switches(counted) - sw0;
  r.wakeups = static_cast<double>(r.thread_wakeups) / wall /
              static_cast<double>(counted.empty() ? 1 : counted.size());
  return r;
}

// A bare loop on one socket per stream: a thread that receives straight
// into a ring of slots and counts whole datagrams, with one blocking recv
// per datagram or one recvmmsg per batch.
class BareLoop {
 public:
  BareLoop(bool batched, size_t expect) : batched_(batched), lat_(expect) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kRecvBuf, sizeof(kRecvBuf));
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    port_ = bind_any_port(fd_);
    ring_.resize(1024 * kDatagram);
    thread_ = std::thread([this] { run(); });
  }
  ~BareLoop() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  Latencies &latencies() { return lat_; }

 private:
  void run() {
    constexpr unsigned kBatch = 32;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    size_t slots = ring_.size() / kDatagram, pos = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      if (!batched_) {
        uint8_t *slot = ring_.data() + pos * kDatagram;
        ssize_t n = recv(fd_, slot, kDatagram, 0);
        if (n != kDatagram) continue;
        lat_.add(stamp_of(slot), now_ns());
        pos = (pos + 1) % slots;
        count_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      for (unsigned i = 0; i < kBatch; i++) {
        iov[i].iov_base = ring_.data() + ((pos + i) % slots) * kDatagram;
        iov[i].iov_len = kDatagram;
        std::memset(&msgs[i], 0, sizeof(mmsghdr));
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(fd_, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n <= 0) continue;
      uint64_t whole = 0, t = now_ns();
      for (int i = 0; i < n; i++)
        if (msgs[i].msg_len == kDatagram) {
          lat_.add(stamp_of(static_cast<uint8_t *>(iov[i].iov_base)), t);
          whole++;
        }
      pos = (pos + static_cast<size_t>(n)) % slots;
      count_.fetch_add(whole, std::memory_order_relaxed);
    }
  }

  bool batched_;
  Latencies lat_;
  std::vector<uint8_t> ring_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
};

PacedResult paced_bare(bool batched, unsigned streams, double rate,
                       double seconds, const std::vector<uint8_t> &frames) {
  size_t expect = static_cast<size_t>(rate * seconds) + 16;
  std::vector<std::unique_ptr<BareLoop>> loops;
  std::vector<uint16_t> ports;
  std::vector<pid_t> before = thread_ids();
  for (unsigned i = 0; i < streams; i++) {
    loops.push_back(std::make_unique<BareLoop>(batched, expect));
    ports.push_back(loops.back()->port());
  }
  sleep_ms(50);  // the threads are in their first receive
  // The host does nothing: it waits for the senders without waking.
  PacedResult r = run_paced(ports, rate, seconds, frames, started_since(before),
                            [](std::vector<pid_t> &pids) { wait_all(pids); });
  sleep_ms(20);
  Latencies all(0);
  for (auto &l : loops) {
    r.received += l->count();
    all.merge(l->latencies());
  }
  r.p50_ms = all.percentile(0.5);
  r.p99_ms = all.percentile(0.99);
  r.max_ms = all.percentile(1.0);
  r.cpu_us /= static_cast<double>(r.received ? r.received : 1);
  r.host_us /= static_cast<double>(r.received ? r.received : 1);
  return r;
}

// Forms of the wait between batches, each a receive thread of its own that
// does the receiver's work (recvmmsg into ring slots, the statistics) and
// differs only in how it lets datagrams gather:
enum class Form {
  kEveryDatagram,  // block for the first datagram of each batch
  kPause,          // after a partial batch, sleep 1 ms
  kRecvLowat,      // SO_RCVLOWAT of 4 datagrams, poll with a 1 ms time-out
  kTimer,          // a 1 ms timerfd; each tick drains the socket
  kMmsgTimeout,    // recvmmsg without MSG_WAITFORONE, 1 ms time-out
};

const char *form_name(Form f) {
  switch (f) {
    case Form::kEveryDatagram:
      return "wake per datagram";
    case Form::kPause:
      return "1 ms pause after partial";
    case Form::kRecvLowat:
      return "SO_RCVLOWAT + poll 1 ms";
    case Form::kTimer:
      return "1 ms timerfd";
    case Form::kMmsgTimeout:
      return "recvmmsg 1 ms time-out";
  }
  return "?";
}

class FormLoop {
 public:
  FormLoop(Form form, size_t expect) : form_(form), lat_(expect) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kRecvBuf, sizeof(kRecvBuf));
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (form == Form::kRecvLowat) {
      int lowat = 4 * kDatagram;
      setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof(lowat));
    }
    port_ = bind_any_port(fd_);
    ring_.resize(1024 * kDatagram);
    thread_ = std::thread([this] { run(); });
  }
  ~FormLoop() {
    finish();
    close(fd_);
  }
  // Ends the thread, which then leaves its totals.
  void finish() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  Latencies &latencies() { return lat_; }
  // Thread CPU and context switches, valid after finish().
  double cpu_s() const { return cpu_s_; }
  uint64_t switches() const { return switches_; }

 private:
  static uint64_t my_switches() {
    FILE *f = std::fopen("/proc/thread-self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long v, sum = 0;
    while (std::fgets(line, sizeof(line), f) != nullptr)
      if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &v) == 1)
        sum += v;
    std::fclose(f);
    return sum;
  }

  int batch(int flags, timespec *timeout) {
    constexpr unsigned kBatch = 32;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    uint8_t *slots[kBatch];
    size_t nslots = ring_.size() / kDatagram;
    for (unsigned i = 0; i < kBatch; i++) {
      slots[i] = ring_.data() + ((pos_ + i) % nslots) * kDatagram;
      iov[i].iov_base = slots[i];
      iov[i].iov_len = kDatagram;
      std::memset(&msgs[i], 0, sizeof(mmsghdr));
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd_, msgs, kBatch, flags, timeout);
    if (n <= 0) return n;
    uint64_t t = now_ns();
    for (int i = 0; i < n; i++) lat_.add(stamp_of(slots[i]), t);
    stats_.datagrams(slots, static_cast<unsigned>(n));
    pos_ = (pos_ + static_cast<size_t>(n)) % nslots;
    count_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    return n;
  }

  void run() {
    uint64_t sw0 = my_switches();
    double cpu0 = thread_cpu_s();
    int tfd = -1;
    if (form_ == Form::kTimer) {
      tfd = timerfd_create(CLOCK_MONOTONIC, 0);
      itimerspec it{{0, 1000000}, {0, 1000000}};
      timerfd_settime(tfd, 0, &it, nullptr);
    }
    while (!stop_.load(std::memory_order_relaxed)) {
      switch (form_) {
        case Form::kEveryDatagram:
          batch(MSG_WAITFORONE, nullptr);
          break;
        case Form::kPause: {
          int n = batch(MSG_WAITFORONE, nullptr);
          if (n > 0 && n < 32) sleep_ms(1);
          break;
        }
        case Form::kRecvLowat: {
          pollfd p{fd_, POLLIN, 0};
          if (poll(&p, 1, 1) >= 0) batch(MSG_DONTWAIT, nullptr);
          break;
        }
        case Form::kTimer: {
          uint64_t ticks;
          if (read(tfd, &ticks, sizeof(ticks)) > 0)
            while (batch(MSG_DONTWAIT, nullptr) == 32) {
            }
          break;
        }
        case Form::kMmsgTimeout: {
          timespec t{0, 1000000};
          batch(0, &t);
          break;
        }
      }
    }
    if (tfd >= 0) close(tfd);
    cpu_s_ = thread_cpu_s() - cpu0;
    switches_ = my_switches() - sw0;
  }

  Form form_;
  Latencies lat_;
  std::vector<uint8_t> ring_;
  size_t pos_ = 0;
  lumatuner::video::StreamStats stats_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
  double cpu_s_ = 0;
  uint64_t switches_ = 0;
};

// One paced 40 Mbit/s stream into each form in turn; the receive thread's
// own CPU per datagram, wake-ups and the latency from send to receipt.
void wait_forms(const std::vector<uint8_t> &frames, double seconds) {
  double rate = 40e6 / (kDatagram * 8);
  std::printf(
      "Forms of waiting between batches, one paced 40 Mbit/s stream, %.0f s "
      "each (receive thread alone, latency to the thread)\n",
      seconds);
  const Form forms[] = {Form::kEveryDatagram, Form::kPause, Form::kRecvLowat,
                        Form::kTimer, Form::kMmsgTimeout};
  for (Form f : forms) {
    size_t expect = static_cast<size_t>(rate * seconds) + 16;
    FormLoop loop(f, expect);
    sleep_ms(50);
    double t0 = now_s();
    std::vector<pid_t> pids = spawn_paced(
        {loop.port()}, static_cast<uint64_t>(rate * seconds), rate, frames);
    wait_all(pids);
    double wall = now_s() - t0;
    sleep_ms(20);
    loop.finish();
    double got = static_cast<double>(loop.count());
    std::printf(
        "  %-26s %6.2f us/datagram  %6.0f wake-ups/s  p50 %5.2f p99 %5.2f "
        "ms  got %.0f/%.0f\n",
        form_name(f), got > 0 ? loop.cpu_s() * 1e6 / got : -1.0,
        static_cast<double>(loop.switches()) / wall,
        loop.latencies().percentile(0.5), loop.latencies().percentile(0.99),
        got, std::floor(rate * seconds));
  }
}

// The statistics alone: seven packet headers per datagram, counted one
// datagram at a time (a locked add per datagram) and a batch at a time.
void statistics_cost(const std::vector<uint8_t> &frames) {
  constexpr unsigned kSlots = 1024, kRounds = 2000;
  std::vector<uint8_t> ring(kSlots * kDatagram);
  for (unsigned i = 0; i < kSlots; i++)
    std::memcpy(&ring[i * kDatagram], &frames[(i % 16) * kDatagram], kDatagram);
  std::vector<const uint8_t *> slots(kSlots);
  for (unsigned i = 0; i < kSlots; i++) slots[i] = &ring[i * kDatagram];
  auto time_it = [&](unsigned batch) {
    lumatuner::video::StreamStats st;
    double t0 = now_s();
    for (unsigned r = 0; r < kRounds; r++)
      for (unsigned i = 0; i < kSlots; i += batch) {
        if (batch == 1)
          st.datagram(slots[i]);
        else
          st.datagrams(&slots[i], batch);
      }
    double ns = (now_s() - t0) * 1e9 / (double(kRounds) * kSlots);
    if (st.miss_count.load() != 0) std::printf("  (unexpected gaps)\n");
    return ns;
  };
  double one = time_it(1), many = time_it(32);
  std::printf(
      "Statistics of one datagram (seven headers): %.1f ns one at a time, "
      "%.1f ns in batches of 32\n",
      one, many);
}

// The host's loop of the polling rows: take everything, look at the
// senders now and then, sleep a millisecond; once they have ended, 20
// rounds more for what is still on its way. Returns the rounds.
template <typename TakeFn>
uint64_t poll_every_ms(std::vector<pid_t> &pids, TakeFn take_all) {
  uint64_t rounds = 0;
  for (unsigned tick = 0; !pids.empty(); tick++, rounds++) {
    take_all();
    for (size_t i = 0; tick % 64 == 0 && i < pids.size();) {
      if (!sender_running(pids[i]))
        pids.erase(pids.begin() + static_cast<long>(i));
      else
        i++;
    }
    sleep_ms(1);
  }
  for (int i = 0; i < 20; i++, rounds++) {
    take_all();
    sleep_ms(1);
  }
  return rounds;
}

// The bare form of a host that polls: no receive thread, only the host's
// own thread, which every millisecond takes what waits in each stream's
// socket with recvmmsg straight into a ring of slots, counts the whole
// datagrams and sleeps again, woken exactly as the receiver's host is.
// What the receiver adds to such a host is the difference between them.
class PolledSockets {
 public:
  PolledSockets(unsigned streams, size_t expect) : lat_(expect * streams) {
    for (unsigned i = 0; i < streams; i++) {
      Stream s;
      s.fd = socket(AF_INET, SOCK_DGRAM, 0);
      setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &kRecvBuf, sizeof(kRecvBuf));
      s.port = bind_any_port(s.fd);
      s.ring.resize(kSlots * kDatagram);
      streams_.push_back(std::move(s));
    }
  }
  ~PolledSockets() {
    for (Stream &s : streams_) close(s.fd);
  }
  PolledSockets(const PolledSockets &) = delete;
  PolledSockets &operator=(const PolledSockets &) = delete;

  std::vector<uint16_t> ports() const {
    std::vector<uint16_t> p;
    for (const Stream &s : streams_) p.push_back(s.port);
    return p;
  }
  uint64_t count() const { return count_; }
  Latencies &latencies() { return lat_; }

  void take_all() {
    for (Stream &s : streams_) take(s);
  }

 private:
  static constexpr unsigned kBatch = 32;
  static constexpr size_t kSlots = 1024;
  struct Stream {
    int fd = -1;
    uint16_t port = 0;
    std::vector<uint8_t> ring;
    size_t pos = 0;
  };

  void take(Stream &s) {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (;;) {
      for (unsigned i = 0; i < kBatch; i++) {
        iov[i].iov_base = s.ring.data() + ((s.pos + i) % kSlots) * kDatagram;
        iov[i].iov_len = kDatagram;
        std::memset(&msgs[i], 0, sizeof(mmsghdr));
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(s.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      uint64_t t = now_ns();
      for (int i = 0; i < n; i++)
        if (msgs[i].msg_len == kDatagram) {
          lat_.add(stamp_of(static_cast<uint8_t *>(iov[i].iov_base)), t);
          count_++;
        }
      s.pos = (s.pos + static_cast<size_t>(n)) % kSlots;
      if (static_cast<unsigned>(n) < kBatch) return;
    }
  }

  std::vector<Stream> streams_;
  Latencies lat_;
  uint64_t count_ = 0;
};

PacedResult paced_polled(unsigned streams, double rate, double seconds,
                         const std::vector<uint8_t> &frames) {
  PolledSockets socks(streams, static_cast<size_t>(rate * seconds) + 16);
  uint64_t rounds = 0;
  PacedResult r =
      run_paced(socks.ports(), rate, seconds, frames, {own_thread_id()},
                [&](std::vector<pid_t> &pids) {
                  rounds = poll_every_ms(pids, [&] { socks.take_all(); });
                });
  r.received = socks.count();
  r.batches = rounds * streams;
  r.p50_ms = socks.latencies().percentile(0.5);
  r.p99_ms = socks.latencies().percentile(0.99);
  r.max_ms = socks.latencies().percentile(1.0);
  r.cpu_us /= static_cast<double>(r.received ? r.received : 1);
  r.host_us /= static_cast<double>(r.received ? r.received : 1);
  return r;
}

// Receivers for a paced run, and the ids of their receive threads.
struct Receivers {
  std::vector<lumatuner_video_t *> vs;
  std::vector<uint16_t> ports;
  std::vector<pid_t> threads;
};

Receivers make_receivers(unsigned streams, uint32_t max_pause_us,
                         bool host_receives) {
  constexpr uint32_t kRing = 2u << 20;
  Receivers rs;
  std::vector<pid_t> before = thread_ids();
  for (unsigned i = 0; i < streams; i++) {
    lumatuner_video_t *v = lumatuner_video_create(0, kRing);
    if (v == nullptr) {
      std::printf("  cannot create receiver %u\n", i);
      std::exit(1);
    }
    v->max_pause_us.store(max_pause_us);
    v->host_receives.store(host_receives);
    rs.vs.push_back(v);
    rs.ports.push_back(lumatuner_video_get_local_port(v));
  }
  rs.threads = started_since(before);
  return rs;
}

// Adds the receivers' counters to r and destroys them.
void finish_receivers(Receivers &rs, PacedResult &r) {
  for (lumatuner_video_t *v : rs.vs) {
    lumatuner_video_stats_t s;
    lumatuner_video_get_stats(v, &s);
    r.drops += static_cast<uint64_t>(s.drop_count);
    r.miss += static_cast<uint64_t>(s.miss_count);
    r.te += static_cast<uint64_t>(s.te_count);
    r.host_woken += v->host_wakeups.load(std::memory_order_relaxed);
    lumatuner_video_destroy(v);
  }
  rs.vs.clear();
}

// The receivers, and a host that takes every block of each of them, then
// sleeps a millisecond: the usual polling loop of a recorder.
PacedResult paced_lumatuner(unsigned streams, double rate, double seconds,
                            const std::vector<uint8_t> &frames,
                            uint32_t max_pause_us, bool host_receives) {
  Receivers rs = make_receivers(streams, max_pause_us, host_receives);
  sleep_ms(50);
  Latencies lat(static_cast<size_t>(rate * seconds) * streams + 16);
  uint64_t received = 0, rounds = 0;
  auto take_all = [&] {
    uint64_t t = now_ns();
    for (lumatuner_video_t *v : rs.vs) {
      uint32_t got = 0;
      while (uint8_t *b = lumatuner_video_recv(v, 1u << 20, &got)) {
        for (uint32_t off = 0; off < got; off += kDatagram)
          lat.add(stamp_of(b + off), t);
        received += got / kDatagram;
      }
    }
  };
  PacedResult r = run_paced(rs.ports, rate, seconds, frames, rs.threads,
                            [&](std::vector<pid_t> &pids) {
                              rounds = poll_every_ms(pids, take_all);
                            });
  r.received = received;
  r.batches = rounds * streams;
  finish_receivers(rs, r);
  r.p50_ms = lat.percentile(0.5);
  r.p99_ms = lat.percentile(0.99);
  r.max_ms = lat.percentile(1.0);
  r.cpu_us /= static_cast<double>(r.received ? r.received : 1);
  r.host_us /= static_cast<double>(r.received ? r.received : 1);
  return r;
}

// What the waiting hosts ask for.
constexpr uint32_t kWaitBytes = 64 * 1024;
constexpr uint32_t kWaitTimeoutMs = 50;

// One waiting host: a thread of its own that waits for kWaitBytes or
// kWaitTimeoutMs and then takes every block, as a recorder that writes in
// large pieces does. Its totals are read after join.
class WaitingHost {
 public:
  WaitingHost(lumatuner_video_t *vs, size_t expect) : vs_(vs), lat_(expect) {
    thread_ = std::thread([this] { run(); });
  }
  ~WaitingHost() { finish(); }
  WaitingHost(const WaitingHost &) = delete;
  WaitingHost &operator=(const WaitingHost &) = delete;

  // Ends the loop within one time-out, after what is buffered is taken.
  void finish() {
    if (!thread_.joinable()) return;
    // Relaxed: only asks the loop to end; the join orders the rest.
    done_.store(true, std::memory_order_relaxed);
    thread_.join();
  }
  uint64_t received() const { return received_; }
  uint64_t batches() const { return batches_; }
  Latencies &latencies() { return lat_; }

 private:
  void run() {
    // Relaxed: see finish().
    while (!done_.load(std::memory_order_relaxed)) {
      int w = lumatuner_video_wait(vs_, kWaitBytes, kWaitTimeoutMs);
      if (w != LUMATUNER_WAIT_READY && w != LUMATUNER_WAIT_TIMEOUT) return;
      uint64_t t = now_ns();
      uint32_t got = 0;
      bool took = false;
      while (uint8_t *b = lumatuner_video_recv(vs_, 1u << 20, &got)) {
        for (uint32_t off = 0; off < got; off += kDatagram)
          lat_.add(stamp_of(b + off), t);
        received_ += got / kDatagram;
        took = true;
      }
      if (took) batches_++;
    }
  }

  lumatuner_video_t *vs_;
  Latencies lat_;
  uint64_t received_ = 0, batches_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

PacedResult paced_waiting(unsigned streams, double rate, double seconds,
                          const std::vector<uint8_t> &frames) {
  Receivers rs = make_receivers(streams, lumatuner::video::kMaxPauseUs, true);
  size_t expect = static_cast<size_t>(rate * seconds) + 16;
  std::vector<std::unique_ptr<WaitingHost>> hosts;
  for (lumatuner_video_t *v : rs.vs)
    hosts.push_back(std::make_unique<WaitingHost>(v, expect));
  sleep_ms(50);
  PacedResult r = run_paced(rs.ports, rate, seconds, frames, rs.threads,
                            [&](std::vector<pid_t> &pids) {
                              wait_all(pids);
                              // The last piece comes with a time-out.
                              sleep_ms(2 * kWaitTimeoutMs + 20);
                              for (auto &h : hosts) h->finish();
                            });
  Latencies all(0);
  for (auto &h : hosts) {
    r.received += h->received();
    r.batches += h->batches();
    all.merge(h->latencies());
  }
  finish_receivers(rs, r);
  r.p50_ms = all.percentile(0.5);
  r.p99_ms = all.percentile(0.99);
  r.max_ms = all.percentile(1.0);
  r.cpu_us /= static_cast<double>(r.received ? r.received : 1);
  r.host_us /= static_cast<double>(r.received ? r.received : 1);
  return r;
}

// The host's polling loop alone, with no receiver and no stream, for as
// long as a paced run: the part of the receiving process's cost that no
// receiver can remove. Returned per datagram of the stream it would take.
PacedResult host_loop_alone(unsigned streams, double rate, double seconds) {
  PacedResult r;
  double cpu0 = thread_cpu_s(), t0 = now_s();
  while (now_s() - t0 < seconds) sleep_ms(1);
  r.received = static_cast<uint64_t>(rate * seconds) * streams;
  r.sent = r.received;
  r.cpu_us = (thread_cpu_s() - cpu0) * 1e6 / static_cast<double>(r.received);
  r.host_us = r.cpu_us;
  return r;
}

void print_paced(const char *name, const PacedResult &r, double bare_recv_us) {
  char per_batch[48] = "";
  if (r.batches > 0)
    std::snprintf(
        per_batch, sizeof(per_batch), " (%5.2f per host batch)",
        static_cast<double>(r.thread_wakeups) / static_cast<double>(r.batches));
  std::printf(
      "  %-30s %6.2f us/datagram %4.2fx recv (host %5.2f)  %6.0f "
      "wake-ups/s%s  p50 %5.2f p99 %6.2f max %6.2f ms  got %llu/%llu",
      name, r.cpu_us, bare_recv_us > 0 ? r.cpu_us / bare_recv_us : 0.0,
      r.host_us, r.wakeups, per_batch, r.p50_ms, r.p99_ms, r.max_ms,
      static_cast<unsigned long long>(r.received),
      static_cast<unsigned long long>(r.sent));
  if (r.drops || r.miss || r.te)
    std::printf(" drops %llu miss %llu te %llu",
                static_cast<unsigned long long>(r.drops),
                static_cast<unsigned long long>(r.miss),
                static_cast<unsigned long long>(r.te));
  std::printf("\n");
}

// Rows behind the goals, printed with --detail: the receiver whose thread
// alone fills the ring (the host's call collects nothing), with pauses of
// at most 1 ms and with none (a wake-up per datagram), a bare recvmmsg
// thread that blocks for each batch, and the host's 1 ms loop alone.
bool g_detail = false;

// One paced rate: the box's ATSC rate, or a faster one, and the most that
// a waiting host may cost there, in bare recv() loops.
struct PacedRate {
  double mbps;
  double wait_goal;
};
constexpr PacedRate kPacedRates[] = {{19.39, 0.5}, {40, 0.35}};

// The medians of one rate and stream count, for the summary of the goals.
struct PacedGoals {
  double mbps = 0, wait_goal = 0;
  unsigned streams = 0;
  PacedResult recv, polled, lt, waiting;
  // What (c) costs more than (b), per datagram: the median of the rounds'
  // differences, each of two runs next to each other, which keeps the
  // machine's drift from one round to the next out of it.
  double extra_us = 0;
};

PacedResult median_by_cpu(std::vector<PacedResult> v) {
  std::sort(v.begin(), v.end(),
            [](const auto &x, const auto &y) { return x.cpu_us < y.cpu_us; });
  return v[v.size() / 2];
}

// Side by side on the same paced streams, in one process: (a) a bare
// blocking recv() loop per stream, (b) a bare recvmmsg loop on the host's
// thread woken every 1 ms, (c) the receivers with a host that takes
// blocks every 1 ms, and the receivers with hosts that wait for 64 KiB.
// Rounds alternate the order; the medians are printed.
PacedGoals paced_streams(const std::vector<uint8_t> &frames, PacedRate pr,
                         unsigned streams, double seconds, unsigned rounds) {
  double rate = pr.mbps * 1e6 / (kDatagram * 8);
  std::printf(
      "%u paced stream%s at %.2f Mbit/s (%.0f datagrams/s each), %.0f s per "
      "run, median of %u rounds\n",
      streams, streams == 1 ? "" : "s", pr.mbps, rate, seconds, rounds);
  std::vector<std::vector<PacedResult>> runs(8);
  for (unsigned round = 0; round < rounds; round++) {
    std::vector<std::function<void()>> order = {
        [&] {
          runs[0].push_back(paced_bare(false, streams, rate, seconds, frames));
        },
        [&] {
          runs[1].push_back(paced_polled(streams, rate, seconds, frames));
        },
        [&] {
          runs[2].push_back(paced_lumatuner(streams, rate, seconds, frames,
                                            g_pause_us, true));
        },
        [&] {
          runs[3].push_back(paced_waiting(streams, rate, seconds, frames));
        },
    };
    if (g_detail) {
      order.push_back([&] {
        runs[4].push_back(paced_bare(true, streams, rate, seconds, frames));
      });
      order.push_back([&] {
        runs[5].push_back(
            paced_lumatuner(streams, rate, seconds, frames, 1000, false));
      });
      order.push_back([&] {
        runs[6].push_back(
            paced_lumatuner(streams, rate, seconds, frames, 0, false));
      });
      order.push_back(
          [&] { runs[7].push_back(host_loop_alone(streams, rate, seconds)); });
    }
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (auto &run : order) run();
  }
  PacedGoals g;
  g.mbps = pr.mbps;
  g.wait_goal = pr.wait_goal;
  g.streams = streams;
  g.recv = median_by_cpu(runs[0]);
  g.polled = median_by_cpu(runs[1]);
  g.lt = median_by_cpu(runs[2]);
  g.waiting = median_by_cpu(runs[3]);
  std::vector<double> extra;
  for (unsigned i = 0; i < rounds; i++)
    extra.push_back(runs[2][i].cpu_us - runs[1][i].cpu_us);
  g.extra_us = median(extra);
  std::printf("    (c)-(b) by round:");
  for (double e : extra) std::printf(" %+.2f", e);
  std::printf(" us/datagram\n");
  double a = g.recv.cpu_us;
  print_paced("(a) bare recv() loop", g.recv, a);
  print_paced("(b) bare recvmmsg, 1 ms host", g.polled, a);
  print_paced("(c) receiver + 1 ms host", g.lt, a);
  char name[64];
  std::snprintf(name, sizeof(name), "receiver + %u KiB/%u ms waits",
                kWaitBytes >> 10, kWaitTimeoutMs);
  print_paced(name, g.waiting, a);
  std::printf(
      "    the receive threads woke a waiting host %llu times in %llu "
      "batches\n",
      static_cast<unsigned long long>(g.waiting.host_woken),
      static_cast<unsigned long long>(g.waiting.batches));
  if (g_detail) {
    print_paced("bare recvmmsg thread, blocking", median_by_cpu(runs[4]), a);
    print_paced("thread alone, 1 ms pauses", median_by_cpu(runs[5]), a);
    print_paced("thread alone, no pauses", median_by_cpu(runs[6]), a);
    print_paced("host loop alone (no stream)", median_by_cpu(runs[7]), a);
  }
  return g;
}

// One line per rate and stream count: each goal with its figure.
void print_goals(const std::vector<PacedGoals> &all) {
  std::printf(
      "Goals of the paced rows (medians; recv = (a) of the same rate and "
      "streams; (c)-(b) the median of the rounds' differences):\n");
  for (const PacedGoals &g : all) {
    double a = g.recv.cpu_us > 0 ? g.recv.cpu_us : 1;
    double extra = g.extra_us / a;
    double per_batch = g.lt.batches ? static_cast<double>(g.lt.thread_wakeups) /
                                          static_cast<double>(g.lt.batches)
                                    : -1;
    double wait = g.waiting.cpu_us / a;
    double rate = g.mbps * 1e6 / (kDatagram * 8);
    uint32_t slots = (kWaitBytes + kDatagram - 1) / kDatagram;
    double fill_ms = 1000.0 * slots / rate;
    std::printf(
        "  %5.2f Mbit/s x%u: (c)-(b) %5.2fx recv (<= 0.15) %s; wake-ups per "
        "host batch %4.2f (<= 2) %s; waiting host %4.2fx recv (<= %.2f) %s, "
        "p99 added latency %5.1f ms (%u KiB fill in %4.1f ms)\n",
        g.mbps, g.streams, extra, extra <= 0.15 ? "met" : "MISSED", per_batch,
        per_batch >= 0 && per_batch <= 2 ? "met" : "MISSED", wait, g.wait_goal,
        wait <= g.wait_goal ? "met" : "MISSED", g.waiting.p99_ms,
        kWaitBytes >> 10, fill_ms);
  }
}

// Many streams at once.

void many_streams(const std::vector<uint8_t> &frames, unsigned streams,
                  double mbps, double seconds) {
  constexpr uint32_t kRing = 2u << 20;
  double per_stream = mbps * 1e6 / (kDatagram * 8);
  uint64_t count = static_cast<uint64_t>(per_stream * seconds);
  std::printf(
      "%u receivers at %.1f Mbit/s each (%.0f datagrams/s), paced, for %.0f "
      "s, ring %u KiB each, the host taking blocks every 1 ms\n",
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
  uint64_t sw0 = other_threads_switches();
  std::vector<pid_t> pids = spawn_paced(ports, count, per_stream, frames);
  uint64_t allocs0 = g_allocations.load();
  for (unsigned tick = 0; !pids.empty(); tick++) {
    for (unsigned i = 0; i < streams; i++) bytes[i] += drain(vs[i]);
    for (size_t i = 0; tick % 64 == 0 && i < pids.size();) {
      if (!sender_running(pids[i]))
        pids.erase(pids.begin() + static_cast<long>(i));
      else
        i++;
    }
    sleep_ms(1);
  }
  sleep_ms(50);
  for (unsigned i = 0; i < streams; i++) bytes[i] += drain(vs[i]);
  // Counted before reading /proc, which allocates.
  uint64_t allocs = g_allocations.load() - allocs0;
  uint64_t switches = other_threads_switches() - sw0;
  double wall = now_s() - t0;
  double cpu = process_cpu_s() - cpu0, main_cpu = thread_cpu_s() - main0;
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
      "consumer loop %.2f s; %.0f wake-ups/s per receive thread\n",
      cpu - main_cpu, 100 * (cpu - main_cpu) / wall / streams, main_cpu,
      static_cast<double>(switches) / wall / streams);
  std::printf("  allocations while streaming: %llu\n",
              static_cast<unsigned long long>(allocs));
  std::printf("  memory per receiver: ring %u bytes + receiver %zu bytes\n",
              vs[0]->ring_size, sizeof(lumatuner_video_t));
  for (auto *v : vs) lumatuner_video_destroy(v);
}

}  // namespace

int main(int argc, char **argv) {
  bool search_on = true, paced_on = true, streams_on = true;
  double seconds = 30, paced_seconds = 10;
  unsigned paced_rounds = 3;
  // The paced rows of one rate (Mbit/s) or stream count only (0: all).
  double only_mbps = 0;
  unsigned only_streams = 0;
  auto only = [&](bool *keep) {
    search_on = paced_on = streams_on = false;
    *keep = true;
  };
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--search-only") {
      only(&search_on);
    } else if (a == "--paced-only") {
      only(&paced_on);
    } else if (a == "--streams-only") {
      only(&streams_on);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--paced-seconds" && i + 1 < argc) {
      paced_seconds = std::atof(argv[++i]);
    } else if (a == "--paced-rounds" && i + 1 < argc) {
      paced_rounds = static_cast<unsigned>(std::atoi(argv[++i]));
      if (paced_rounds == 0) paced_rounds = 1;
    } else if (a == "--trial-seconds" && i + 1 < argc) {
      g_trial_seconds = std::atof(argv[++i]);
      if (g_trial_seconds <= 0) g_trial_seconds = 0.5;
    } else if (a == "--rate" && i + 1 < argc) {
      only_mbps = std::atof(argv[++i]);
    } else if (a == "--streams" && i + 1 < argc) {
      only_streams = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (a == "--detail") {
      g_detail = true;
    } else if (a == "--pause-us" && i + 1 < argc) {
      g_pause_us = static_cast<uint32_t>(std::atoi(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      g_rounds = static_cast<unsigned>(std::atoi(argv[++i]));
      if (g_rounds == 0) g_rounds = 1;
    } else if (a == "--senders" && i + 1 < argc) {
      g_senders = static_cast<unsigned>(std::atoi(argv[++i]));
      if (g_senders == 0) g_senders = 1;
    } else {
      std::fprintf(
          stderr,
          "usage: video_bench [--search-only | --paced-only | "
          "--streams-only] [--seconds N] [--paced-seconds N] "
          "[--paced-rounds N] [--rate 19.39|40] [--streams 1|8] [--detail] "
          "[--pause-us N] [--senders N] "
          "[--rounds N] "
          "[--trial-seconds N]\n");
      return 2;
    }
  }
  std::vector<uint8_t> frames = loop_frames();
  cpu_set_t cpus;
  sched_getaffinity(0, sizeof(cpus), &cpus);
  std::printf("CPUs available to this process: %d\n", CPU_COUNT(&cpus));
  if (paced_on) {
    if (only_mbps <= 0 && only_streams == 0) {
      statistics_cost(frames);
      wait_forms(frames, paced_seconds);
    }
    std::vector<PacedGoals> goals;
    for (PacedRate pr : kPacedRates)
      for (unsigned streams : {1u, 8u})
        if ((only_mbps <= 0 || std::fabs(pr.mbps - only_mbps) < 0.01) &&
            (only_streams == 0 || streams == only_streams))
          goals.push_back(
              paced_streams(frames, pr, streams, paced_seconds, paced_rounds));
    print_goals(goals);
  }
  if (search_on) rate_search(frames);
  if (streams_on) many_streams(frames, 32, 40, seconds);
  return 0;
}
