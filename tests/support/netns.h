// Network namespaces for tests that need real broadcast, several subnets or
// DHCP: each Netns is a fresh namespace made with `ip netns add`, removed
// again by its destructor. Needs root and iproute2; tests call
// LT_REQUIRE_NETNS() first, which skips with the reason when either is
// missing.
#ifndef LUMATUNER_TESTS_NETNS_H
#define LUMATUNER_TESTS_NETNS_H

#include <functional>
#include <string>

namespace lttest {

// True when this test process runs in a network namespace of its own
// (as root, made before main): then only loopback is there.
bool process_is_isolated();

// Skips a test that would send broadcasts (discovery with no address) unless
// the process is isolated from the machine's real network.
#define LT_REQUIRE_ISOLATED_NET()                                     \
  do {                                                                \
    if (!::lttest::process_is_isolated())                             \
      GTEST_SKIP() << "needs root: broadcasts stay inside a private " \
                      "network namespace only then";                  \
  } while (0)

// Empty when namespaces can be made here, else why not.
std::string netns_unavailable_reason();

#define LT_REQUIRE_NETNS()                                                   \
  do {                                                                       \
    std::string why_ = ::lttest::netns_unavailable_reason();                 \
    if (!why_.empty()) GTEST_SKIP() << "needs network namespaces: " << why_; \
  } while (0)

// Runs a shell command; returns its exit status (-1 when it cannot run).
int sh(const std::string &cmd);
// Runs a shell command and returns what it printed on stdout.
std::string sh_output(const std::string &cmd);

class Netns {
 public:
  // A namespace with a unique name (prefix, process id, counter) whose
  // loopback is up.
  explicit Netns(const std::string &prefix = "lt");
  ~Netns();
  Netns(const Netns &) = delete;
  Netns &operator=(const Netns &) = delete;

  const std::string &name() const { return name_; }
  // Runs a shell command inside the namespace; its exit status.
  int run(const std::string &cmd) const;
  std::string output(const std::string &cmd) const;
  // Runs fn on a thread that has entered the namespace, and waits for it.
  // Sockets made by fn belong to the namespace (and stay there).
  void exec(const std::function<void()> &fn) const;
  // Writes /etc/netns/NAME/hosts, which `ip netns exec` shows as
  // /etc/hosts; lines like "10.1.0.1 logs.lumatuner.test".
  void set_hosts(const std::string &content);

 private:
  std::string name_;
  bool hosts_written_ = false;
};

// A veth pair between two namespaces, with an address (CIDR, such as
// "10.1.0.1/24") on each end and both ends up. An empty address leaves
// that end without one. Names must be at most 15 characters.
bool veth(const Netns &a, const std::string &a_if, const std::string &a_addr,
          const Netns &b, const std::string &b_if, const std::string &b_addr);

}  // namespace lttest

#endif
