// The gateway under load: two emulated boxes of two tuners, `lumatuner
// serve` in front of them, 16 HTTP clients on 4 programs (four per
// program) for a while; the gateway's CPU time per relayed Mbit/s, and in
// the same run `lumatuner save DEVICE -` of one stream for comparison
// (when the tool is built). Every client checks what it gets: whole
// packets and no continuity gap.
//
//   build/bench/serve_bench [SECONDS]     (default 60)
//
// Boxes answer on 127.77.9.1 and 127.77.9.2, asked by address, so no
// broadcast leaves the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Measures CPU cost from outside the gateway: boxes, gateway and save tool run as child processes,
// while the clients are threads of this process, so their work stays out of the gateway's figure.
// Each client thread strips HTTP chunking and passes the bytes to its own packet checker, and main
// samples byte totals and the gateway's CPU time at both ends of a timed window. Order matters:
// boxes start before the gateway, the gateway must end before the client threads can be joined,
// and the boxes outlive the save run because it reads from one of them.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Starts args[0] with stderr discarded and, if out_fd is not negative, stdout sent to out_fd.
// There is no PATH search, so args[0] must be a path. Returns -1 if the start fails. The parent's
// own copy of out_fd stays open, which matters when it is a pipe.
pid_t spawn(const std::vector<std::string> &args, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char *> argv;
  // The pointers refer into args, which outlives the call; posix_spawn takes non-const pointers,
  // hence the cast.
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// User plus system CPU seconds of a running process.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or parentheses, so fields are counted
  // from the last one. An unreadable file gives an empty string and a result of 0.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    size_t space = stat.find(' ', at);
    fields.push_back(stat.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  // utime and stime are fields 14 and 15; fields[0] is field 3.
  double ticks = std::atof(fields[11].c_str()) + std::atof(fields[12].c_str());
  // The kernel counts in clock ticks: with 100 per second, 250 user and 50 system ticks give 3.0
  // s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Checks packets as they come: sync bytes and continuity per PID.
struct TsCheck {
  // Left uninitialised on purpose of cost or not, an entry is read only once seen is set for its
  // PID. The 8192 entries cover the 13-bit PID range.
  uint8_t cc[8192];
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

// A player: GET the stream, undo the chunked coding, check the packets.
void play(Client *c, int port, const std::atomic<bool> *stop) {
  int fd = connect_to(port);
  if (fd < 0) {
    c->error = "connect";
    return;
  }
  std::string req = "GET /stream/" + c->key +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string buf;
  bool in_body = false;
  size_t chunk_left = 0;
  char tmp[65536];
  // The flag is seen only between receives, and recv blocks without a time-out; a silent stream
  // ends when the gateway closes the connection.
  while (!stop->load(std::memory_order_relaxed)) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
      c->error = "connection ended";
      break;
    }
    buf.append(tmp, static_cast<size_t>(n));
    if (!in_body) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (buf.compare(0, 12, "HTTP/1.1 200") != 0) {
        c->error = buf.substr(0, buf.find("\r\n"));
        break;
      }
      // Whatever follows the blank line is already body and stays in buf.
      buf.erase(0, end + 4);
      in_body = true;
    }
    for (;;) {
      // With nothing left of a chunk, buf should start with a size line or the CRLF that closes
      // the last chunk. Either may be split between receives, and then the loop waits for more. A
      // size line of "bc" means 188 bytes.
      if (chunk_left == 0) {
        size_t eol = buf.find("\r\n");
        if (eol == std::string::npos) break;
        if (eol == 0) {  // the CRLF after a chunk
          buf.erase(0, 2);
          continue;
        }
        chunk_left = std::strtoul(buf.substr(0, eol).c_str(), nullptr, 16);
        buf.erase(0, eol + 2);
        if (chunk_left == 0) break;
      }
      size_t take = std::min(chunk_left, buf.size());
      if (take == 0) break;
      c->check.feed(buf.data(), take);
      c->bytes.fetch_add(take, std::memory_order_relaxed);
      buf.erase(0, take);
      chunk_left -= take;
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  signal(SIGPIPE, SIG_IGN);
  const char *boxes[] = {"127.77.9.1", "127.77.9.2"};
  std::vector<pid_t> box_pids;
  for (const char *ip : boxes)
    box_pids.push_back(spawn({LT_BOX_BIN, "--ip", ip, "--tuners", "2"},
                             open("/dev/null", O_WRONLY)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::string lineup =
      "/tmp/lt_serve_bench_" + std::to_string(getpid()) + ".json";
  {
    std::ofstream out(lineup);
    out << R"({"format":"lumatuner-lineup","version":1,"frequencies":[)"
        << R"({"frequency":189000000,"programs":[{"program":1,"virtual_channel":"9.1","name":"RIVERTV"}]},)"
        << R"({"frequency":491000000,"programs":[{"program":3,"virtual_channel":"3.1","name":"KBOX-HD"}]},)"
        << R"({"frequency":521000000,"programs":[{"program":1,"virtual_channel":"5.1","name":"LUMA"}]},)"
        << R"({"frequency":551000000,"programs":[{"program":1,"virtual_channel":"11.1","name":"METRO"}]}]})";
  }
  // Ports range from 18077 to 19076 by process id, which makes a clash between parallel runs
  // unlikely; id 12345 gives 18422.
  int port = 18077 + getpid() % 1000;
  std::vector<std::string> args = {LT_SERVE_BIN};
  if (*LT_SERVE_SUBCOMMAND) args.push_back(LT_SERVE_SUBCOMMAND);
  for (std::string a :
       {std::string("--listen"), "127.0.0.1:" + std::to_string(port),
        std::string("--box"), std::string(boxes[0]), std::string("--box"),
        std::string(boxes[1]), std::string("--lineup"), lineup})
    args.push_back(a);
  pid_t gateway = spawn(args, open("/dev/null", O_WRONLY));
  // Polls for up to about 10 s until the gateway accepts a connection.
  for (int i = 0; i < 100; i++) {
    int fd = connect_to(port);
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // These match the virtual channels of the line-up. Their four frequencies equal the number of
  // tuners, two boxes of two.
  const char *keys[] = {"9.1", "3.1", "5.1", "11.1"};
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 16; i++) {
    clients.push_back(std::make_unique<Client>());
    clients.back()->key = keys[i % 4];
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto &c : clients) threads.emplace_back(play, c.get(), port, &stop);
  // Let every stream tune and settle before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  uint64_t bytes0 = 0;
  for (auto &c : clients) bytes0 += c->bytes.load();
  double cpu0 = cpu_seconds(gateway);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double cpu1 = cpu_seconds(gateway);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  uint64_t bytes1 = 0;
  for (auto &c : clients) bytes1 += c->bytes.load();
  stop.store(true);
  // Ending the gateway unblocks clients waiting in recv, so this must come before the joins.
  kill(gateway, SIGTERM);
  for (auto &t : threads) t.join();
  int status = 0;
  waitpid(gateway, &status, 0);

  double mbps = static_cast<double>(bytes1 - bytes0) * 8 / wall / 1e6;
  double cpu = (cpu1 - cpu0) / wall;  // CPU seconds per second
  uint64_t gaps = 0, bad = 0;
  int failed = 0;
  // Gaps and bad packets count from each client's first byte, including the settling time that the
  // byte and CPU figures leave out. "connection ended" is the normal result of stopping the
  // gateway.
  for (auto &c : clients) {
    gaps += c->check.gaps;
    bad += c->check.bad_sync;
    failed += !c->error.empty() && c->error != "connection ended";
  }
  std::printf("gateway: 16 clients on 4 programs, %.0f s\n", wall);
  std::printf("  relayed %.1f Mbit/s in all (%.2f per client)\n", mbps,
              mbps / 16);
  // CPU seconds per second divided by Mbit per second gives seconds per Mbit: 0.1 of a core at 200
  // Mbit/s is 0.5 ms.
  std::printf("  CPU %.1f%% of a core: %.3f ms of CPU per relayed Mbit\n",
              cpu * 100, cpu / mbps * 1000);
  std::printf("  continuity gaps %llu, bad packets %llu, failed clients %d\n",
              static_cast<unsigned long long>(gaps),
              static_cast<unsigned long long>(bad), failed);

  if (*LT_SAVE_BIN) {
    // The same box stream read by the command-line tool into a pipe that
    // this process drains (its cost is not counted).
    int p[2];
    if (pipe(p) == 0) {
      std::string secs = std::to_string(static_cast<int>(seconds));
      pid_t save = spawn(
          {LT_SAVE_BIN, "save", std::string(boxes[0]) + "-0", "-", "--seconds",
           secs, "--channel", "auto:189000000", "--program", "1"},
          p[1]);
      // While this process held the write end, the read loop below would never see end of file.
      close(p[1]);
      uint64_t got = 0;
      char tmp[65536];
      auto s0 = Clock::now();
      ssize_t n;
      while ((n = read(p[0], tmp, sizeof tmp)) > 0)
        got += static_cast<uint64_t>(n);
      close(p[0]);
      rusage ru{};
      // Reaps the tool and returns its CPU time over its whole life, start-up and tuning included,
      // unlike the gateway's window.
      wait4(save, &status, 0, &ru);
      double w = std::chrono::duration<double>(Clock::now() - s0).count();
      double c =
          static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      double m = static_cast<double>(got) * 8 / w / 1e6;
      std::printf("lumatuner save -: one stream, %.0f s\n", w);
      std::printf("  wrote %.1f Mbit/s\n", m);
      std::printf("  CPU %.1f%% of a core: %.3f ms of CPU per written Mbit\n",
                  c / w * 100, m > 0 ? c / w / m * 1000 : 0.0);
    }
  } else {
    std::printf("lumatuner save: not built here, no comparison\n");
  }
  for (pid_t b : box_pids) kill(b, SIGTERM);
  for (pid_t b : box_pids) waitpid(b, &status, 0);
  std::remove(lineup.c_str());
  // The exit status reflects stream integrity and failed clients; speed, CPU and the save
  // comparison do not affect it.
  return gaps == 0 && bad == 0 && failed == 0 ? 0 : 1;
}
