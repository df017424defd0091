// Video receiver costs on loopback, measured against bare baselines:
//
// - the cost of the statistics of one datagram;
// - forms of waiting between batches (wake per datagram, a pause after a
//   partial batch, SO_RCVLOWAT with poll, a timerfd, recvmmsg's time-out),
//   each a receive thread alone on one paced 40 Mbit/s stream;
// - one and eight paced 40 Mbit/s streams (datagrams evenly spaced, as a
//   box sends them), side by side: CPU time per datagram of the whole
//   receiving process (the receivers plus a host that takes blocks every
//   millisecond), of a bare blocking recv() loop and of a bare recvmmsg
//   loop; wake-ups per second of the receive threads; the time from send
//   to the host taking the datagram (goals: CPU <= 0.7x recv(), p99 <=
//   2 ms);
// - the highest rate of 1316-byte datagrams that one receiver takes with no
//   loss at all (socket or ring), next to the same search for a bare thread
//   that does nothing but recvmmsg into a ring of slots (goal: >= 0.95x),
//   and the CPU time per datagram of both at one rate that both take;
// - 32 paced receivers at 40 Mbit/s each for 30 s at once: zero drops and
//   zero continuity gaps, and the CPU time of the receiving process;
// - allocations after creation, counted by replacing operator new and
//   malloc in this program: must stay 0 while streams run.
//
// The senders are child processes, so the CPU time of this process is the
// receivers' and their host's. When this process is confined to some CPUs
// the paced senders run on the others, as a box is another machine.
//
//   cmake --build build --target video_bench
//   build/bench/video_bench [--paced-only | --search-only | --streams-only]
//                           [--paced-seconds N] [--paced-rounds N]
//                           [--pause-us N]  (longest pause of the receivers)
//                           [--seconds N]   (of the 32-stream run)
//                           [--senders N]   (sender processes per search
//                                            trial, default 3)
//                           [--rounds N]    (searches per receiver, default 3)
//                           [--trial-seconds N]  (per search trial, 0.5)
//   taskset -c 0,1 build/bench/video_bench --streams-only   (two cores)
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
  double host_us = 0;  // of which the host's (this thread's)
  double wakeups = 0;  // per second, receive threads only
  double p50_ms = -1, p99_ms = -1, max_ms = -1;
  uint64_t sent = 0, received = 0, drops = 0, miss = 0, te = 0;
};

// Receives until the senders are done; on_sleep runs between the thread's
// polls of the senders (the host's work), at most every millisecond.
template <typename HostFn>
PacedResult run_paced(const std::vector<uint16_t> &ports, double rate,
                      double seconds, const std::vector<uint8_t> &frames,
                      HostFn host) {
  PacedResult r;
  uint64_t count = static_cast<uint64_t>(rate * seconds);
  r.sent = count * ports.size();
  uint64_t sw0 = other_threads_switches();
  double cpu0 = process_cpu_precise_s(), t0 = now_s(), host0 = thread_cpu_s();
  std::vector<pid_t> pids = spawn_paced(ports, count, rate, frames);
  host(pids);
  double wall = now_s() - t0;
  r.cpu_us = (process_cpu_precise_s() - cpu0) * 1e6;
  r.host_us = (thread_cpu_s() - host0) * 1e6;
  r.wakeups = static_cast<double>(other_threads_switches() - sw0) / wall;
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
  for (unsigned i = 0; i < streams; i++) {
    loops.push_back(std::make_unique<BareLoop>(batched, expect));
    ports.push_back(loops.back()->port());
  }
  sleep_ms(50);  // the threads are in their first receive
  // The host does nothing: it waits for the senders without waking.
  PacedResult r = run_paced(ports, rate, seconds, frames,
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

// The receivers, and a host that takes every block of each of them, then
// sleeps a millisecond: the usual polling loop of a recorder.
PacedResult paced_lumatuner(unsigned streams, double rate, double seconds,
                            const std::vector<uint8_t> &frames,
                            uint32_t max_pause_us, bool host_receives) {
  constexpr uint32_t kRing = 2u << 20;
  std::vector<lumatuner_video_t *> vs;
  std::vector<uint16_t> ports;
  for (unsigned i = 0; i < streams; i++) {
    lumatuner_video_t *v = lumatuner_video_create(0, kRing);
    if (v == nullptr) {
      std::printf("  cannot create receiver %u\n", i);
      std::exit(1);
    }
    v->max_pause_us.store(max_pause_us);
    v->host_receives.store(host_receives);
    vs.push_back(v);
    ports.push_back(lumatuner_video_get_local_port(v));
  }
  sleep_ms(50);
  Latencies lat(static_cast<size_t>(rate * seconds) * streams + 16);
  uint64_t received = 0;
  auto take_all = [&] {
    uint64_t t = now_ns();
    for (lumatuner_video_t *v : vs) {
      uint32_t got = 0;
      while (uint8_t *b = lumatuner_video_recv(v, 1u << 20, &got)) {
        for (uint32_t off = 0; off < got; off += kDatagram)
          lat.add(stamp_of(b + off), t);
        received += got / kDatagram;
      }
    }
  };
  PacedResult r =
      run_paced(ports, rate, seconds, frames, [&](std::vector<pid_t> &pids) {
        for (unsigned tick = 0; !pids.empty(); tick++) {
          take_all();
          for (size_t i = 0; tick % 64 == 0 && i < pids.size();) {
            if (!sender_running(pids[i]))
              pids.erase(pids.begin() + static_cast<long>(i));
            else
              i++;
          }
          sleep_ms(1);
        }
        for (int i = 0; i < 20; i++) {
          take_all();
          sleep_ms(1);
        }
      });
  r.received = received;
  for (lumatuner_video_t *v : vs) {
    lumatuner_video_stats_t s;
    lumatuner_video_get_stats(v, &s);
    r.drops += static_cast<uint64_t>(s.drop_count);
    r.miss += static_cast<uint64_t>(s.miss_count);
    r.te += static_cast<uint64_t>(s.te_count);
    lumatuner_video_destroy(v);
  }
  r.p50_ms = lat.percentile(0.5);
  r.p99_ms = lat.percentile(0.99);
  r.max_ms = lat.percentile(1.0);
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
  std::printf(
      "  %-28s %6.2f us/datagram (%4.2fx recv; host %5.2f)  %7.0f "
      "wake-ups/s  p50 %5.2f p99 %5.2f max %6.2f ms  got %llu/%llu",
      name, r.cpu_us, bare_recv_us > 0 ? r.cpu_us / bare_recv_us : 0.0,
      r.host_us, r.wakeups, r.p50_ms, r.p99_ms, r.max_ms,
      static_cast<unsigned long long>(r.received),
      static_cast<unsigned long long>(r.sent));
  if (r.drops || r.miss || r.te)
    std::printf(" drops %llu miss %llu te %llu",
                static_cast<unsigned long long>(r.drops),
                static_cast<unsigned long long>(r.miss),
                static_cast<unsigned long long>(r.te));
  std::printf("\n");
}

// Side by side on the same paced streams: bare recv(), bare recvmmsg, and
// the receiver with its host; then the receiver whose thread alone fills
// the ring (the host's call collects nothing), with pauses of at most 1 ms
// and with none (a wake-up per datagram).
// Rounds alternate the order; the medians are printed.
void paced_streams(const std::vector<uint8_t> &frames, unsigned streams,
                   double seconds, unsigned rounds) {
  constexpr double kMbps = 40;
  double rate = kMbps * 1e6 / (kDatagram * 8);
  std::printf(
      "%u paced stream%s at %.0f Mbit/s (%.0f datagrams/s each), %.0f s per "
      "run, median of %u rounds; the receiver's host takes blocks every 1 ms\n",
      streams, streams == 1 ? "" : "s", kMbps, rate, seconds, rounds);
  std::vector<PacedResult> recv_r, mmsg_r, lt_r, lt1_r, lt0_r, host_r;
  for (unsigned round = 0; round < rounds; round++) {
    auto a = [&] {
      recv_r.push_back(paced_bare(false, streams, rate, seconds, frames));
    };
    auto b = [&] {
      mmsg_r.push_back(paced_bare(true, streams, rate, seconds, frames));
    };
    auto c = [&] {
      lt_r.push_back(
          paced_lumatuner(streams, rate, seconds, frames, g_pause_us, true));
    };
    auto d = [&] {
      lt1_r.push_back(
          paced_lumatuner(streams, rate, seconds, frames, 1000, false));
    };
    auto e = [&] {
      lt0_r.push_back(
          paced_lumatuner(streams, rate, seconds, frames, 0, false));
    };
    auto f = [&] { host_r.push_back(host_loop_alone(streams, rate, seconds)); };
    if (round % 2 == 0) {
      a(), b(), c(), d(), e(), f();
    } else {
      f(), e(), d(), c(), b(), a();
    }
  }
  auto med = [](std::vector<PacedResult> v) {
    std::sort(v.begin(), v.end(),
              [](const auto &x, const auto &y) { return x.cpu_us < y.cpu_us; });
    return v[v.size() / 2];
  };
  PacedResult rr = med(recv_r);
  print_paced("bare recv() loop", rr, rr.cpu_us);
  print_paced("bare recvmmsg loop", med(mmsg_r), rr.cpu_us);
  print_paced("receiver + host", med(lt_r), rr.cpu_us);
  print_paced("  thread alone, 1 ms pauses", med(lt1_r), rr.cpu_us);
  print_paced("  thread alone, no pauses", med(lt0_r), rr.cpu_us);
  PacedResult h = med(host_r);
  std::printf(
      "  %-28s %6.2f us/datagram (%4.2fx recv): the host's 1 ms sleeps with "
      "no receiver at all\n",
      "host loop alone", h.cpu_us, rr.cpu_us > 0 ? h.cpu_us / rr.cpu_us : 0.0);
  PacedResult lt = med(lt_r);
  std::printf(
      "  goals: CPU <= 0.70x recv (%.2fx), p99 added latency <= 2 ms "
      "(%.2f ms)\n",
      rr.cpu_us > 0 ? lt.cpu_us / rr.cpu_us : 0.0, lt.p99_ms);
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
          "[--paced-rounds N] [--pause-us N] [--senders N] [--rounds N] "
          "[--trial-seconds N]\n");
      return 2;
    }
  }
  std::vector<uint8_t> frames = loop_frames();
  cpu_set_t cpus;
  sched_getaffinity(0, sizeof(cpus), &cpus);
  std::printf("CPUs available to this process: %d\n", CPU_COUNT(&cpus));
  if (paced_on) {
    statistics_cost(frames);
    wait_forms(frames, paced_seconds);
    paced_streams(frames, 1, paced_seconds, paced_rounds);
    paced_streams(frames, 8, paced_seconds, paced_rounds);
  }
  if (search_on) rate_search(frames);
  if (streams_on) many_streams(frames, 32, 40, seconds);
  return 0;
}
