/*
 * Drives the `ip` command through the shell to make, join and remove network namespaces. A Netns
 * holds little more than a name, which its methods paste into command lines. Shell commands enter
 * the namespace as new processes through `ip netns exec`, while exec() moves a thread of this
 * process into it.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

namespace lttest {

std::string netns_unavailable_reason() {
  if (geteuid() != 0) return "not running as root";
  if (sh("command -v ip >/dev/null 2>&1") != 0) return "no `ip` command";
  // -1 means not probed yet; the answer, 0 or 1, is then kept for the life of the process. The
  // process id in the probe's name keeps parallel test processes apart.
  static int ok = -1;
  if (ok < 0) {
    std::string probe = "ltprobe" + std::to_string(getpid());
    ok = sh("ip netns add " + probe + " >/dev/null 2>&1 && ip netns del " +
            probe) == 0;
  }
  return ok ? "" : "`ip netns add` fails here";
}

int sh(const std::string &cmd) {
  int r = std::system(cmd.c_str());
  if (r == -1) return -1;
  // std::system returns a wait status, not an exit code: `exit 3` arrives as 768 and leaves here
  // as 3. A shell ended by a signal gives -1.
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string sh_output(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

Netns::Netns(const std::string &prefix) {
  // With prefix "lt" in process 4321 the names run lt4321n0, lt4321n1 and so on.
  static std::atomic<int> counter{0};
  name_ = prefix + std::to_string(getpid()) + "n" +
          std::to_string(counter.fetch_add(1));
  sh("ip netns add " + name_);
  run("ip link set lo up");
}

Netns::~Netns() {
  // Processes started inside must be gone before the namespace goes.
  sh("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
  sh("ip netns del " + name_ + " 2>/dev/null");
  if (hosts_written_) sh("rm -rf /etc/netns/" + name_);
}

int Netns::run(const std::string &cmd) const {
  // The command stands between single quotes, so it must not contain one itself.
  return sh("ip netns exec " + name_ + " sh -c '" + cmd + "'");
}

std::string Netns::output(const std::string &cmd) const {
  return sh_output("ip netns exec " + name_ + " sh -c '" + cmd + "'");
}

void Netns::exec(const std::function<void()> &fn) const {
  std::string path = "/run/netns/" + name_;
  // setns moves only the calling thread, so the caller stays in its own namespace. If entering
  // fails, fn does not run and the caller sees only the message on stderr. An exception leaving fn
  // would end the process.
  std::thread t([&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) close(fd);
      std::fprintf(stderr, "cannot enter %s\n", name_.c_str());
      return;
    }
    close(fd);
    fn();
  });
  t.join();
}

void Netns::set_hosts(const std::string &content) {
  sh("mkdir -p /etc/netns/" + name_);
  std::ofstream f("/etc/netns/" + name_ + "/hosts");
  f << content;
  hosts_written_ = true;
}

bool veth(const Netns &a, const std::string &a_if, const std::string &a_addr,
          const Netns &b, const std::string &b_if, const std::string &b_addr) {
  // Each end is created directly in its namespace, so both ends may carry the same name. A later
  // step that fails leaves the pair in place until a namespace is deleted.
  if (sh("ip link add " + a_if + " netns " + a.name() +
         " type veth peer name " + b_if + " netns " + b.name()) != 0)
    return false;
  if (!a_addr.empty() && a.run("ip addr add " + a_addr + " dev " + a_if) != 0)
    return false;
  if (!b_addr.empty() && b.run("ip addr add " + b_addr + " dev " + b_if) != 0)
    return false;
  return a.run("ip link set " + a_if + " up") == 0 &&
         b.run("ip link set " + b_if + " up") == 0;
}

}  // namespace lttest
