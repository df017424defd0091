// Recording under load: four emulated boxes of two tuners, each tuner on a
// multiplex of its own at 19.39 Mbit/s, `lumatuner serve` recording one
// program of each (eight recordings at once, scheduled with `lumatuner
// record add`); the gateway's CPU time per recorded Mbit, and in the same
// run `lumatuner save FILE` of one such program for comparison. Every file
// is checked afterwards: whole packets and no continuity gap.
//
//   build/bench/record_bench [SECONDS]     (default 60)
//
// Boxes answer on 127.77.24.1 to .4, asked by address, so no broadcast
// leaves the machine; files go under /tmp.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kBoxes = 4;
constexpr int kRecordings = 8;
constexpr uint64_t kRate = 19392658;  // 8-VSB's payload, bit/s

// Standard error goes to `err_path`, or nowhere.
pid_t spawn(const std::vector<std::string> &args, int out_fd,
            const std::string &err_path = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// What a program printed on stdout, and its exit code.
std::string output_of(const std::vector<std::string> &args, int *code) {
  int p[2];
  if (pipe(p) != 0) return "";
  pid_t pid = spawn(args, p[1]);
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// User plus system CPU seconds of a running process.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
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
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

uint64_t size_of(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Whole packets and continuity per PID, over a whole file.
struct FileCheck {
  uint64_t packets = 0, nulls = 0, gaps = 0, bad = 0;
};

FileCheck check_file(const std::string &path) {
  FileCheck f;
  std::ifstream in(path, std::ios::binary);
  uint8_t cc[8192];
  bool seen[8192] = {};
  std::vector<char> buf(188 * 4096);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    size_t got = static_cast<size_t>(in.gcount());
    if (got % 188) f.bad++;
    for (size_t at = 0; at + 188 <= got; at += 188) {
      const auto *p = reinterpret_cast<const uint8_t *>(buf.data() + at);
      f.packets++;
      if (p[0] != 0x47) {
        f.bad++;
        continue;
      }
      int pid = ((p[1] & 0x1F) << 8) | p[2];
      f.nulls += pid == 0x1FFF;
      if (pid == 0x1FFF || !(p[3] & 0x10)) continue;
      uint8_t c = p[3] & 0x0F;
      bool disc = (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x80);
      if (seen[pid] && !disc && c != ((cc[pid] + 1) & 0x0F)) f.gaps++;
      seen[pid] = true;
      cc[pid] = c;
    }
  }
  return f;
}

std::string iso(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The boxes, stopped however the run ends.
struct Boxes {
  std::vector<pid_t> pids;
  ~Boxes() {
    for (pid_t b : pids) kill(b, SIGTERM);
    for (pid_t b : pids) waitpid(b, nullptr, 0);
  }
};

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  signal(SIGPIPE, SIG_IGN);
  fs::path dir = "/tmp/lt_record_bench_" + std::to_string(getpid());
  fs::create_directories(dir / "recordings");

  // Eight multiplexes at the full rate, each the built-in world's first
  // channel again on a frequency of its own.
  int code = 0;
  json world = json::parse(output_of({LT_BOX_BIN, "--rf-json"}, &code));
  json first = world["channels"][0];
  json rf = {{"noise_ss", world.value("noise_ss", 0)},
             {"channels", json::array()}};
  json lineup = {{"format", "lumatuner-lineup"},
                 {"version", 1},
                 {"frequencies", json::array()}};
  std::vector<std::string> keys;
  for (int i = 0; i < kRecordings; i++) {
    json ch = first;
    uint32_t hz = 473000000 + 6000000u * static_cast<uint32_t>(i);
    ch["frequency"] = hz;
    ch["bps"] = kRate;
    std::string key = std::to_string(30 + i) + ".1";
    for (json &p : ch["programs"]) {
      p["vchannel"] = std::to_string(30 + i) + "." + p["number"].dump();
      p["name"] = "BENCH-" + std::to_string(i) + "-" + p["number"].dump();
    }
    rf["channels"].push_back(ch);
    lineup["frequencies"].push_back(
        {{"frequency", hz},
         {"programs",
          {{{"program", 1}, {"virtual_channel", key}, {"name", "BENCH"}}}}});
    keys.push_back(key);
  }
  std::ofstream((dir / "rf.json").string()) << rf.dump();
  std::ofstream((dir / "lineup.json").string()) << lineup.dump();

  std::vector<std::string> boxes;
  Boxes box_pids;
  for (int b = 0; b < kBoxes; b++) {
    boxes.push_back("127.77.24." + std::to_string(b + 1));
    box_pids.pids.push_back(spawn({LT_BOX_BIN, "--ip", boxes.back(), "--tuners",
                                   "2", "--rf", (dir / "rf.json").string()},
                                  open("/dev/null", O_WRONLY)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  int port = 19077 + getpid() % 1000;
  std::string gw = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {
      LT_SERVE_BIN,   "serve",
      "--listen",     "127.0.0.1:" + std::to_string(port),
      "--lineup",     (dir / "lineup.json").string(),
      "--data",       (dir / "data").string(),
      "--recordings", (dir / "recordings").string()};
  for (const std::string &b : boxes) {
    args.push_back("--box");
    args.push_back(b);
  }
  pid_t gateway = spawn(args, open("/dev/null", O_WRONLY));
  for (int i = 0; i < 100; i++) {
    output_of({LT_SERVE_BIN, "record", "list", "--gateway", gw}, &code);
    if (code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Started together a few seconds on, so that every tuner has its lock;
  // measured from a few seconds after the start to a few before the end.
  const int settle = 3;
  int64_t start = std::time(nullptr) + 6;
  int64_t end = start + static_cast<int64_t>(seconds) + 2 * settle;
  for (const std::string &key : keys) {
    output_of({LT_SERVE_BIN, "record", "add", "--gateway", gw, "--channel", key,
               "--start", iso(start), "--end", iso(end), "--pre-padding", "0",
               "--post-padding", "0"},
              &code);
    if (code != 0) {
      std::fprintf(stderr, "record_bench: record add %s failed (%d)\n",
                   key.c_str(), code);
      kill(gateway, SIGTERM);
      waitpid(gateway, nullptr, 0);
      return 1;
    }
  }
  json list = json::parse(
      output_of({LT_SERVE_BIN, "record", "list", "--json", "--gateway", gw},
                &code),
      nullptr, false);
  if (!list.is_object() || !list.contains("recordings")) {
    std::fprintf(stderr, "record_bench: record list gave no recordings\n");
    kill(gateway, SIGTERM);
    waitpid(gateway, nullptr, 0);
    return 1;
  }
  std::vector<std::string> files;
  for (const json &r : list["recordings"])
    files.push_back((dir / "recordings" / r.value("file", "")).string());
  auto total = [&] {
    uint64_t n = 0;
    for (const std::string &f : files) n += size_of(f);
    return n;
  };
  while (std::time(nullptr) < start + settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint64_t bytes0 = total();
  double cpu0 = cpu_seconds(gateway);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double cpu1 = cpu_seconds(gateway);
  uint64_t bytes1 = total();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  while (std::time(nullptr) < end + 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Every recording has its end state once its file is synced.
  for (int i = 0; i < 100; i++) {
    list = json::parse(
        output_of({LT_SERVE_BIN, "record", "list", "--json", "--gateway", gw},
                  &code),
        nullptr, false);
    bool running = !list.is_object();
    for (const json &r : list.is_object() ? list["recordings"] : json::array())
      running = running || r.value("state", "") == "recording";
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  kill(gateway, SIGTERM);
  int status = 0;
  waitpid(gateway, &status, 0);

  double mbps = static_cast<double>(bytes1 - bytes0) * 8 / wall / 1e6;
  double cpu = (cpu1 - cpu0) / wall;
  uint64_t gaps = 0, bad = 0;
  int not_done = 0;
  for (const json &r : list.is_object() ? list["recordings"] : json::array())
    not_done += r.value("state", "") != "done";
  for (const std::string &f : files) {
    FileCheck c = check_file(f);
    gaps += c.gaps;
    bad += c.bad;
  }
  std::printf(
      "gateway: %d recordings of %d multiplexes at %.2f Mbit/s, %.0f s\n",
      kRecordings, kRecordings, kRate / 1e6, wall);
  std::printf("  recorded %.1f Mbit/s in all (%.2f per recording)\n", mbps,
              mbps / kRecordings);
  double per_gateway = cpu / mbps * 1000;
  std::printf("  CPU %.1f%% of a core: %.3f ms of CPU per recorded Mbit\n",
              cpu * 100, per_gateway);
  std::printf("  continuity gaps %llu, bad packets %llu, not done %d\n",
              static_cast<unsigned long long>(gaps),
              static_cast<unsigned long long>(bad), not_done);

  // The same kind of stream saved by the command-line tool to a file.
  std::string saved = (dir / "saved.ts").string();
  std::string secs = std::to_string(static_cast<int>(seconds));
  auto s0 = Clock::now();
  std::string save_err = (dir / "save.err").string();
  pid_t save =
      spawn({LT_SERVE_BIN, "save", boxes[0] + "-0", saved, "--seconds", secs,
             "--channel", "auto:473000000", "--program", "1", "--quiet"},
            open("/dev/null", O_WRONLY), save_err);
  rusage ru{};
  wait4(save, &status, 0, &ru);
  int save_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (save_code != 0 || size_of(saved) == 0) {
    std::ifstream err(save_err);
    std::fprintf(stderr, "record_bench: lumatuner save exited %d:\n%s",
                 save_code,
                 std::string((std::istreambuf_iterator<char>(err)),
                             std::istreambuf_iterator<char>())
                     .c_str());
  }
  double w = std::chrono::duration<double>(Clock::now() - s0).count();
  double c =
      static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  double m = static_cast<double>(size_of(saved)) * 8 / w / 1e6;
  double per_save = m > 0 ? c / w / m * 1000 : 0.0;
  FileCheck sc = check_file(saved);
  std::printf("lumatuner save FILE: one stream, %.0f s (tuning included)\n", w);
  std::printf("  wrote %.1f Mbit/s\n", m);
  std::printf("  CPU %.1f%% of a core: %.3f ms of CPU per written Mbit\n",
              c / w * 100, per_save);
  std::printf("  continuity gaps %llu, bad packets %llu\n",
              static_cast<unsigned long long>(sc.gaps),
              static_cast<unsigned long long>(sc.bad));
  // The gateway takes each whole multiplex from its box and cuts the
  // program out; save asks the box for the program alone, which the box
  // sends at the channel's rate. Per Mbit received, both read the same.
  double received = kRecordings * kRate / 1e6;
  std::printf(
      "per Mbit received from the boxes: gateway %.3f ms (of %.0f "
      "Mbit/s), save %.3f ms\n",
      cpu / received * 1000, received, per_save);
  // What save writes is the box's stream of one program, null packets
  // and all; the gateway's files hold none. Per Mbit of the program alone:
  double program_share =
      sc.packets ? 1.0 - static_cast<double>(sc.nulls) / sc.packets : 0;
  std::printf(
      "save's file is %.0f%% null packets; per Mbit of the program alone: "
      "gateway %.3f ms, save %.3f ms\n",
      (1 - program_share) * 100, per_gateway,
      program_share > 0 ? per_save / program_share : 0.0);
  double ratio = per_save > 0 ? per_gateway / per_save : 0;
  std::printf("gateway / save per Mbit: %.2f (goal: at most 1.20)\n", ratio);

  if (std::getenv("LT_KEEP") == nullptr) fs::remove_all(dir);
  return gaps == 0 && bad == 0 && not_done == 0 && sc.gaps == 0 &&
                 save_code == 0 && sc.packets > 0
             ? 0
             : 1;
}
