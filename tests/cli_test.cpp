// The lumatuner tool run as a user runs it: a subprocess of this test,
// against emulated boxes on their own loopback addresses inside the test's
// network namespace. The boxes run in this process, so a test can shape
// what their tuners receive and read back what the tool left behind (the
// target after a save, the image after an upload).
//
// Exit codes under test (tools/common/exit_codes.h): 0 done, 1 refused,
// 2 bad arguments, 3 no answer, 4 local failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumabox/address.h"
#include "lumabox/box.h"
#include "lumabox/firmware_image.h"
#include "lumatuner.h"
#include "protocol/net.h"
#include "support/netns.h"

// POSIX leaves it to the program to declare this variable; environment() copies from it.
extern char **environ;

namespace {

using json = nlohmann::json;

// code is the exit status, 128 plus the signal number for a child that a signal ended, or -1 for
// one that had to be killed after its time-out.
struct Result {
  int code = -1;
  std::string out, err;
};

// A started tool process with its stdout and stderr on pipes.
struct Child {
  // The descriptors are the read ends of the pipes and belong to whoever holds the Child. finish()
  // closes them and reaps the process, so a started child should reach it once; a descriptor the
  // test has closed or taken over must be set to -1 first.
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Copies this process's environment for a child, without NO_COLOR, so that the setting of whoever
// runs the tests does not decide the colour tests. A test that wants it passes it in extra, which
// is added after the filter.
std::vector<std::string> environment(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) {
    std::string v = *e;
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    if (v.rfind("NO_COLOR=", 0) == 0) continue;
    env.push_back(v);
  }
  for (const std::string &v : extra) env.push_back(v);
  return env;
}

// Where a child's stdout goes: the pipe of Child::out, a file, or nowhere
// (descriptor 1 closed).
struct Stdout {
  enum { kPipe, kFile, kClosed } to = kPipe;
  std::string path;
};

// Starts program and returns at once; the caller goes on to read, signal or finish() it. program
// must be a path, since execve does not search PATH. The two pipes are made in advance even if
// stdout goes elsewhere, and the unused one is closed afterwards.
Child spawn(const std::string &program, const std::vector<std::string> &args,
            const std::vector<std::string> &env_extra = {},
            const Stdout &stdout_to = {}) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the program started here and out of later
  // children. One that inherited a write end would hold the pipe open, and its reader would not
  // see the end. dup2 clears the flag on the copies that become 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> env = environment(env_extra);
  pid_t pid = fork();
  if (pid == 0) {
    // stdin is /dev/null, so a tool that tries to read gets the end of input at once instead of
    // waiting on the terminal of the test run.
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    if (stdout_to.to == Stdout::kPipe) dup2(out[1], 1);
    // Opened without O_CREAT: the path has to exist already, as /dev/full does.
    if (stdout_to.to == Stdout::kFile)
      dup2(open(stdout_to.path.c_str(), O_WRONLY), 1);
    if (stdout_to.to == Stdout::kClosed) close(1);
    dup2(err[1], 2);
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : env)
      envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and buffered output copied from
    // the test process; 127 is the shell's code for a command that could not be run.
    _exit(127);
  }
  // The parent must give up its write ends, or reading would not see the end of the pipe after the
  // child has gone.
  close(out[1]);
  close(err[1]);
  // With stdout elsewhere nothing will come through this pipe. The -1 tells finish() that there is
  // no stdout to read.
  if (stdout_to.to != Stdout::kPipe) {
    close(out[0]);
    out[0] = -1;
  }
  return {pid, out[0], err[0]};
}

// Reads fd until what it gave holds needle (true) or timeout_s passes.
bool read_until(int fd, const std::string &needle, std::string *got,
                int timeout_s) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  // got is searched before anything is read, so text already in it counts. What arrives after
  // needle in the same read stays in got as well and will not appear in a later finish().
  while (got->find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Polling in slices of 100 ms lets the loop look at the deadline even if the child writes
    // nothing.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    // End of file or an error before needle has come: the child can give no more, so there is no
    // point in waiting for the deadline.
    if (n <= 0) return false;
    got->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Reaps pid and turns its status into one number. The process is asked for every 10 ms without
// blocking, so that a hung child can be killed at the deadline; that gives -1, which no expected
// code equals.
int wait_code(pid_t pid, int timeout_s) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends, and no zombie is left for later
      // tests.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: death by SIGTERM, signal 15, gives 143. A program that exits
  // with 143 by itself looks the same here.
  return 128 + WTERMSIG(status);
}

// Reads both pipes to their end (or the time-out), then reaps the child.
Result finish(Child c, int timeout_s = 120) {
  Result r;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  // The two pipes are read in turns as data comes. Reading stdout to its end first could hang: a
  // child that fills the stderr pipe blocks in its write and never closes stdout.
  while (c.out >= 0 || c.err >= 0) {
    // poll ignores a negative descriptor and reports nothing for it, so a pipe that is closed
    // already needs no special case.
    pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    int n = poll(fds, 2, 100);
    if (std::chrono::steady_clock::now() > deadline) break;
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // A reference, so that the -1 set at the end of a pipe lands in c and the outer loop can see
      // that both are done.
      int &fd = i == 0 ? c.out : c.err;
      // A pipe whose writer has gone may report POLLHUP without POLLIN. It has to be read all the
      // same, as the read of 0 bytes is what closes it.
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fd, buf, sizeof(buf));
      if (got <= 0) {
        close(fd);
        fd = -1;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  // Still open only if the deadline broke the loop.
  if (c.out >= 0) close(c.out);
  if (c.err >= 0) close(c.err);
  // A child that has closed its pipes gets 5 more seconds to exit before it is killed, so a call
  // lasts about timeout_s + 5 seconds at the longest.
  r.code = wait_code(c.pid, 5);
  return r;
}

// Runs the tool to its end and returns its code and output. A test that must act while the tool is
// running uses spawn() and finish() itself.
Result lumatuner(const std::vector<std::string> &args,
                 const std::vector<std::string> &env = {},
                 int timeout_s = 120) {
  return finish(spawn(LT_CLI, args, env), timeout_s);
}

// Runs the tool with a pseudo-terminal as stdin, stdout and stderr, of
// the given width when columns is not 0.
Result lumatuner_on_terminal(const std::vector<std::string> &args,
                             const std::vector<std::string> &env_extra = {},
                             unsigned short columns = 0) {
  std::vector<std::string> env = environment(env_extra);
  env.push_back("TERM=xterm");
  int master = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  // forkpty gives the child a new session with the terminal as its descriptors 0, 1 and 2. Passing
  // no size leaves the terminal at its default, which is the meaning of columns == 0.
  pid_t pid = forkpty(&master, nullptr, nullptr, columns ? &size : nullptr);
  if (pid == 0) {
    std::vector<char *> argv{const_cast<char *>(LT_CLI)};
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : env)
      envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    execve(LT_CLI, argv.data(), envp.data());
    _exit(127);
  }
  // stdout and stderr share the one terminal, so both end up in r.out and r.err stays empty;
  // failure messages of these runs print r.out.
  Result r;
  for (;;) {
    char buf[4096];
    ssize_t got = read(master, buf, sizeof(buf));
    if (got <= 0) break;  // EIO once the child has gone
    r.out.append(buf, static_cast<size_t>(got));
  }
  close(master);
  r.code = wait_code(pid, 30);
  return r;
}

std::string ip(const lumabox::Box &box) { return lumabox::ip_text(box.ip()); }

// Eight upper-case digits with leading zeros, the form in which the tool prints identifiers.
std::string hex(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof(buf), "%08X", v);
  return buf;
}

// mkstemp creates the file, so the returned path exists and is empty. A caller that appends ".ts"
// or the like gets a different path, one that does not exist yet. Removing the file is left to the
// caller.
std::string temp_file(const std::string &stem) {
  std::string path =
      ::testing::TempDir() + stem + "-" + std::to_string(getpid()) + "-XXXXXX";
  // mkstemp writes the chosen letters over the X's, so it needs a writable buffer ending in a null
  // character.
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd >= 0) close(fd);
  return buf.data();
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Asks the box object in this process, not the tool, so a test can check what a command did
// without relying on the tool's own output.
std::string var(lumabox::Box &box, const std::string &name) {
  std::string v;
  box.variables().get(name, &v);
  return v;
}

// Program numbers in the PAT of a transport stream, and whether every
// packet is whole and begins with the sync byte.
struct TsSeen {
  bool whole = false;
  size_t packets = 0;
  std::set<int> programs;
};

// Reads just enough of MPEG-TS to judge a recording: the size must be a multiple of 188, each
// packet must start with 0x47, and program numbers are taken from PAT sections that start in a
// packet. Empty data is not whole, so a recording of nothing fails.
TsSeen look_at_ts(const std::string &data) {
  TsSeen s;
  s.whole = !data.empty() && data.size() % 188 == 0;
  for (size_t at = 0; at + 188 <= data.size(); at += 188) {
    const auto *p = reinterpret_cast<const uint8_t *>(data.data() + at);
    s.packets++;
    if (p[0] != 0x47) s.whole = false;
    int pid = (p[1] & 0x1F) << 8 | p[2];
    // The PAT travels on PID 0. 0x40 marks a packet in which a section starts; a continuation has
    // no section header to read.
    if (pid != 0 || !(p[1] & 0x40)) continue;
    // The payload follows the 4 header bytes, then an adaptation field if 0x20 is set (one length
    // byte and that many more), then the pointer byte and the bytes it says to skip.
    int i = 4;
    if (p[3] & 0x20) i += 1 + p[4];
    i += 1 + p[i];
    if (i + 8 > 188 || p[i] != 0) continue;
    // The 12-bit section length counts the bytes after itself and includes the 4 CRC bytes, which
    // end leaves out. With two programs it is 5 + 8 + 4 = 17, so end is i + 16 and the entries are
    // read at i + 8 and i + 12. A section that runs past the packet is cut at 188.
    int len = (p[i + 1] & 0x0F) << 8 | p[i + 2];
    int end = std::min(188, i + 3 + len - 4);
    for (int k = i + 8; k + 4 <= end; k += 4) {
      int number = p[k] << 8 | p[k + 1];
      // Number 0 in a PAT points at the network information table and is not a program.
      if (number) s.programs.insert(number);
    }
  }
  return s;
}

bool lttest_has_ffprobe() {
  return std::system("command -v ffprobe >/dev/null 2>&1") == 0;
}

bool has_escape(const std::string &s) {
  return s.find('\033') != std::string::npos;
}

// nz-bcast: 38 frequencies of 8 MHz from 506 MHz.
uint32_t nz(uint32_t k) { return 506000000 + k * 8000000; }

// A small, fast RF world on nz-bcast (every timing 0): three multiplexes,
// one heard but unusable, one carrier that never locks.
lumabox::RfEnvironment fast_rf() {
  // The indexes give 514, 546, 578, 618 and 746 MHz. Three of the five lock usably and carry 2 + 2
  // + 1 programs, which is where the counts of 3 and 5 in the scan test come from. The scan,
  // status and save tests depend on these exact numbers, so a change here changes them too.
  lumabox::RfEnvironment rf;
  rf.add_channel(nz(1), "t8qam64", 85, 75)
      .program(1, "1.1", "ONE")
      .program(2, "1.2", "ONE-PLUS");
  rf.add_channel(nz(5), "t8qam64", 70, 55)
      .program(3, "", "PLAIN")
      .program(4, "0", "(encrypted)");
  rf.add_channel(nz(9), "t8qam64", 40, 20).unusable = true;
  rf.add_channel(nz(14), "t8qam64", 30, 10).locks = false;
  rf.add_channel(nz(30), "t8qam64", 92, 88).program(10, "20.1", "TWENTY");
  return rf;
}

// The JSON line-up's "frequencies" that a scan of nz-bcast must give for
// this RF world, worked out from the world alone.
// The frequencies of a scan of the nz-bcast plan by the box with this
// identifier.
json expected_frequencies(const lumabox::RfEnvironment &rf,
                          uint32_t device_id) {
  // One element for each of the 38 frequencies, in rising order, including those with nothing on
  // them: a scan reports silence as well.
  json out = json::array();
  for (uint32_t k = 0; k < 38; k++) {
    const lumabox::RfChannel *c = rf.find(nz(k));
    std::string lock = "none";
    bool locked = false, unusable = false;
    // Three outcomes: a usable carrier gives its modulation, an unusable one the same in
    // parentheses, "(t8qam64)", and a carrier that does not lock gives "none" like an empty
    // frequency.
    if (c && c->locks) {
      unusable = c->unusable;
      locked = !unusable;
      lock = unusable ? "(" + c->modulation + ")" : c->modulation;
    }
    json programs = json::array();
    // Programs are expected only where the lock is usable. An unusable carrier is heard but yields
    // an empty list.
    if (locked)
      for (const lumabox::RfProgram &p : c->programs) {
        std::string line = p.streaminfo_line();
        programs.push_back(
            {{"program", p.number},
             {"virtual_channel",
              p.vchannel.empty() ? json(nullptr) : json(p.vchannel)},
             {"name", p.name},
             {"encrypted", p.name == "(encrypted)"},
             {"line", line}});
      }
    // The channel number follows from the index: k = 1 is 514 MHz and channel 26. A carrier that
    // never locks still reports its own levels, so k = 14 gives 30 and 10 with seq 0, while an
    // empty frequency reports the noise level.
    out.push_back({{"frequency", nz(k)},
                   {"channels", {{{"map", "nz-bcast"}, {"number", 25 + k}}}},
                   {"lock", lock},
                   {"locked", locked},
                   {"unusable", unusable},
                   {"ss", c ? c->ss : rf.noise_ss},
                   {"snq", c ? c->snq : 0},
                   {"seq", locked ? 100 : 0},
                   {"device", hex(device_id)},
                   {"programs", programs}});
  }
  return out;
}

// Gives each test its own started box with the default configuration. A failed start is fatal in
// SetUp, so the test body does not run against a box that is not there.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(box_.start()); }
  void TearDown() override { box_.stop(); }

  // Tunes tuner n of the box directly, as another host would.
  void tune(uint32_t n, uint32_t hz) {
    // Goes straight to the box object and sends no request. The assertion returns from tune()
    // only: the test is marked as failed, but its body carries on.
    std::string out;
    ASSERT_TRUE(
        box_.tuner(n).set("channel", "auto:" + std::to_string(hz), &out))
        << out;
  }

  lumabox::Box box_;
};

// The same fast world as CliFast, for tests that need to choose the number of tuners or the model.
// Such a test starts the box itself.
lumabox::BoxConfig fast_box(uint32_t tuners = 2) {
  lumabox::BoxConfig cfg;
  cfg.tuner_count = tuners;
  cfg.rf = std::make_shared<const lumabox::RfEnvironment>(fast_rf());
  return cfg;
}

// The constructor runs before SetUp(), so the box already has this RF world when it starts.
class CliFast : public Cli {
 protected:
  CliFast() { box_.set_rf_environment(fast_rf()); }
};

// discover

TEST_F(Cli, DiscoverText) {
  Result r = lumatuner({"discover", "--ip", ip(box_)});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, hex(box_.device_id()) + "  type 1  at " + ip(box_) +
                       "  (check digit valid)\n");
}

TEST(CliDiscover, JsonAndAnInvalidCheckDigit) {
  lumabox::BoxConfig cfg;
  // Shows that an invalid identifier is reported, not filtered out: the box is listed in both
  // formats with the flag or the word that says so.
  cfg.device_id = 0x12345678;  // its check digit is wrong
  lumabox::Box box(cfg);
  ASSERT_TRUE(box.start());
  Result r = lumatuner({"discover", "--ip", ip(box), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json j = json::parse(r.out);
  ASSERT_EQ(j["devices"].size(), 1u);
  EXPECT_EQ(j["devices"][0]["id"], "12345678");
  EXPECT_EQ(j["devices"][0]["id_valid"], false);
  EXPECT_EQ(j["devices"][0]["type"], 1);
  EXPECT_EQ(j["devices"][0]["ip"], ip(box));
  r = lumatuner({"discover", "--ip", ip(box)});
  EXPECT_NE(r.out.find("check digit INVALID"), std::string::npos) << r.out;
  // Filtered by identifier: another one finds nothing.
  r = lumatuner({"discover", "--ip", ip(box), "--id", "1E000010"});
  // The box is there but has another identifier, which must look the same as no box at all: code 3
  // and nothing on stdout.
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no box answered"), std::string::npos) << r.err;
}

TEST(CliDiscover, NobodyAnswers) {
  Result r = lumatuner({"discover", "--ip", "127.77.255.254"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("no box answered at 127.77.255.254"), std::string::npos)
      << r.err;
}

// get and set

TEST_F(Cli, GetAndSet) {
  Result r = lumatuner({"get", ip(box_), "/sys/model"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "lumatuner_atsc\n");
  // A bare name is the device's tuner's variable; by identifier too.
  r = lumatuner({"set", ip(box_) + "-1", "channelmap", "us-cable"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "us-cable\n");
  EXPECT_EQ(var(box_, "/tuner1/channelmap"), "us-cable");
  EXPECT_EQ(var(box_, "/tuner0/channelmap"), "us-bcast");
  // A full name with its own tuner number may be used on a device string that names a tuner as
  // well.
  r = lumatuner({"get", ip(box_) + "-1", "/tuner1/channelmap"});
  EXPECT_EQ(r.out, "us-cable\n");
}

// Device strings that the library would read as tuner 0 of the address
// (or as another tuner than they say) are refused before anything is
// sent: a set must not change a tuner that was never named.
TEST_F(Cli, DeviceStringsTheLibraryWouldMisreadAreRefused) {
  // The strings are built from the running box's real address and identifier, so a misread one
  // would reach a box and change it; with an address nobody has, the test could not tell a refusal
  // from a lost request.
  const std::pair<std::string, std::string> cases[] = {
      {ip(box_) + "-1234", "is not an address a.b.c.d or a.b.c.d-N"},
      {ip(box_) + "-0001", "is not an address"},
      {ip(box_) + "-", "ends in a dash"},
      {ip(box_) + "-1-", "ends in a dash"},
      {ip(box_) + "-1-2", "is not an address"},
      {ip(box_) + "x", "is not an address"},
      {hex(box_.device_id()) + "-", "ends in a dash"},
      {hex(box_.device_id()) + "-1x", "is not an identifier"},
  };
  // Taken before the loop, so the comparison at the end covers the nine attempts together and does
  // not depend on what the box had served earlier.
  uint32_t requests = box_.control().requests();
  for (const auto &[device, message] : cases) {
    Result r = lumatuner({"set", device, "channelmap", "us-cable"});
    EXPECT_EQ(r.code, 2) << device << "\n" << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos)
        << device << "\nsaid: " << r.err;
    EXPECT_EQ(r.out, "") << device;
  }
  EXPECT_EQ(var(box_, "/tuner0/channelmap"), "us-bcast");
  EXPECT_EQ(var(box_, "/tuner1/channelmap"), "us-bcast");
  EXPECT_EQ(box_.control().requests(), requests) << "nothing is sent";
}

// A request the library cannot send is refused as too long (exit code 2),
// not reported as a box that does not answer; the longest that fits is
// sent and answered.
TEST_F(Cli, LongestVariableNameIsSentALongerOneRefused) {
  // The library's packet buffer less its headroom and the CRC, less the
  // name item's tag, two length bytes and NUL.
  const size_t longest = PKT_STORAGE_SIZE - PKT_HEADROOM - 4 - 4;
  // Exactly longest characters with the slash. Code 1 and the box's own error text prove that this
  // request arrived and was answered; one more "x" has to be refused by the tool with code 2.
  std::string name = "/" + std::string(longest - 1, 'x');
  Result r = lumatuner({"get", ip(box_), name});
  EXPECT_EQ(r.code, 1) << r.err.substr(0, 200);
  EXPECT_EQ(r.err, "ERROR: unknown variable\n");
  r = lumatuner({"get", ip(box_), name + "x"});
  EXPECT_EQ(r.code, 2) << r.err.substr(0, 200);
  EXPECT_NE(r.err.find("too long for one request"), std::string::npos)
      << r.err.substr(0, 200);
  r = lumatuner({"get", ip(box_), std::string(5000, 'n')});
  EXPECT_EQ(r.code, 2);
  // For a set, name and value share the packet, so a short name with a long value is refused too,
  // and the box's channel stays as it was.
  r = lumatuner({"set", ip(box_), "channel", std::string(5000, 'v')});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("the name and value are too long"), std::string::npos)
      << r.err.substr(0, 200);
  EXPECT_EQ(var(box_, "/tuner0/channel"), "none");
}

// The box's error text must come through unchanged on stderr, with nothing on stdout, so a script
// that reads stdout never takes an error for a value.
TEST_F(Cli, SetRefusedByTheBox) {
  Result r = lumatuner({"set", ip(box_), "/sys/model", "other"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: read-only variable\n");
  r = lumatuner({"get", ip(box_), "/sys/nothing"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ERROR: unknown variable\n");
  r = lumatuner({"set", ip(box_), "channel", "auto:12"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ERROR: frequency out of range\n");
}

TEST_F(Cli, GetFromABoxThatDoesNotAnswer) {
  // A box that takes the request and stays silent must end as an address without a box does, with
  // code 3.
  box_.control_faults().no_reply = true;
  Result r = lumatuner({"get", ip(box_), "/sys/model"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("no answer from the box"), std::string::npos) << r.err;
  r = lumatuner({"get", "127.77.255.253", "/sys/model"});
  EXPECT_EQ(r.code, 3);
}

// status

TEST_F(CliFast, StatusPipedAndJson) {
  tune(0, nz(1));
  Result r = lumatuner({"status", ip(box_)});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(has_escape(r.out)) << r.out;
  // The output goes to a pipe here, so the grades appear as words without colour codes.
  EXPECT_NE(r.out.find("lock t8qam64"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("signal quality    75  green"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("symbol quality   100  green"), std::string::npos)
      << r.out;

  r = lumatuner({"status", ip(box_), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json j = json::parse(r.out);
  // The tool adds the tuner it chose: a device string without a number means tuner 0.
  EXPECT_EQ(j["device"], hex(box_.device_id()) + "-0");
  EXPECT_EQ(j["channel"], "auto:" + std::to_string(nz(1)));
  EXPECT_EQ(j["lock"], "t8qam64");
  EXPECT_EQ(j["locked"], true);
  EXPECT_EQ(j["ss"], 85);
  EXPECT_EQ(j["ss_color"], "yellow");  // qam64 is green from 90
  EXPECT_EQ(j["snq"], 75);
  EXPECT_EQ(j["snq_color"], "green");
  EXPECT_EQ(j["seq"], 100);
  EXPECT_EQ(j["seq_color"], "green");

  // An untuned tuner: nothing heard, graded red.
  r = lumatuner({"status", ip(box_) + "-1", "--json"});
  j = json::parse(r.out);
  EXPECT_EQ(j["lock"], "none");
  EXPECT_EQ(j["snq_color"], "red");
  // A tuner the box does not have.
  r = lumatuner({"status", ip(box_) + "-7"});
  // Code 1, not 2: the string is well formed, and only the box can say that it has no tuner 7.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ERROR: unknown variable\n");
}

TEST_F(CliFast, StatusOnATerminalIsColoured) {
  tune(0, nz(5));
  Result r = lumatuner_on_terminal({"status", ip(box_)});
  EXPECT_EQ(r.code, 0) << r.out;
  // The escape sequence wraps the padded number together with its word. 55 is the signal quality
  // that the RF world gives to nz(5).
  EXPECT_NE(r.out.find("\033[33m 55  yellow\033[0m"), std::string::npos)
      << r.out;
  r = lumatuner_on_terminal({"status", ip(box_)}, {"NO_COLOR=1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(has_escape(r.out)) << r.out;
  EXPECT_NE(r.out.find(" 55  yellow"), std::string::npos) << r.out;
}

TEST_F(CliFast, StatusWatchUntilInterrupted) {
  tune(0, nz(1));
  Child c = spawn(LT_CLI, {"status", ip(box_), "--watch", "--json"});
  // Long enough for about three readings at one a second; the bounds of 2 and 4 below leave one
  // reading of slack on either side for a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  kill(c.pid, SIGINT);
  Result r = finish(c, 10);
  EXPECT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    // Each line has to parse by itself: watching prints one complete JSON object per line, and the
    // signal must not cut the last one short.
    EXPECT_EQ(json::parse(line)["lock"], "t8qam64");
    n++;
  }
  EXPECT_GE(n, 2);
  EXPECT_LE(n, 4);
}

// status --watch | head -1: watching ends when its reader goes.
TEST_F(CliFast, StatusWatchEndsWhenItsReaderGoes) {
  tune(0, nz(1));
  Child c = spawn(LT_CLI, {"status", ip(box_), "--watch", "--json"});
  std::string got;
  // Waiting for a whole line makes sure the tool is past its start and in its watch loop before
  // the reader disappears.
  ASSERT_TRUE(read_until(c.out, "\n", &got, 10)) << got;
  close(c.out);
  // The descriptor is closed already. Left in place, finish() would poll and close a number that
  // may belong to something else by then.
  c.out = -1;
  Result r = finish(c, 10);
  EXPECT_EQ(r.code, 0) << r.err;
}

// Output that cannot be written is a local failure (exit code 4, said on
// stderr), not a success; a watch that cannot write ends.
TEST_F(CliFast, UnwritableStdoutIsALocalFailure) {
  tune(0, nz(1));
  struct Case {
    std::vector<std::string> args;
    Stdout to;
    std::string message;
  };
  // /dev/full opens normally and fails each write with "No space left on device", so the error
  // shows up only when the output is written or flushed.
  const Stdout full{Stdout::kFile, "/dev/full"};
  const Stdout closed{Stdout::kClosed, ""};
  const std::vector<Case> cases = {
      {{"get", ip(box_), "/sys/model"}, full, "stdout: No space left"},
      {{"get", ip(box_), "/sys/model"}, closed, "stdout is closed"},
      {{"set", ip(box_) + "-1", "channelmap", "us-cable"}, full, "stdout"},
      {{"status", ip(box_)}, full, "stdout: No space left"},
      {{"status", ip(box_), "--json"}, closed, "stdout is closed"},
      {{"status", ip(box_), "--watch"}, full, "stdout: No space left"},
      {{"channels"}, full, "stdout: No space left"},
      {{"channels", "--frequency", "473MHz", "--json"}, full, "stdout"},
      {{"discover", "--ip", ip(box_)}, full, "stdout: No space left"},
      {{"discover", "--ip", ip(box_), "--json"}, closed, "stdout is closed"},
      {{"scan", ip(box_), "--map", "nz-bcast", "--tuners", "all", "--format",
        "csv"},
       full,
       "stdout: No space left"},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += " " + a;
    // The limit of 60 s matters for the --watch case: a tool that ignored the failed write would
    // run on, be killed and give -1 instead of 4.
    Result r = finish(spawn(LT_CLI, c.args, {}, c.to), 60);
    EXPECT_EQ(r.code, 4) << "lumatuner" << line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos)
        << "lumatuner" << line << "\nsaid: " << r.err;
  }
}

// scan

TEST(CliScan, JsonLineupMatchesTheRfEnvironmentWithOneAndTwoTuners) {
  lumabox::Box box(fast_box(2));
  ASSERT_TRUE(box.start());
  lumabox::RfEnvironment rf = fast_rf();
  // Worked out from the RF world and this box's identifier, so the scan is not compared with its
  // own output.
  json expected = expected_frequencies(rf, box.device_id());

  std::string file = temp_file("lineup1");
  Result one = lumatuner(
      {"scan", ip(box), "--map", "nz-bcast", "--format", "json", "-o", file});
  ASSERT_EQ(one.code, 0) << one.err;
  // With -o the line-up goes to the file alone, and stdout stays empty.
  EXPECT_EQ(one.out, "");
  EXPECT_FALSE(has_escape(one.err)) << "no progress bar off a terminal";
  json a = json::parse(read_file(file));
  EXPECT_EQ(a["format"], "lumatuner-lineup");
  EXPECT_EQ(a["version"], 1);
  EXPECT_EQ(a["device"]["id"], hex(box.device_id()));
  EXPECT_EQ(a["device"]["ip"], ip(box));
  EXPECT_EQ(a["device"]["model"], "lumatuner_atsc");
  EXPECT_EQ(a["channel_maps"], json::array({"nz-bcast"}));
  EXPECT_EQ(a["frequencies"], expected);
  EXPECT_EQ(a["summary"]["frequencies"], 38);
  EXPECT_EQ(a["summary"]["locked"], 3);
  EXPECT_EQ(a["summary"]["programs"], 5);
  EXPECT_EQ(a["scan"]["tuners"], json::array({0}));
  // The scan leaves its tuners untuned.
  EXPECT_EQ(var(box, "/tuner0/channel"), "none");

  Result two = lumatuner({"scan", ip(box), "--map", "nz-bcast", "--format",
                          "json", "--tuners", "all"});
  ASSERT_EQ(two.code, 0) << two.err;
  json b = json::parse(two.out);
  // Two tuners finish frequencies in an order of their own, yet the line-up must come out the same
  // as with one.
  EXPECT_EQ(b["frequencies"], a["frequencies"]);
  EXPECT_EQ(b["scan"]["tuners"], json::array({0, 1}));
  double s1 = a["scan"]["seconds"], s2 = b["scan"]["seconds"];
  // Two tuners would ideally halve the time. The bound of three quarters leaves room for start-up
  // and load: a scan of 4 s alone has to take less than 3 s.
  EXPECT_LT(s2, s1 * 0.75) << "two tuners: " << s2 << " s, one: " << s1;
  EXPECT_EQ(var(box, "/tuner1/channel"), "none");
  std::remove(file.c_str());
}

TEST(CliScan, CsvAndTextOfTheSameLineup) {
  lumabox::Box box(fast_box(3));
  ASSERT_TRUE(box.start());
  Result csv = lumatuner({"scan", ip(box) + "-1", "--map", "nz-bcast",
                          "--format", "csv", "--tuners", "1,2"});
  ASSERT_EQ(csv.code, 0) << csv.err;
  // One row per program, so frequencies without programs are missing: 38 scanned, five rows. A
  // program without a virtual channel leaves its field empty, which gives the two commas before
  // PLAIN.
  EXPECT_EQ(csv.out,
            "frequency,channels,lock,ss,snq,seq,program,virtual_channel,name,"
            "encrypted,line\n"
            "514000000,nz-bcast:26,t8qam64,85,75,100,1,1.1,ONE,no,1: 1.1 ONE\n"
            "514000000,nz-bcast:26,t8qam64,85,75,100,2,1.2,ONE-PLUS,no,"
            "2: 1.2 ONE-PLUS\n"
            "546000000,nz-bcast:30,t8qam64,70,55,100,3,,PLAIN,no,3: PLAIN\n"
            "546000000,nz-bcast:30,t8qam64,70,55,100,4,0,(encrypted),yes,"
            "4: 0 (encrypted)\n"
            "746000000,nz-bcast:55,t8qam64,92,88,100,10,20.1,TWENTY,no,"
            "10: 20.1 TWENTY\n");
  EXPECT_EQ(var(box, "/tuner0/channel"), "none");
}

TEST(CliScan, RefusedTunerAndUnreachableBox) {
  lumabox::Box box(fast_box(1));
  ASSERT_TRUE(box.start());
  Result r =
      lumatuner({"scan", ip(box), "--map", "nz-bcast", "--tuners", "0,3"});
  // Tuner 0 exists, yet one refused tuner in the list fails the command; it does not quietly scan
  // with what is left.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("tuner 3: the box refused"), std::string::npos) << r.err;
  r = lumatuner({"scan", "127.77.255.252", "--tuners", "all"});
  EXPECT_EQ(r.code, 3) << r.err;
}

// A box whose model names no channel plan gives the scan nothing to do:
// it is refused with a message before any tuner is touched, and a
// line-up file named with -o is left as it was.
TEST(CliScan, AModelThatNamesNoPlanIsRefused) {
  lumabox::BoxConfig cfg = fast_box(2);
  cfg.model = "lumatuner_frob";
  lumabox::Box box(cfg);
  ASSERT_TRUE(box.start());
  std::string file = temp_file("lineup-kept");
  {
    // The text is a marker: if the tool opened its output before refusing, the file would be
    // truncated and the comparison in the loop would fail.
    std::ofstream out(file);
    out << "a line-up that had programs\n";
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The message follows the kind of plan asked for. Without --map it is the antenna wording, the
  // same as for "auto" and "antenna".
  const std::vector<Case> cases = {
      {{}, "names no antenna channel plan, so there is nothing to scan"},
      {{"--map", "auto"}, "names no antenna channel plan"},
      {{"--map", "antenna"}, "names no antenna channel plan"},
      {{"--map", "cable"}, "names no cable channel plan"},
      {{"--map", "all"}, "names no channel plan"},
      {{"--map", "all", "--tuners", "all", "--format", "json"},
       "names no channel plan"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"scan", ip(box), "-o", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const std::string &a : args) line += " " + a;
    Result r = lumatuner(args);
    EXPECT_EQ(r.code, 2) << "lumatuner" << line << "\n" << r.err;
    EXPECT_NE(r.err.find("lumatuner_frob"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos)
        << "lumatuner" << line << "\nsaid: " << r.err;
    // The refusal must also tell the user the way out, which the last part of the test then takes.
    EXPECT_NE(r.err.find("--map NAMES"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(file), "a line-up that had programs\n") << line;
    EXPECT_EQ(var(box, "/tuner0/channel"), "none");
    EXPECT_EQ(var(box, "/tuner1/channel"), "none");
  }
  // Plans named on the command line scan that box as any other.
  Result r = lumatuner({"scan", ip(box), "--map", "nz-bcast", "-o", file});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(read_file(file).find("TWENTY"), std::string::npos);
  std::remove(file.c_str());
}

// save

TEST_F(CliFast, SaveTwoSecondsOfWholePackets) {
  std::string file = temp_file("save") + ".ts";
  // The test has not tuned the box, so --channel has to do it before the stream starts.
  Result r = lumatuner({"save", ip(box_), file, "--seconds", "2", "--channel",
                        "auto:" + std::to_string(nz(1))});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Mbit/s"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("continuity gaps 0"), std::string::npos) << r.err;
  std::string data = read_file(file);
  TsSeen ts = look_at_ts(data);
  EXPECT_TRUE(ts.whole) << data.size() << " bytes";
  // 2 s of a 24 Mbit/s multiplex.
  EXPECT_GT(ts.packets, 20000u);
  EXPECT_EQ(ts.programs, (std::set<int>{1, 2}));
  // The target is read from the box after the tool has exited, to show that it did not leave the
  // tuner streaming to a port nobody reads.
  EXPECT_EQ(var(box_, "/tuner0/target"), "none");
  EXPECT_FALSE(box_.tuner(0).streaming());

  // A second opinion from an independent parser where one is installed; without it the test rests
  // on look_at_ts() alone.
  if (lttest_has_ffprobe()) {
    Result p = finish(spawn(
        "/bin/sh",
        {"-c", "ffprobe -v error -show_programs -of json '" + file + "'"}));
    ASSERT_EQ(p.code, 0) << p.err;
    json j = json::parse(p.out);
    std::set<int> numbers;
    for (const json &prog : j["programs"])
      numbers.insert(prog["program_num"].get<int>());
    EXPECT_EQ(numbers, (std::set<int>{1, 2}));
  }
  std::remove(file.c_str());
}

TEST_F(CliFast, SaveOneProgram) {
  tune(0, nz(5));
  std::string file = temp_file("save1") + ".ts";
  Result r = lumatuner(
      {"save", ip(box_), file, "--seconds", "1", "--program", "3", "--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  TsSeen ts = look_at_ts(read_file(file));
  EXPECT_TRUE(ts.whole);
  // The multiplex carries programs 3 and 4. Finding 3 alone shows that the PAT was narrowed too,
  // not just the packets.
  EXPECT_EQ(ts.programs, (std::set<int>{3}));
  EXPECT_EQ(var(box_, "/tuner0/target"), "none");
  // An untuned tuner would record nothing: refused before it starts.
  r = lumatuner({"save", ip(box_) + "-1", file, "--seconds", "1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("is not tuned"), std::string::npos) << r.err;
  EXPECT_EQ(var(box_, "/tuner1/target"), "none");
  // The box refuses the program, so the code is 1, while the untuned tuner above is caught by the
  // tool and gives 2.
  r = lumatuner({"save", ip(box_), file, "--seconds", "1", "--program", "9"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ERROR: program not found"), std::string::npos) << r.err;
  std::remove(file.c_str());
}

// Waits until the file has at least size bytes (or ten seconds).
void wait_for_bytes(const std::string &file, off_t size) {
  // 1000 rounds of 10 ms. Running out of time is not reported here; the caller's checks on the
  // stream show it.
  for (int i = 0; i < 1000; i++) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && st.st_size >= size) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(CliFast, SaveStopsTheStreamOnCtrlCAndSigterm) {
  tune(0, nz(30));
  for (int sig : {SIGINT, SIGTERM}) {
    std::string file = temp_file("savesig") + ".ts";
    Child c = spawn(LT_CLI, {"save", ip(box_), file});
    // 131,600 bytes are 100 datagrams of seven packets, well under a second of stream. The signal
    // then hits a recording that is really running.
    wait_for_bytes(file, 188 * 7 * 100);
    // Checked before the signal, or the same checks afterwards would also pass for a stream that
    // never started.
    EXPECT_TRUE(box_.tuner(0).streaming());
    EXPECT_NE(var(box_, "/tuner0/target"), "none");
    kill(c.pid, sig);
    Result r = finish(c, 10);
    // A save without --seconds is meant to be ended this way, so a signal counts as success,
    // unlike in the demo, which gives 128 plus the signal.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(sig == SIGINT ? "stopped (interrupted)"
                                       : "stopped (SIGTERM)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(var(box_, "/tuner0/target"), "none");
    EXPECT_FALSE(box_.tuner(0).streaming());
    // The stop must not cut the file in the middle of a packet.
    EXPECT_TRUE(look_at_ts(read_file(file)).whole);
    std::remove(file.c_str());
  }
}

TEST_F(CliFast, SaveStopsTheStreamWhenTheReaderGoesAway) {
  tune(0, nz(1));
  Child c = spawn(LT_CLI, {"save", ip(box_), "-"});
  // Read a little of the stream, then hang up.
  std::string got;
  // 188,000 bytes are more than a Linux pipe holds by default, so the tool must be in steady
  // writing when the reader hangs up.
  while (got.size() < 188 * 1000) {
    char buf[65536];
    ssize_t n = read(c.out, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x47);
  close(c.out);
  c.out = -1;
  Result r = finish(c, 10);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("stopped (the reader went away)"), std::string::npos)
      << r.err;
  EXPECT_EQ(var(box_, "/tuner0/target"), "none");
  EXPECT_FALSE(box_.tuner(0).streaming());
}

// A reader that stops reading leaves a write blocked, often in the middle
// of a packet: a stop signal must still end the command at once, with
// the stream stopped.
TEST_F(CliFast, SaveToAReaderThatStopsReadingStillStopsOnASignal) {
  tune(0, nz(1));
  const std::pair<int, const char *> signals[] = {
      {SIGTERM, "stopped (SIGTERM)"},
      {SIGINT, "stopped (interrupted)"},
      {SIGHUP, "stopped (SIGHUP)"},
  };
  for (const auto &[sig, words] : signals) {
    SCOPED_TRACE(words);
    Child c = spawn(LT_CLI, {"save", ip(box_), "-"});
    std::string got;
    // 0x47 is the sync byte, so its arrival means that the stream has begun.
    ASSERT_TRUE(read_until(c.out, std::string(1, '\x47'), &got, 10));
    // No more reading: the pipe fills at once at 24 Mbit/s.
    int reader = c.out;
    // Kept open under another name: finish() would otherwise drain the pipe and unblock the write,
    // and closing it would give the tool a broken pipe instead of a full one.
    c.out = -1;
    // Half a second at 24 Mbit/s is 1.5 MB, many times the usual 64 KiB of a pipe, so by now the
    // tool's write is stuck.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(box_.tuner(0).streaming());
    kill(c.pid, sig);
    Result r = finish(c, 10);
    // Only after the tool has exited, so that the pipe stayed full for the whole stop.
    close(reader);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
    EXPECT_EQ(var(box_, "/tuner0/target"), "none");
    EXPECT_FALSE(box_.tuner(0).streaming());
  }
}

// With stdout closed, the first socket the library opens would take its
// number and the stream would go into the box's control connection.
TEST_F(CliFast, SaveToAClosedStdoutIsRefused) {
  tune(0, nz(1));
  Result r = finish(spawn(LT_CLI, {"save", ip(box_), "-", "--seconds", "1"}, {},
                          Stdout{Stdout::kClosed, ""}),
                    30);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("stdout is closed"), std::string::npos) << r.err;
  // Zero starts is a stronger check than a stopped stream: the refusal has to come before the
  // tuner is given a target.
  EXPECT_EQ(box_.tuner(0).stream_starts(), 0u);
  EXPECT_EQ(var(box_, "/tuner0/target"), "none");
}

// An output that cannot be written is found before the tuner is tuned.
TEST_F(CliFast, SaveToABadPathTunesNothing) {
  const std::string channel = "auto:" + std::to_string(nz(1));
  for (const std::string &path :
       {std::string("/nonexistent/dir/out.ts"), ::testing::TempDir()}) {
    Result r = lumatuner(
        {"save", ip(box_), path, "--channel", channel, "--seconds", "1"});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    EXPECT_EQ(var(box_, "/tuner0/channel"), "none") << path;
    EXPECT_EQ(box_.tuner(0).stream_starts(), 0u);
  }
  // A file that the command made and could not fill is not left behind.
  std::string file = temp_file("save-untuned") + ".ts";
  Result r = lumatuner({"save", ip(box_) + "-1", file, "--seconds", "1"});
  EXPECT_EQ(r.code, 2) << r.err;
  struct stat st;
  EXPECT_NE(stat(file.c_str(), &st), 0) << file << " left behind";
}

// upgrade

TEST_F(Cli, UpgradeAcceptedAndRefused) {
  std::vector<uint8_t> image = lumabox::make_firmware_image(40000);
  std::string file = temp_file("firmware");
  {
    // The block closes the stream, which flushes it, before the tool reads the file.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char *>(image.data()),
              static_cast<std::streamsize>(image.size()));
  }
  Result r = lumatuner({"upgrade", ip(box_), file});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("accepted"), std::string::npos) << r.out;
  EXPECT_TRUE(box_.upgrade().last_accepted());
  // The box must hold the image byte for byte, not just report that it accepted something.
  EXPECT_EQ(box_.upgrade().last_image(), image);

  // One flipped bit leaves the size right, so only the checksum can give the damage away. The file
  // is sent and the box refuses it: code 1 and a message on stdout.
  image[100] ^= 1;  // the CRC no longer fits
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char *>(image.data()),
              static_cast<std::streamsize>(image.size()));
  }
  r = lumatuner({"upgrade", ip(box_), file});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.out.find("refused"), std::string::npos) << r.out;
  EXPECT_FALSE(box_.upgrade().last_accepted());
  std::remove(file.c_str());
}

// An upload stops tuners 0 and 1 first: what is not a firmware image
// file must stop neither.
TEST_F(CliFast, UpgradeOfADirectoryTouchesNoTuner) {
  // Both tuners are tuned first so that a stop would show as a changed channel; on idle tuners the
  // test would pass whatever the tool did.
  tune(0, nz(1));
  tune(1, nz(5));
  for (const std::string &path :
       {::testing::TempDir(), std::string("/dev/zero")}) {
    Result r = lumatuner({"upgrade", ip(box_), path});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("not a firmware image file"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(var(box_, "/tuner0/channel"), "auto:" + std::to_string(nz(1)));
    EXPECT_EQ(var(box_, "/tuner1/channel"), "auto:" + std::to_string(nz(5)));
    // No upload may have finished in either round. /dev/zero also has no end, so a tool that tried
    // to read it whole would not come back.
    EXPECT_EQ(box_.upgrade().finished(), 0u);
  }
}

// plot and channels

TEST_F(CliFast, PlotInBrailleAndSvg) {
  tune(0, nz(30));
  std::string svg = temp_file("plot") + ".svg";
  Result r = lumatuner({"plot", ip(box_), "--svg", svg, "--reads", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  // E2 A0 are the first two UTF-8 bytes of the braille patterns from U+2800 to U+283F.
  EXPECT_NE(r.out.find("\xE2\xA0"), std::string::npos) << "braille dots";
  EXPECT_NE(r.out.find("128 samples"), std::string::npos) << r.out;
  std::string text = read_file(svg);
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  size_t circles = 0;
  for (size_t at = text.find("<circle"); at != std::string::npos;
       at = text.find("<circle", at + 1))
    circles++;
  // One circle per sample: two reads gave the 128 samples that the text output names.
  EXPECT_EQ(circles, 128u);
  std::remove(svg.c_str());
}

TEST(CliChannels, PlansAndConversions) {
  Result r = lumatuner({"channels", "--frequency", "473MHz"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "us-bcast:14  473000000 Hz\n");
  r = lumatuner({"channels", "--channel", "uk-bcast:21", "--json"});
  EXPECT_EQ(r.code, 0);
  json j = json::parse(r.out);
  EXPECT_EQ(j["channels"][0]["frequency"], 474000000);
  r = lumatuner({"channels", "--map", "nz-bcast", "--json"});
  j = json::parse(r.out);
  ASSERT_EQ(j["plans"].size(), 1u);
  EXPECT_EQ(j["plans"][0]["channels"].size(), 38u);
  r = lumatuner({"channels", "--frequency", "1000"});
  // 1000 is a valid frequency with no channel on it, so the answer is code 1 and not the 2 of a
  // bad argument.
  EXPECT_EQ(r.code, 1);
}

// Bad arguments: one table of invocation, exit code and message.

TEST(CliArguments, BadArgumentsTable) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // These must fail before a box is asked, so the addresses need nobody behind them. Some sit at a
  // limit: 5000000000 does not fit in 32 bits, 1e400 overflows a double, and nan and inf parse as
  // numbers but are no duration. An unknown command is reported even with --help beside it.
  const std::vector<Case> cases = {
      {{}, 2, "A subcommand is required"},
      {{"frob"}, 2, "unknown command \"frob\""},
      {{"get", "no such device!", "/sys/model"},
       2,
       "is not a device identifier"},
      {{"get", "1.2.3.400", "/sys/model"}, 2, "is not an address"},
      {{"get", "1.2.3", "/sys/model"}, 2, "is not an address"},
      {{"get", "127.0.0.1"}, 2, "NAME is required"},
      {{"set", "127.0.0.1", "/sys/model"}, 2, "VALUE is required"},
      {{"status"}, 2, "DEVICE is required"},
      {{"channels", "--frequency", "abc"}, 2, "is not a frequency"},
      {{"channels", "--frequency", "12.5"}, 2, "is not a frequency"},
      {{"channels", "--frequency", "5000000000"}, 2, "is not a frequency"},
      {{"channels", "--channel", "300"}, 2, "is not a channel number"},
      {{"channels", "--map", "mars-bcast"}, 2, "unknown channel plan"},
      {{"channels", "--frequency"}, 2, "--frequency"},
      {{"discover", "--id", "ZZ"}, 2, "is not a device identifier"},
      {{"discover", "--ip", "localhost"}, 2, "is not an IPv4 address"},
      {{"discover", "--type", "-1"}, 2, "is not a device type"},
      {{"scan", "127.0.0.1", "--format", "xml"}, 2, "--format"},
      {{"scan", "127.0.0.1", "--tuners", "x"}, 2, "--tuners"},
      {{"scan", "127.0.0.1", "--map", "us-bcast,mars"},
       2,
       "unknown channel plan \"mars\""},
      {{"save", "127.0.0.1", "out.ts", "--seconds", "x"}, 2, "--seconds"},
      {{"save", "127.0.0.1", "out.ts", "--seconds", "-1"}, 2, "--seconds"},
      {{"save", "127.0.0.1", "out.ts", "--seconds"}, 2, "--seconds"},
      {{"save", "127.0.0.1", "out.ts", "--program", "70000"}, 2, "--program"},
      {{"upgrade", "127.0.0.1", "/nonexistent/image"}, 2, "/nonexistent/image"},
      {{"dhcp", "--bind", "10.0.0.1"}, 2, "is not a link-local address"},
      {{"demo", "--tuners", "0"}, 2, "--tuners"},
      {{"get", "--debug"}, 2, "--debug"},
      {{"frob", "--help"}, 2, "unknown command \"frob\""},
      {{"--debug", "/dev/null", "frob"}, 2, "unknown command \"frob\""},
      {{"save", "127.0.0.1", "out.ts", "--seconds", "0"},
       2,
       "--seconds: Value 0 not in range: more than 0\n"},
      {{"demo", "--seconds", "100"},
       2,
       "--seconds: Value 100 not in range 0.5 to 60\n"},
      {{"save", "127.0.0.1", "out.ts", "--seconds", "nan"},
       2,
       "\"nan\" is not a number of seconds"},
      {{"save", "127.0.0.1", "out.ts", "--seconds", "inf"},
       2,
       "is not a number of seconds"},
      {{"save", "127.0.0.1", "out.ts", "--seconds", "1e400"},
       2,
       "is not a number of seconds"},
      {{"demo", "--seconds", "nan"}, 2, "is not a number of seconds"},
      {{"set", "127.0.0.1-1234", "channelmap", "us-cable"},
       2,
       "is not an address a.b.c.d or a.b.c.d-N"},
      {{"set", "127.0.0.1-", "channelmap", "us-cable"}, 2, "ends in a dash"},
      {{"status", "1234ABCD-"}, 2, "ends in a dash"},
      {{"get", "127.0.0.1", std::string(5000, 'n')},
       2,
       "too long for one request"},
      {{"set", "127.0.0.1", "channel", std::string(5000, 'v')},
       2,
       "too long for one request"},
      {{"save", "127.0.0.1", "out.ts", "--channel", std::string(5000, 'c')},
       2,
       "--channel: the name and value are too long"},
      {{"upgrade", "127.0.0.1", "/"}, 2, "/: a directory"},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += " " + a;
    Result r = lumatuner(c.args, {}, 30);
    EXPECT_EQ(r.code, c.code) << "lumatuner" << line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos)
        << "lumatuner" << line << "\nsaid: " << r.err;
    // Errors belong on stderr; stdout stays empty so that a pipeline is not fed a message.
    EXPECT_EQ(r.out, "") << "lumatuner" << line;
  }
}

TEST(CliArguments, HelpAndVersionOnEveryCommand) {
  for (const char *command :
       {"discover", "get", "set", "status", "scan", "save", "guide", "plot",
        "upgrade", "channels", "dhcp", "demo", "serve", "record"}) {
    Result r = lumatuner({command, "--help"});
    EXPECT_EQ(r.code, 0) << command;
    EXPECT_NE(r.out.find(std::string("Usage: lumatuner ") + command),
              std::string::npos)
        << r.out;
    // record speaks to a gateway: its exit codes are the gateway's.
    bool gateway = std::string(command) == "record";
    // Comparing two truth values checks both directions: the sentence must be in record's help and
    // must be missing from that of the other commands.
    EXPECT_EQ(r.out.find("the gateway refused") != std::string::npos, gateway)
        << r.out;
    EXPECT_EQ(r.out.find("DEVICE is") != std::string::npos, !gateway) << r.out;
    r = lumatuner({command, "--version"});
    EXPECT_EQ(r.code, 0) << command;
    EXPECT_EQ(r.out.rfind("lumatuner ", 0), 0u) << r.out;
  }
}

// Help wraps at the terminal's width, at spaces: on a wide terminal its
// lines grow past 80, on a narrow one none is wider than the terminal.
TEST(CliArguments, HelpWrapsAtTheTerminalsWidth) {
  for (unsigned short columns : {50, 80, 120}) {
    Result r = lumatuner_on_terminal({"scan", "--help"}, {}, columns);
    ASSERT_EQ(r.code, 0) << r.out;
    std::istringstream lines(r.out);
    std::string line;
    size_t widest = 0;
    while (std::getline(lines, line)) {
      // The terminal turns each newline into a carriage return and a newline, and the return would
      // count as one column too many.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      EXPECT_LE(line.size(), columns) << line;
      widest = std::max(widest, line.size());
    }
    // The width is used, not merely respected: at 120 columns some line must be longer than 110,
    // which help fixed at 80 would not reach.
    EXPECT_GT(widest, columns - 10u) << r.out;
  }
}

TEST_F(Cli, DebugLogOnAnyCommand) {
  std::string log = temp_file("debug");
  Result r = lumatuner({"get", "127.77.255.251", "/sys/model", "--debug", log});
  // The log does not change the outcome: the command still fails with 3, and the library's own
  // message goes to the file.
  EXPECT_EQ(r.code, 3);
  std::string text = read_file(log);
  EXPECT_NE(text.find("lumatuner_control_connect_sock: device not found"),
            std::string::npos)
      << text;
  std::remove(log.c_str());
}

// lumatuner-box: its own argument handling, and the tool against it.

TEST(CliBox, BadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"--id", "ZZ"},    {"--id", "123456789"}, {"--tuners", "x"},
      {"--tuners", "0"}, {"--ip", "1.2.3"},     {"--rf", "/nonexistent"},
      {"--frobnicate"},
  };
  for (const auto &args : cases) {
    Result r = finish(spawn(LT_BOX, args), 10);
    EXPECT_EQ(r.code, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    // The message must name the option at fault, which is the first argument in each of these
    // cases.
    EXPECT_NE(r.err.find(args[0]), std::string::npos) << r.err;
  }
  Result r = finish(spawn(LT_BOX, {"--help"}), 10);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("--tuners"), std::string::npos);
}

TEST(CliBox, TheToolAgainstLumatunerBox) {
  // The last byte comes from the process number and lies between 1 and 250, so test processes
  // running side by side seldom meet on one address.
  const std::string box_ip = "127.77.254." + std::to_string(1 + getpid() % 250);
  Child box = spawn(LT_BOX, {"--ip", box_ip, "--id", "1E0000A5", "--tuners",
                             "3", "--model", "lumatuner_dvbt"});
  // Its first line says it is up.
  std::string line;
  char ch;
  while (read(box.out, &ch, 1) == 1 && ch != '\n') line += ch;
  // Reading a byte at a time takes this line and nothing after it. Its arrival also means the box
  // is ready, so the commands below need no retry.
  ASSERT_EQ(line.rfind("box 1E0000A5 type 1 at " + box_ip, 0), 0u) << line;
  Result r = lumatuner({"discover", "--ip", box_ip});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "1E0000A5  type 1  at " + box_ip + "  (check digit " +
                       "INVALID)\n");
  // Three tuners are numbered 0 to 2, so -2 is the last that works and -3 is refused by the box.
  r = lumatuner({"get", box_ip + "-2", "channelmap"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "us-bcast\n");
  r = lumatuner({"get", box_ip + "-3", "channelmap"});
  EXPECT_EQ(r.code, 1);
  r = lumatuner({"get", box_ip, "/sys/model"});
  EXPECT_EQ(r.out, "lumatuner_dvbt\n");
  kill(box.pid, SIGTERM);
  Result done = finish(box, 10);
  EXPECT_EQ(done.code, 0);
}

// The longest program list an RF environment may hold is the longest a
// host can read in one reply: it arrives whole.
TEST(CliBox, TheLongestProgramListReachesTheHostWhole) {
  lumabox::RfEnvironment rf;
  // "1: ", the name and the newline: 2038 bytes.
  rf.add_channel(nz(1), "t8qam64").program(1, "", std::string(2034, 'N'));
  lumabox::Box box(fast_box(1));
  // Done before start(), so the box never runs with the world from fast_box().
  box.set_rf_environment(rf);
  ASSERT_TRUE(box.start());
  std::string out;
  ASSERT_TRUE(
      box.tuner(0).set("channel", "auto:" + std::to_string(nz(1)), &out));
  Result r = lumatuner({"get", ip(box), "streaminfo"});
  EXPECT_EQ(r.code, 0) << r.err;
  // 3 + 2034 + 1 = 2038 bytes. The value ends in a newline of its own, and the exact size shows
  // that the tool adds no second one.
  EXPECT_EQ(r.out.size(), 2038u);
  EXPECT_EQ(r.out.rfind("1: NNN", 0), 0u) << r.out.substr(0, 40);
  // One byte more is refused where the environment is made.
  rf.add_channel(nz(1), "t8qam64").program(1, "", std::string(2035, 'N'));
  EXPECT_THROW(box.set_rf_environment(rf), std::invalid_argument);
}

// A stop signal ends the box however busy its threads are: here a host
// holds a control connection open, so a thread of the box serves it while
// the signal arrives.
TEST(CliBox, StopSignalEndsItWhileAHostIsConnected) {
  const std::string box_ip = "127.77.253." + std::to_string(1 + getpid() % 250);
  // The signals repeat because the outcome depends on what the box's threads are doing at that
  // moment. Each round starts a new box on the same address, so the one before has to have
  // released it.
  for (int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT}) {
    Child box = spawn(LT_BOX, {"--ip", box_ip});
    std::string line;
    char ch;
    while (read(box.out, &ch, 1) == 1 && ch != '\n') line += ch;
    ASSERT_EQ(line.rfind("box ", 0), 0u) << line;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(lumabox::kBoxPort);
    inet_pton(AF_INET, box_ip.c_str(), &to.sin_addr);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    // Gives the box time to accept the connection and hand it to a thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(box.pid, sig);
    Result done = finish(box, 10);
    EXPECT_EQ(done.code, 0) << "signal " << sig;
    // Closed after the box has exited; closing it earlier would let the serving thread end by
    // itself and hide a failure to stop.
    close(s);
  }
}

// A channel of 1 bit/s sends a datagram, then waits hours for the next:
// the box must still stop that stream at once, whichever way it ends.
TEST(CliBox, AStreamOfOneBitASecondStopsAtOnce) {
  const std::string box_ip = "127.77.252." + std::to_string(1 + getpid() % 250);
  std::string rf = temp_file("slow-rf");
  {
    std::ofstream out(rf);
    // A datagram of 1316 bytes is 10,528 bits, so at 1 bit/s the next one is due after almost
    // three hours.
    out << R"({"channels": [{"frequency": 57000000, "bps": 1,
                             "programs": [{"number": 1, "name": "SLOW"}]}]})";
  }
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is 0, so the kernel picks a free one, and getsockname() tells which, to be used in
  // the target.
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto first_datagram = [rx] {
    pollfd p{rx, POLLIN, 0};
    char buf[2048];
    // 1316 bytes are seven packets of 188. Each start of the stream sends one datagram and each
    // call takes one out, so a later call cannot be satisfied by an earlier stream.
    return poll(&p, 1, 5000) == 1 && recv(rx, buf, sizeof(buf), 0) == 1316;
  };

  Child box = spawn(LT_BOX, {"--ip", box_ip, "--rf", rf});
  std::string line;
  ASSERT_TRUE(read_until(box.out, "\n", &line, 10)) << line;
  ASSERT_EQ(line.rfind("box ", 0), 0u) << line;
  Result r = lumatuner({"set", box_ip, "channel", "auto:57000000"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Two ways to stop from outside, clearing the target and clearing the channel. The third, ending
  // the box itself, follows the loop.
  for (const char *stop : {"target", "channel"}) {
    r = lumatuner({"set", box_ip, "target", target});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(first_datagram()) << stop;
    // The box's answer comes at once, not after the next datagram.
    r = lumatuner({"set", box_ip, stop, "none"}, {}, 30);
    EXPECT_EQ(r.code, 0) << stop << ": " << r.err;
    EXPECT_EQ(r.out, "none\n");
    if (std::string(stop) == "channel") {
      // Clearing the channel left the tuner untuned; the SIGTERM part below needs it tuned again.
      r = lumatuner({"set", box_ip, "channel", "auto:57000000"});
      ASSERT_EQ(r.code, 0) << r.err;
    }
  }
  r = lumatuner({"set", box_ip, "target", target});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(first_datagram());
  kill(box.pid, SIGTERM);
  Result done = finish(box, 10);
  // A box whose stream thread slept through to its next datagram would outlast the 10 s of
  // finish(), be killed and give -1.
  EXPECT_EQ(done.code, 0) << "SIGTERM while streaming: " << done.err;
  close(rx);
  std::remove(rf.c_str());
}

// A host name as the device, with a tuner: localhost is 127.0.0.1, which
// only a test in a network namespace of its own may take.
TEST(CliDevice, HostNameWithTuner) {
  LT_REQUIRE_ISOLATED_NET();
  lumabox::BoxConfig cfg;
  cfg.ip = 0x7F000001;
  lumabox::Box box(cfg);
  ASSERT_TRUE(box.start());
  std::string out;
  // Tuner 1 gets another map than tuner 0, so the two answers below show which tuner the name was
  // resolved to.
  ASSERT_TRUE(box.variables().set("/tuner1/channelmap", "us-irc", &out));
  Result r = lumatuner({"get", "localhost-1", "channelmap"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "us-irc\n");
  r = lumatuner({"get", "localhost", "channelmap"});
  EXPECT_EQ(r.out, "us-bcast\n");
}

// dhcp: the responder runs until Ctrl-C; one that cannot start says why.
TEST(CliDhcp, RunsUntilInterruptedOrSaysWhyItCannotStart) {
  LT_REQUIRE_ISOLATED_NET();  // port 67 of this namespace only
  Child c = spawn(LT_CLI, {"dhcp"});
  std::string line;
  char ch;
  while (read(c.out, &ch, 1) == 1 && ch != '\n') line += ch;
  // The line appears once the responder is running, so the signal after it cannot come too early.
  EXPECT_EQ(line.rfind("answering DHCP requests", 0), 0u) << line;
  kill(c.pid, SIGINT);
  Result r = finish(c, 10);
  EXPECT_EQ(r.code, 0) << r.err;
  // The first line was already taken from the pipe above, so only the last one is left for
  // finish().
  EXPECT_EQ(r.out, "stopped\n");
  // A link-local address that no interface here has.
  r = lumatuner({"dhcp", "--bind", "169.254.1.1"});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("cannot start the DHCP responder"), std::string::npos)
      << r.err;
}

// The demo

// A signal ends the demo as it ends a scan: with 128 and its number.
TEST(CliDemo, AStopSignalEndsItWith128AndTheSignal) {
  const std::pair<int, int> cases[] = {
      {SIGTERM, 143}, {SIGINT, 130}, {SIGHUP, 129}};
  for (const auto &[sig, code] : cases) {
    Child c = spawn(LT_CLI, {"demo", "--seconds", "2"});
    std::string got;
    // Waits for the heading of the third step, so the signal arrives with the demo well under way.
    ASSERT_TRUE(read_until(c.out, "== 3.", &got, 60)) << got;
    kill(c.pid, sig);
    Result r = finish(c, 60);
    EXPECT_EQ(r.code, code) << "signal " << sig << "\n" << r.err;
    // wait_code() also gives 128 plus the signal for a process that the signal killed outright.
    // This message is what shows that the demo ended by itself.
    EXPECT_NE(r.err.find("demo stopped"), std::string::npos) << r.err;
  }
}

TEST(CliDemo, RunsToTheEnd) {
  auto t0 = std::chrono::steady_clock::now();
  Result r = lumatuner({"demo", "--seconds", "2"}, {}, 120);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("demo finished"), std::string::npos) << r.out;
  // The exit code alone might hide a step that went wrong, so the text is searched for one as
  // well.
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  // Not a timed test; a note for whoever reads the log.
  std::printf("demo took %.1f s\n", seconds);
}

// guide

std::string captures_dir() {
  // LUMATUNER_CAPTURES wins if set. Otherwise the captures are looked for beside the source tree,
  // whose place comes from LUMATUNER_SOURCE_DIR or, failing that, the current directory.
  if (const char *dir = std::getenv("LUMATUNER_CAPTURES")) return dir;
  const char *src = std::getenv("LUMATUNER_SOURCE_DIR");
  return std::string(src ? src : ".") + "/../shared/captures";
}

bool has_tv_validate_file() {
  return std::system("command -v tv_validate_file >/dev/null 2>&1") == 0;
}

TEST(CliGuide, FileOfEachCapture) {
  std::string dir = captures_dir();
  struct Case {
    const char *capture;
    size_t channels, events;
    const char *channel_number, *channel_name;
  };
  // The counts belong to these exact capture files. An empty name means that no particular channel
  // is looked for.
  const Case cases[] = {
      {"dvb-eit-schedule", 13, 573, "", ""},
      {"atsc-psip-tables", 6, 2, "10.1", "KULX"},
      {"atsc-vct-pmt", 4, 0, "10.4", "Quest"},
  };
  int ran = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.capture);
    std::string file = dir + "/" + c.capture + ".ts";
    // A missing capture is passed over, and the others are still checked; the test reports itself
    // as skipped only if none could be read.
    if (access(file.c_str(), R_OK) != 0) continue;
    ran++;
    Result r = lumatuner({"guide", "--file", file, "--format", "json"});
    ASSERT_EQ(r.code, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["channels"].size(), c.channels);
    EXPECT_EQ(j["events"].size(), c.events);
    // Starts as true for a capture without an expected channel, so the search below cannot fail
    // it.
    bool found = !*c.channel_name;
    for (const json &ch : j["channels"])
      found = found || (ch["number"] == c.channel_number &&
                        ch["name"] == c.channel_name);
    EXPECT_TRUE(found) << c.channel_number << " " << c.channel_name;
    for (const json &e : j["events"]) {
      EXPECT_FALSE(e["start"].is_null());
      EXPECT_GT(e["duration"].get<int>(), 0);
    }
    EXPECT_NE(r.err.find("guide: " + std::to_string(c.channels) + " channels"),
              std::string::npos)
        << r.err;
  }
  if (ran == 0)
    GTEST_SKIP()
        << "no captures in " << dir
        << "; set LUMATUNER_CAPTURES or put shared/captures beside the "
           "source tree";
}

// The guide of an emulated ATSC and DVB-T channel as XMLTV, collected until
// whole, the stream stopped after; tv_validate_file judges it where
// installed (Debian's xmltv-util).
TEST(CliGuide, EmulatedChannelsGiveValidXmltv) {
  struct Case {
    const char *model, *channel, *want;
  };
  const Case cases[] = {
      {"lumatuner_atsc", "us-bcast:17",
       "<display-name>3.1 KBOX-HD</display-name>"},
      {"lumatuner_dvbt", "uk-bcast:22",
       "<display-name>AVON ONE</display-name>"},
  };
  bool validated = has_tv_validate_file();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    lumabox::BoxConfig cfg;
    cfg.model = c.model;
    lumabox::Box box(cfg);
    ASSERT_TRUE(box.start());
    std::string file = temp_file("guide") + ".xml";
    // 40 s is the upper limit. The message checked below shows that the command stopped because
    // the guide was complete and not because time ran out.
    Result r = lumatuner({"guide", ip(box), "--channel", c.channel, "--seconds",
                          "40", "-o", file});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("stopped (the guide is complete)"), std::string::npos)
        << r.err;
    EXPECT_EQ(var(box, "/tuner0/target"), "none");
    EXPECT_FALSE(box.tuner(0).streaming());
    std::string xml = read_file(file);
    EXPECT_NE(xml.find(c.want), std::string::npos) << xml.substr(0, 2000);
    EXPECT_NE(xml.find("<programme start=\""), std::string::npos);
    // The plain text checks above run in any case; the validator adds a check of the whole
    // document's structure.
    if (validated) {
      Result v =
          finish(spawn("/bin/sh", {"-c", "tv_validate_file '" + file + "'"},
                       {"XMLTV_SUPPLEMENT=/usr/share/xmltv"}));
      EXPECT_EQ(v.code, 0) << v.out << v.err;
    }
    std::remove(file.c_str());
  }
  // Comes after the loop, so the emulated channels have been checked by then, and a failure
  // recorded there still fails the test.
  if (!validated)
    GTEST_SKIP() << "tv_validate_file is not installed (Debian: xmltv-util); "
                    "the XMLTV was checked but not validated";
}

TEST_F(Cli, GuideBadUse) {
  std::string not_ts = temp_file("guide_not_ts");
  {
    std::FILE *f = std::fopen(not_ts.c_str(), "w");
    std::fputs("not a transport stream\n", f);
    std::fclose(f);
  }
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int code;
    const char *says;
  };
  // Code 2 covers what is wrong with the command line or the tuner's state. A file that opens but
  // holds no transport stream gives 4, and a file that does not exist gives 2.
  const Case cases[] = {
      {"neither device nor file", {"guide"}, 2, "DEVICE or --file"},
      {"both", {"guide", ip(box_), "--file", not_ts}, 2, "excludes"},
      {"no such file",
       {"guide", "--file", "/nonexistent.ts"},
       2,
       "nonexistent"},
      {"not a stream", {"guide", "--file", not_ts}, 4, "no transport stream"},
      {"unknown format",
       {"guide", "--file", not_ts, "--format", "xml"},
       2,
       "xml"},
      {"untuned tuner", {"guide", ip(box_)}, 2, "not tuned"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = lumatuner(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // None of these commands may have started a stream, not even the one that named the box together
  // with a file.
  EXPECT_EQ(var(box_, "/tuner0/target"), "none");
  std::remove(not_ts.c_str());
}

}  // namespace
