// Debug log soak: one log fed by 16 threads for N minutes while its network
// sink, a TCP log server in this program, goes up and down every few
// seconds. Reports what was logged, what arrived, and checks:
//
// - no crash and no deadlock: every logging thread keeps making progress
//   (a watchdog aborts after 10 s without), and flush and destroy return;
// - the queue stays bounded: at most 256 waiting lines after each pass of
//   the writer, plus what arrives during one of its one-second sleeps;
// - every line logged while the server held the log's connection (up to
//   1.5 s before the server dropped it, the writer's idle sleep and some
//   slack) arrives once and whole; no line arrives twice or torn, except
//   the one the log was sending when the server went away.
//
// Lines logged while the server is down, or while the log waits out its
// one-minute reconnect gate, are trimmed as the log always does; their
// count is shown.
//
// The log server's name resolves only inside a network namespace that the
// program makes (root and iproute2 needed); it then runs itself again
// there.
//
//   cmake --build build --target debug_soak_bench
//   sudo build/bench/debug_soak_bench [--minutes N | --seconds N]
//                                     [--rate LINES_PER_THREAD_PER_S]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "debug/debug_log.h"
#include "lumatuner.h"

namespace {

constexpr unsigned kThreads = 16;
constexpr const char *kServerIp = "10.77.0.1";
constexpr const char *kInnerEnv = "LUMATUNER_DEBUG_SOAK_INNER";
constexpr double kMarginS = 1.5;

double now_s() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The payload of line n of thread t, and its checksum.
std::string payload(unsigned t, unsigned n) {
  size_t len = (n * 37u + t * 11u) % 1800u + 1;
  std::string p(len, 'a');
  for (size_t i = 0; i < len; i++)
    p[i] = static_cast<char>('a' + (t * 31u + n * 7u + i) % 26u);
  return p;
}

uint32_t checksum(const std::string &s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// A line as the server got it: whole when every part checks.
bool parse_line(const std::string &line, unsigned *t, unsigned *n) {
  // "YYYYmmdd-HH:MM:SS soak t=.. n=.. len=.. <payload> sum=........"
  size_t at = line.find(" soak t=");
  if (at != 17) return false;
  unsigned len = 0, sum = 0;
  int used = 0;
  if (std::sscanf(line.c_str() + at, " soak t=%u n=%u len=%u %n", t, n, &len,
                  &used) != 3)
    return false;
  size_t p = at + static_cast<size_t>(used);
  if (*t >= kThreads || line.size() != p + len + 13) return false;
  std::string body = line.substr(p, len);
  if (std::sscanf(line.c_str() + p + len, " sum=%8x", &sum) != 1) return false;
  return body == payload(*t, *n) && sum == checksum(body);
}

struct Connection {
  double accepted = 0, closed = 0;
};

// The log server: up for 2 to 8 s, down for 1 to 4 s, over and over.
class Server {
 public:
  explicit Server(double until) : until_(until) {}

  void run() {
    std::mt19937 rng(12345);
    while (now_s() < until_) {
      double up = std::uniform_real_distribution<double>(2, 8)(rng);
      up_once(std::min(now_s() + up, until_));
      double down = std::uniform_real_distribution<double>(1, 4)(rng);
      std::this_thread::sleep_for(std::chrono::duration<double>(down));
      downs_++;
    }
  }

  std::vector<Connection> connections;
  std::map<std::pair<unsigned, unsigned>, unsigned> received;  // count
  uint64_t torn = 0, garbled = 0, bytes = 0;
  unsigned downs_ = 0;

 private:
  void up_once(double end) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8002);
    inet_pton(AF_INET, kServerIp, &a.sin_addr);
    if (::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        ::listen(l, 4) != 0) {
      std::perror("log server: bind/listen");
      std::abort();
    }
    std::vector<int> conns;
    std::vector<std::string> bufs;
    while (now_s() < end) {
      std::vector<pollfd> fds{{l, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          conns.push_back(c);
          bufs.emplace_back();
          connections.push_back({now_s(), 0});
        }
      }
      for (size_t i = 0; i < conns.size(); i++)
        if (fds[i + 1].revents) read_some(conns[i], &bufs[i], false);
    }
    // Going down: take what has arrived, then drop the connections.
    for (size_t i = 0; i < conns.size(); i++) {
      read_some(conns[i], &bufs[i], true);
      if (!bufs[i].empty()) torn++;
      ::close(conns[i]);
    }
    double t = now_s();
    for (auto &c : connections)
      if (c.closed == 0) c.closed = t;
    ::close(l);
  }

  void read_some(int c, std::string *buf, bool drain) {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(c, chunk, sizeof(chunk), drain ? MSG_DONTWAIT : 0);
      if (n <= 0) break;
      bytes += static_cast<uint64_t>(n);
      buf->append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf->find('\n')) != std::string::npos) {
        std::string line = buf->substr(0, nl);
        buf->erase(0, nl + 1);
        unsigned t = 0, k = 0;
        if (parse_line(line, &t, &k))
          received[{t, k}]++;
        else
          garbled++;
      }
      if (!drain) break;
    }
  }

  double until_;
};

uint32_t queue_depth(lumatuner_debug_t *d) {
  lumatuner::os::MutexLock lock(d->queue_lock);
  return d->queue_depth;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int inner(double seconds, double rate) {
  lumatuner_debug_t *d = lumatuner_debug_create();
  if (!d) return 1;
  lumatuner_debug_set_prefix(d, "soak");
  lumatuner_debug_enable(d);

  double start = now_s(), until = start + seconds;
  Server server(until);
  std::thread server_thread([&] { server.run(); });

  // Logged lines: per thread, the time each call returned.
  std::vector<std::vector<double>> logged(kThreads);
  std::atomic<uint64_t> progress[kThreads];
  // Relaxed: the flag only asks the loops to end; join orders the rest.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; t++) {
    progress[t].store(0, std::memory_order_relaxed);
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::exponential_distribution<double> gap(rate);
      for (unsigned n = 0; !stop.load(std::memory_order_relaxed); n++) {
        std::string p = payload(t, n);
        lumatuner_debug_printf(d, "t=%02u n=%07u len=%04zu %s sum=%08x", t, n,
                               p.size(), p.c_str(), checksum(p));
        logged[t].push_back(now_s());
        // Relaxed: a counter the watchdog compares with itself.
        progress[t].fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(
            std::chrono::duration<double>(std::min(gap(rng), 1.0)));
      }
    });
  }

  uint32_t max_depth = 0;
  long max_rss = 0;
  std::vector<uint64_t> seen(kThreads, 0);
  std::vector<double> moved(kThreads, now_s());
  while (now_s() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    max_depth = std::max(max_depth, queue_depth(d));
    max_rss = std::max(max_rss, rss_kib());
    for (unsigned t = 0; t < kThreads; t++) {
      uint64_t p = progress[t].load(std::memory_order_relaxed);
      if (p != seen[t]) {
        seen[t] = p;
        moved[t] = now_s();
      } else if (now_s() - moved[t] > 10) {
        std::fprintf(stderr, "thread %u made no progress for 10 s: deadlock\n",
                     t);
        std::abort();
      }
    }
  }
  stop.store(true, std::memory_order_relaxed);
  for (auto &th : threads) th.join();
  server_thread.join();
  double t0 = now_s();
  lumatuner_debug_flush(d, 2000);
  lumatuner_debug_destroy(d);
  double teardown = now_s() - t0;

  uint64_t total = 0, expected = 0, lost_up = 0, delivered = 0, dups = 0;
  for (unsigned t = 0; t < kThreads; t++) {
    total += logged[t].size();
    for (unsigned n = 0; n < logged[t].size(); n++) {
      double at = logged[t][n];
      bool up = false;
      for (const Connection &c : server.connections)
        up = up || (at >= c.accepted && at <= c.closed - kMarginS);
      auto it = server.received.find({t, n});
      unsigned got = it == server.received.end() ? 0 : it->second;
      if (got > 0) delivered++;
      if (got > 1) dups += got - 1;
      if (up) {
        expected++;
        if (got == 0) lost_up++;
      }
    }
  }
  double up_s = 0;
  for (const Connection &c : server.connections) up_s += c.closed - c.accepted;
  double per_s = rate * kThreads;
  uint32_t bound = static_cast<uint32_t>(256 + 64 + 2 * per_s);

  std::printf("debug log soak: %u threads, %.0f lines/s in all, %.0f s\n",
              kThreads, per_s, seconds);
  std::printf(
      "  server went down %u times; the log connected %zu times, "
      "connected %.0f s in all\n",
      server.downs_, server.connections.size(), up_s);
  std::printf(
      "  lines logged %llu, arrived %llu (%.1f%%), lost while the "
      "server was down or the log waited for its reconnect gate %llu\n",
      static_cast<unsigned long long>(total),
      static_cast<unsigned long long>(delivered),
      total ? 100.0 * delivered / total : 0.0,
      static_cast<unsigned long long>(total - delivered));
  std::printf("  logged while connected: %llu, of them lost %llu\n",
              static_cast<unsigned long long>(expected),
              static_cast<unsigned long long>(lost_up));
  std::printf(
      "  duplicates %llu, garbled %llu, torn at a drop %llu "
      "(%llu bytes received)\n",
      static_cast<unsigned long long>(dups),
      static_cast<unsigned long long>(server.garbled),
      static_cast<unsigned long long>(server.torn),
      static_cast<unsigned long long>(server.bytes));
  std::printf(
      "  queue: at most %u lines waiting (bound %u); peak RSS %ld "
      "KiB; flush and destroy took %.2f s\n",
      max_depth, bound, max_rss, teardown);
  bool ok = lost_up == 0 && dups == 0 && server.garbled == 0 &&
            server.torn <= server.connections.size() && max_depth <= bound &&
            !server.connections.empty();
  std::printf("  %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

int sh(const std::string &cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char **argv) {
  double seconds = 600, rate = 12;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) {
      seconds = 60 * std::atof(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--rate" && i + 1 < argc) {
      rate = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: debug_soak_bench [--minutes N | --seconds N] "
                   "[--rate N]\n");
      return 2;
    }
  }
  if (std::getenv(kInnerEnv)) return inner(seconds, rate);

  if (geteuid() != 0 || sh("command -v ip >/dev/null") != 0) {
    std::fprintf(stderr, "debug_soak_bench needs root and iproute2 (ip)\n");
    return 2;
  }
  std::string ns = "ltsoak" + std::to_string(getpid());
  std::string etc = "/etc/netns/" + ns;
  if (sh("ip netns add " + ns) != 0) return 1;
  sh("ip -n " + ns + " link set lo up");
  sh("ip -n " + ns + " addr add " + kServerIp + "/32 dev lo");
  sh("mkdir -p " + etc);
  std::ofstream(etc + "/hosts")
      << kServerIp << " " << LUMATUNER_LOG_SERVER_HOST << "\n";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  self[n > 0 ? n : 0] = '\0';
  std::string cmd = "ip netns exec " + ns + " env " + kInnerEnv + "=1 " + self +
                    " --seconds " + std::to_string(seconds) + " --rate " +
                    std::to_string(rate);
  int rc = sh(cmd);
  sh("ip netns del " + ns);
  sh("rm -rf " + etc);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}
