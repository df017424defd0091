/*
 * Sends SIGALRM at chosen threads and aborts a test that hangs. Both signal classes install one
 * process-wide handler, whose count SignalTimer resets and reports. SignalTimer has the kernel aim
 * at the constructing thread; SignalsAtNewThreads keeps a list of the threads present at
 * construction, and its sender thread signals those that appear later. The sender and the watchdog
 * each poll an atomic flag, which the destructor sets before it joins them.
 */
#include "support/signals.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lttest {

namespace {

std::atomic<int> g_handled{0};

// Runs in the middle of whatever the thread was doing, so it only adds to an atomic; taking a lock
// here could deadlock with the interrupted code.
void count_signal(int) { g_handled.fetch_add(1, std::memory_order_relaxed); }

void install_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
  sigaction(SIGALRM, &sa, nullptr);
}

std::vector<int> thread_ids() {
  std::vector<int> ids;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ids.push_back(std::atoi(e->d_name));
  closedir(d);
  // Sorted because aim() looks ids up in before_ with a binary search.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void set_sigalrm_blocked(bool blocked) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGALRM);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &s, nullptr);
}

}  // namespace

SignalTimer::SignalTimer(int period_ms) {
  install_handler();
  g_handled.store(0);
  // Aimed at this thread, not the process, so that no other thread of the
  // test (a box's, a watchdog) takes the signal in its place.
  sigevent ev;
  std::memset(&ev, 0, sizeof(ev));
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = SIGALRM;
  ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) return;
  armed_ = true;
  itimerspec t;
  t.it_interval.tv_sec = period_ms / 1000;
  // A period of 1500 ms becomes 1 s and 500,000,000 ns; tv_nsec must stay below one second.
  t.it_interval.tv_nsec = (period_ms % 1000) * 1000000L;
  // The first signal comes one period from now; a zero it_value would leave the timer disarmed.
  t.it_value = t.it_interval;
  timer_settime(timer_, 0, &t, nullptr);
}

SignalTimer::~SignalTimer() {
  if (armed_) timer_delete(timer_);
}

int SignalTimer::delivered() const { return g_handled.load(); }

SignalsAtNewThreads::SignalsAtNewThreads() : before_(thread_ids()) {
  install_handler();
}

void SignalsAtNewThreads::aim(int period_ms) {
  set_sigalrm_blocked(true);
  blocked_ = true;
  // The sender inherits the block, so it never takes one itself.
  sender_ = std::thread([this, period_ms] {
    int self = static_cast<int>(syscall(SYS_gettid));
    while (!stop_.load()) {
      int aimed = 0;
      for (int tid : thread_ids()) {
        if (tid == self ||
            std::binary_search(before_.begin(), before_.end(), tid))
          continue;
        // Fails for a thread that ended after it was listed, which is then not counted.
        if (syscall(SYS_tgkill, getpid(), tid, SIGALRM) == 0) {
          sent_.fetch_add(1);
          aimed++;
        }
      }
      targets_.store(aimed);
      std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
    }
  });
}

SignalsAtNewThreads::~SignalsAtNewThreads() {
  stop_.store(true);
  // Joined before SIGALRM is unblocked, so nothing more is sent once pending signals are taken.
  if (sender_.joinable()) sender_.join();
  if (blocked_) set_sigalrm_blocked(false);
}

Watchdog::Watchdog(std::string what, int seconds)
    : thread_([this, what, seconds] {
        auto end =
            std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done_.load()) {
          if (std::chrono::steady_clock::now() >= end) {
            std::fprintf(stderr, "watchdog: %s still blocked after %d s\n",
                         what.c_str(), seconds);
            std::abort();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }) {}

Watchdog::~Watchdog() {
  // The thread sees this at its next look, so the join can take about 50 ms.
  done_.store(true);
  thread_.join();
}

}  // namespace lttest
