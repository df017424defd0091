// Every test process runs in a network namespace of its own when it can
// (as root): only a loopback interface is there, so no discovery broadcast
// or stray datagram of a test ever reaches the machine's real network, and
// parallel test processes cannot collide on the fixed ports. Runs before
// main, while the process has one thread, as unshare(CLONE_NEWNET) needs.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool bring_loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP;
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return ok;
}

bool isolate() {
  if (std::getenv("LUMATUNER_TEST_SHARED_NET") != nullptr) return false;
  if (geteuid() != 0) return false;
  if (unshare(CLONE_NEWNET) != 0) return false;
  if (!bring_loopback_up())
    std::fprintf(stderr, "isolate: loopback stays down\n");
  return true;
}

const bool g_isolated = isolate();

}  // namespace

namespace lttest {

bool process_is_isolated() { return g_isolated; }

}  // namespace lttest
