// The gateway under load, beside the least a relay can do. Four emulated
// boxes of two tuners: two behind `lumatuner serve`, two behind a bare
// relay this program carries (started as a process of its own with
// --relay): per multiplex one thread that every 5 ms (or BATCH_MS) takes
// what the socket holds with recvmmsg, cuts the program out with the
// gateway's own filter and writes it to each client in one call. Both serve the
// same players (this process's threads, each checking whole packets and
// continuity), one relay at a time, for 1, 4 and 16 clients on one program and
// for 4 and 16 on four programs (four multiplexes). Per row: each one's CPU per
// relayed Mbit, the gateway's over the relay's (goal: at most 1.3), and
// every client's continuity gaps (goal: none). Then eight sessions of 16
// clients on four programs, the gateway's resident memory after each once
// its clients have gone (goal: the eighth within 5 MB of the first).
//
//   build/bench/serve_bench [SECONDS_PER_ROW [BATCH_MS]]
//                                     (defaults 15 s, the relay's 5 ms)
//   taskset -c 0-3 build/bench/serve_bench        (as the figures are taken)
//
// Boxes answer on 127.77.9.1 to 127.77.9.4, asked by address, so no
// broadcast leaves the machine. CPU is the sum of the process's threads'
// run time (/proc/PID/task/*/schedstat) over the measured stretch.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumatuner.h"
#include "program_filter.h"

// Measures CPU cost from outside the gateway: boxes, gateway and save tool run as child processes,
// while the clients are threads of this process, so their work stays out of the gateway's figure.
// Each client thread strips HTTP chunking and passes the bytes to its own packet checker, and main
// samples byte totals and the gateway's CPU time at both ends of a timed window. Order matters:
// boxes start before the gateway, the gateway must end before the client threads can be joined,
// and the boxes outlive the save run because it reads from one of them.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDatagram = 1316;

struct Program {
  const char *key;
  uint32_t frequency;
  uint16_t number;
};
// One program on each of four multiplexes.
const Program kPrograms[] = {{"9.1", 189000000, 1},
                             {"3.1", 491000000, 3},
                             {"5.1", 521000000, 1},
                             {"11.1", 551000000, 1}};
const char *kGatewayBoxes[] = {"127.77.9.1", "127.77.9.2"};
const char *kRelayBoxes[] = {"127.77.9.3", "127.77.9.4"};

pid_t spawn(const std::vector<std::string> &args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Run time of each live thread of a process, in ns, by thread id.
std::map<int, uint64_t> thread_times(pid_t pid) {
  std::map<int, uint64_t> times;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (!d) return times;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    uint64_t ns = 0;
    if (in >> ns) times[std::atoi(e->d_name)] = ns;
  }
  closedir(d);
  return times;
}

// CPU seconds the process's threads ran between two samples; a thread
// born in between counts from its start.
double cpu_between(const std::map<int, uint64_t> &a,
                   const std::map<int, uint64_t> &b) {
  uint64_t ns = 0;
  for (const auto &[tid, t] : b) {
    auto it = a.find(tid);
    ns += it == a.end() ? t : t - std::min(t, it->second);
  }
  return static_cast<double>(ns) / 1e9;
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool wait_listening(int port, int seconds) {
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    int fd = connect_to(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The body of a GET that the server ends by closing.
std::string http_get(int port, const std::string &path) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  std::string req = "GET " + path +
                    " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char tmp[4096];
  ssize_t n;
  while ((n = recv(fd, tmp, sizeof tmp, 0)) > 0)
    all.append(tmp, static_cast<size_t>(n));
  close(fd);
  size_t head = all.find("\r\n\r\n");
  return head == std::string::npos ? "" : all.substr(head + 4);
}

// The clients the gateway serves, by adding up /api/boxes' counts.
int gateway_clients(int port) {
  std::string body = http_get(port, "/api/boxes");
  if (body.empty()) return -1;
  int n = 0;
  for (size_t at = 0; (at = body.find("\"clients\":", at)) != std::string::npos;
       at += 10)
    n += std::atoi(body.c_str() + at + 10);
  return n;
}

// Checks packets as they come: sync bytes and continuity per PID.
struct TsCheck {
  uint8_t cc[8192] = {};
  bool seen[8192] = {};
  std::string partial;
  uint64_t packets = 0, gaps = 0, bad_sync = 0;

  // Accepts pieces of any size: the tail short of a packet waits in partial for the next call. A
  // first piece of 1000 bytes gives 5 packets (940 bytes) and keeps 60.
  void feed(const char *data, size_t size) {
    partial.append(data, size);
    size_t at = 0;
    for (; at + 188 <= partial.size(); at += 188) {
      const auto *p = reinterpret_cast<const uint8_t *>(partial.data() + at);
      packets++;
      if (p[0] != 0x47) {
        bad_sync++;
        continue;
      }
      int pid = ((p[1] & 0x1F) << 8) | p[2];
      // The continuity counter advances only on packets with a payload, so others are skipped.
      if (!(p[3] & 0x10)) continue;
      uint8_t c = p[3] & 0x0F;
      // The counter wraps from 15 to 0. A jump from 3 to 7 counts as one gap, not as three
      // packets, and a repeated value counts too.
      if (seen[pid] && c != ((cc[pid] + 1) & 0x0F)) gaps++;
      seen[pid] = true;
      cc[pid] = c;
    }
    partial.erase(0, at);
  }
};

// While the thread runs, main reads only bytes, hence the atomic; check and error are read after
// the join.
struct Client {
  std::string key;
  std::atomic<uint64_t> bytes{0};
  TsCheck check;
  std::string error;
};

// A player: GET the stream, undo the chunked coding when the answer has
// it, check the packets, until told to stop.
void play(Client *c, int port, const std::atomic<bool> *stop) {
  int fd = connect_to(port);
  if (fd < 0) {
    c->error = "connect";
    return;
  }
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET /stream/" + c->key +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string buf;
  bool in_body = false, chunked = false;
  size_t chunk_left = 0;
  std::vector<char> tmp(65536);
  while (!stop->load(std::memory_order_relaxed)) {
    ssize_t n = recv(fd, tmp.data(), tmp.size(), 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) {
      c->error = "connection ended";
      break;
    }
    if (!in_body) {
      buf.append(tmp.data(), static_cast<size_t>(n));
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (buf.compare(0, 12, "HTTP/1.1 200") != 0) {
        c->error = buf.substr(0, buf.find("\r\n"));
        break;
      }
      std::string head = buf.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      chunked = head.find("transfer-encoding: chunked") != std::string::npos;
      buf.erase(0, end + 4);
      in_body = true;
    } else if (!chunked) {
      c->check.feed(tmp.data(), static_cast<size_t>(n));
      c->bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      continue;
    } else {
      buf.append(tmp.data(), static_cast<size_t>(n));
    }
    if (!chunked) {
      c->check.feed(buf.data(), buf.size());
      c->bytes.fetch_add(buf.size(), std::memory_order_relaxed);
      buf.clear();
      continue;
    }
    size_t at = 0;
    for (;;) {
      if (chunk_left == 0) {
        size_t eol = buf.find("\r\n", at);
        if (eol == std::string::npos) break;
        if (eol == at) {  // the CRLF after a chunk
          at += 2;
          continue;
        }
        chunk_left = std::strtoul(buf.c_str() + at, nullptr, 16);
        at = eol + 2;
        if (chunk_left == 0) break;
      }
      size_t take = std::min(chunk_left, buf.size() - at);
      if (take == 0) break;
      c->check.feed(buf.data() + at, take);
      c->bytes.fetch_add(take, std::memory_order_relaxed);
      at += take;
      chunk_left -= take;
    }
    buf.erase(0, at);
  }
  close(fd);
}

// ---- The bare relay (run as `serve_bench --relay PORT SPEC...`).
//
// Threads: one per multiplex, and the accepting one (the main thread),
// which adds connections to a multiplex's list under its mutex; the
// multiplex's thread copies the list when it changed and alone writes to
// and closes what it holds. The stop flag is set by the signal handler and
// only polled (relaxed: it orders nothing).

std::atomic<bool> g_relay_stop{false};
int g_batch_ms = 5;  // set before the threads start

void on_term(int) { g_relay_stop.store(true, std::memory_order_relaxed); }

// One multiplex: its socket, its tuner and the clients of its program.
struct Mux {
  std::string key;
  uint16_t program = 0;
  int sock = -1;
  lumatuner_device_t *hd = nullptr;
  std::mutex mu;  // guards the two below
  std::vector<int> clients;
  bool changed = false;
};

// Every batch period: all the socket holds by recvmmsg, the program cut out
// once, one send per client.
void relay_mux(Mux *m) {
  constexpr int kBatch = 64;
  std::vector<uint8_t> buf(kBatch * kDatagram);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (int i = 0; i < kBatch; i++) {
    iov[i] = {buf.data() + i * kDatagram, kDatagram};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  lumaserve::ProgramFilter filter(m->program, true);
  std::string out;
  out.reserve(1 << 20);
  std::vector<int> fds;
  auto next = Clock::now();
  while (!g_relay_stop.load(std::memory_order_relaxed)) {
    next += std::chrono::milliseconds(g_batch_ms);
    auto now = Clock::now();
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
    out.clear();
    for (;;) {
      int n = recvmmsg(m->sock, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      bool whole = true;
      for (int i = 0; i < n; i++) whole = whole && msgs[i].msg_len == kDatagram;
      if (whole) {
        filter.feed(buf.data(), static_cast<size_t>(n) * kDatagram, &out);
      } else {
        for (int i = 0; i < n; i++)
          filter.feed(buf.data() + i * kDatagram,
                      msgs[i].msg_len - msgs[i].msg_len % 188, &out);
      }
      if (n < kBatch) break;
    }
    {
      std::lock_guard<std::mutex> lock(m->mu);
      if (m->changed) {
        fds = m->clients;
        m->changed = false;
      }
    }
    if (out.empty()) continue;
    for (int fd : fds) {
      if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(out.size()))
        continue;
      std::lock_guard<std::mutex> lock(m->mu);
      auto &cs = m->clients;
      if (std::find(cs.begin(), cs.end(), fd) == cs.end()) continue;
      cs.erase(std::find(cs.begin(), cs.end(), fd));
      m->changed = true;
      shutdown(fd, SHUT_RDWR);
    }
  }
}

// Reads a request, answers 200 with the raw stream and hands the
// connection to its multiplex's relay.
void relay_accept(int listen_fd, std::vector<std::unique_ptr<Mux>> *muxes) {
  while (!g_relay_stop.load(std::memory_order_relaxed)) {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char tmp[1024];
    ssize_t n;
    while (req.find("\r\n\r\n") == std::string::npos &&
           (n = recv(fd, tmp, sizeof tmp, 0)) > 0)
      req.append(tmp, static_cast<size_t>(n));
    Mux *to = nullptr;
    for (auto &m : *muxes)
      if (req.rfind("GET /stream/" + m->key + " ", 0) == 0) to = m.get();
    if (!to) {
      const char no[] = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
      send(fd, no, sizeof no - 1, MSG_NOSIGNAL);
      close(fd);
      continue;
    }
    const char ok[] =
        "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: "
        "close\r\n\r\n";
    send(fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
    std::lock_guard<std::mutex> lock(to->mu);
    to->clients.push_back(fd);
    to->changed = true;
  }
}

// SPEC: BOX_IP/TUNER/FREQUENCY/PROGRAM/KEY.
int relay_main(int port, int batch_ms, const std::vector<std::string> &specs) {
  g_batch_ms = std::max(1, batch_ms);
  signal(SIGTERM, on_term);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::unique_ptr<Mux>> muxes;
  for (const std::string &spec : specs) {
    char ip[64], key[32];
    unsigned tuner = 0, freq = 0, program = 0;
    if (std::sscanf(spec.c_str(), "%63[^/]/%u/%u/%u/%31s", ip, &tuner, &freq,
                    &program, key) != 5)
      return 2;
    auto m = std::make_unique<Mux>();
    m->key = key;
    m->program = static_cast<uint16_t>(program);
    m->sock = socket(AF_INET, SOCK_DGRAM, 0);
    int rcvbuf = 4 << 20;
    setsockopt(m->sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(m->sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(m->sock, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return 3;
    m->hd = lumatuner_device_create_from_str(ip);
    if (!m->hd) return 4;
    lumatuner_device_set_tuner(m->hd, tuner);
    std::string channel = "auto:" + std::to_string(freq);
    std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    lumatuner_tuner_status_t st;
    if (lumatuner_device_set_tuner_channel(m->hd, channel.c_str()) != 1 ||
        lumatuner_device_wait_for_lock(m->hd, &st) != 1 ||
        lumatuner_device_set_tuner_program(m->hd, "0") != 1 ||
        lumatuner_device_set_tuner_target(m->hd, target.c_str()) != 1)
      return 5;
    muxes.push_back(std::move(m));
  }
  int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(listen_fd, 64) != 0)
    return 6;
  std::vector<std::thread> threads;
  for (auto &m : muxes) threads.emplace_back(relay_mux, m.get());
  relay_accept(listen_fd, &muxes);
  for (auto &t : threads) t.join();
  for (auto &m : muxes) {
    lumatuner_device_set_tuner_target(m->hd, "none");
    lumatuner_device_set_tuner_channel(m->hd, "none");
    lumatuner_device_destroy(m->hd);
    for (int fd : m->clients) close(fd);
    close(m->sock);
  }
  close(listen_fd);
  return 0;
}

// ---- The measurements.

struct Measure {
  double mbps = 0;  // relayed to all clients
  double cpu = 0;   // CPU seconds per second
  double ms_per_mbit = 0;
  std::vector<uint64_t> gaps;  // per client
  int failed = 0;
  std::string why;  // the first failed client's error
};

// Plays `clients` clients on the first `programs` programs against the
// server on `port` (process `pid`): a settling while, then `seconds`
// measured.
Measure measure(pid_t pid, int port, int clients, int programs,
                double seconds) {
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < clients; i++) {
    cs.push_back(std::make_unique<Client>());
    cs.back()->key = kPrograms[i % programs].key;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto &c : cs) threads.emplace_back(play, c.get(), port, &stop);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  uint64_t bytes0 = 0;
  for (auto &c : cs) bytes0 += c->bytes.load();
  auto cpu0 = thread_times(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto cpu1 = thread_times(pid);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  uint64_t bytes1 = 0;
  for (auto &c : cs) bytes1 += c->bytes.load();
  stop.store(true);
  for (auto &t : threads) t.join();
  Measure m;
  m.mbps = static_cast<double>(bytes1 - bytes0) * 8 / wall / 1e6;
  m.cpu = cpu_between(cpu0, cpu1) / wall;
  m.ms_per_mbit = m.mbps > 0 ? m.cpu / m.mbps * 1000 : 0;
  for (auto &c : cs) {
    m.gaps.push_back(c->check.gaps + c->check.bad_sync);
    bool failed = !c->error.empty() && c->error != "connection ended";
    if (failed && m.why.empty()) m.why = c->error;
    m.failed += failed;
  }
  return m;
}

// Until the gateway serves nobody, and its streams' threads have had
// time to end.
void wait_gateway_idle(int port) {
  auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && gateway_clients(port) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

void print_gaps(const char *who, const Measure &m) {
  std::printf("    continuity gaps per client, %s:", who);
  for (uint64_t g : m.gaps)
    std::printf(" %llu", static_cast<unsigned long long>(g));
  if (m.failed) std::printf("  (%d failed: %s)", m.failed, m.why.c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 3 && std::strcmp(argv[1], "--relay") == 0)
    return relay_main(std::atoi(argv[2]), std::atoi(argv[3]),
                      std::vector<std::string>(argv + 4, argv + argc));
  double seconds = argc > 1 ? std::atof(argv[1]) : 15;
  int batch_ms = argc > 2 ? std::atoi(argv[2]) : 5;
  signal(SIGPIPE, SIG_IGN);
  std::vector<pid_t> box_pids;
  for (const char *ip : kGatewayBoxes)
    box_pids.push_back(spawn({LT_BOX_BIN, "--ip", ip, "--tuners", "2"}));
  for (const char *ip : kRelayBoxes)
    box_pids.push_back(spawn({LT_BOX_BIN, "--ip", ip, "--tuners", "2"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::string lineup =
      "/tmp/lt_serve_bench_" + std::to_string(getpid()) + ".json";
  {
    std::ofstream out(lineup);
    out << R"({"format":"lumatuner-lineup","version":1,"frequencies":[)";
    for (size_t i = 0; i < 4; i++)
      out << (i ? "," : "") << R"({"frequency":)" << kPrograms[i].frequency
          << R"(,"programs":[{"program":)" << kPrograms[i].number
          << R"(,"virtual_channel":")" << kPrograms[i].key << R"(","name":"P)"
          << i << R"("}]})";
    out << "]}";
  }
  // The guide's store in a directory of the run's own, and no sweeps of
  // idle tuners: the gateway reads only what its clients watch.
  std::string data = "/tmp/lt_serve_bench_data_" + std::to_string(getpid());
  int port = 18077 + getpid() % 1000;
  int relay_port = port + 1000;
  std::vector<std::string> args = {LT_SERVE_BIN};
  if (*LT_SERVE_SUBCOMMAND) args.push_back(LT_SERVE_SUBCOMMAND);
  for (std::string a :
       {std::string("--listen"), "127.0.0.1:" + std::to_string(port),
        std::string("--box"), std::string(kGatewayBoxes[0]),
        std::string("--box"), std::string(kGatewayBoxes[1]),
        std::string("--lineup"), lineup, std::string("--data"), data,
        std::string("--guide-sweep"), std::string("off")})
    args.push_back(a);
  pid_t gateway = spawn(args);
  if (!wait_listening(port, 10)) {
    std::fprintf(stderr, "the gateway does not listen\n");
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle_kb = rss_kb(gateway);

  struct Row {
    int clients, programs;
    Measure gateway, relay;
  };
  std::vector<Row> rows = {{1, 1, {}, {}},
                           {4, 1, {}, {}},
                           {16, 1, {}, {}},
                           {4, 4, {}, {}},
                           {16, 4, {}, {}}};
  bool clean = true;
  double worst = 0;
  for (Row &row : rows) {
    std::printf("%d client%s on %d program%s, %.0f s each:\n", row.clients,
                row.clients > 1 ? "s" : "", row.programs,
                row.programs > 1 ? "s" : "", seconds);
    std::fflush(stdout);
    row.gateway = measure(gateway, port, row.clients, row.programs, seconds);
    wait_gateway_idle(port);

    std::vector<std::string> relay_args = {"/proc/self/exe", "--relay",
                                           std::to_string(relay_port),
                                           std::to_string(batch_ms)};
    for (int i = 0; i < row.programs; i++)
      relay_args.push_back(
          std::string(kRelayBoxes[i / 2]) + "/" + std::to_string(i % 2) + "/" +
          std::to_string(kPrograms[i].frequency) + "/" +
          std::to_string(kPrograms[i].number) + "/" + kPrograms[i].key);
    pid_t relay = spawn(relay_args);
    if (!wait_listening(relay_port, 20)) {
      std::fprintf(stderr, "the bare relay does not listen\n");
      return 2;
    }
    row.relay = measure(relay, relay_port, row.clients, row.programs, seconds);
    kill(relay, SIGTERM);
    int status = 0;
    waitpid(relay, &status, 0);
    relay_port++;  // the last one's may linger

    double ratio = row.relay.ms_per_mbit > 0
                       ? row.gateway.ms_per_mbit / row.relay.ms_per_mbit
                       : 0;
    worst = std::max(worst, ratio);
    std::printf(
        "  gateway: %6.2f Mbit/s relayed, CPU %5.2f%% of a core, %.3f ms "
        "per Mbit\n",
        row.gateway.mbps, row.gateway.cpu * 100, row.gateway.ms_per_mbit);
    std::printf(
        "  relay:   %6.2f Mbit/s relayed, CPU %5.2f%% of a core, %.3f ms "
        "per Mbit\n",
        row.relay.mbps, row.relay.cpu * 100, row.relay.ms_per_mbit);
    std::printf("  gateway over relay: %.2f (goal: at most 1.3)\n", ratio);
    print_gaps("gateway", row.gateway);
    print_gaps("relay", row.relay);
    for (const Measure *m : {&row.gateway, &row.relay})
      for (uint64_t g : m->gaps) clean = clean && g == 0 && m->failed == 0;
    std::fflush(stdout);
  }

  std::printf(
      "gateway's resident memory, sessions of 16 clients on 4 "
      "programs:\n");
  std::printf("  idle, before any stream: %.1f MB\n", idle_kb / 1024.0);
  std::printf("  before the first: %.1f MB\n", rss_kb(gateway) / 1024.0);
  std::vector<long> rss;
  for (int s = 0; s < 8; s++) {
    Measure m = measure(gateway, port, 16, 4, 2);
    wait_gateway_idle(port);
    rss.push_back(rss_kb(gateway));
    for (uint64_t g : m.gaps) clean = clean && g == 0 && m.failed == 0;
    std::printf("  after session %d: %.1f MB\n", s + 1, rss.back() / 1024.0);
    if (m.failed || !clean) {
      print_gaps("gateway", m);
      std::printf("    /api/boxes: %s\n", http_get(port, "/api/boxes").c_str());
    }
    std::fflush(stdout);
  }
  double grown = (rss.back() - rss.front()) / 1024.0;
  std::printf("  eighth over first: %+.1f MB (goal: within 5)\n", grown);
  std::printf("summary: worst ratio %.2f (goal 1.3): %s; memory %s; gaps %s\n",
              worst, worst <= 1.3 ? "met" : "MISSED",
              grown <= 5 ? "met" : "MISSED", clean ? "none" : "SOME");

  kill(gateway, SIGTERM);
  int status = 0;
  waitpid(gateway, &status, 0);
  for (pid_t b : box_pids) kill(b, SIGTERM);
  for (pid_t b : box_pids) waitpid(b, &status, 0);
  std::remove(lineup.c_str());
  std::filesystem::remove_all(data);
  return clean ? 0 : 1;
}
