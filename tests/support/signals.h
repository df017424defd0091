// Signals as hosts use them, for tests that check that the library's waits
// keep their time-outs and its threads stay out of the way.
#ifndef LUMATUNER_TESTS_SIGNALS_H
#define LUMATUNER_TESTS_SIGNALS_H

#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace lttest {

// SIGALRM every period_ms at the thread that makes it, while alive, with a
// handler that does nothing and no SA_RESTART: each one interrupts the
// blocking call that thread is in, as a host's periodic timer does.
class SignalTimer {
 public:
  explicit SignalTimer(int period_ms = 100);
  ~SignalTimer();
  SignalTimer(const SignalTimer &) = delete;
  SignalTimer &operator=(const SignalTimer &) = delete;
  // Signals handled since the timer started.
  int delivered() const;

 private:
  timer_t timer_{};
  bool armed_ = false;
};

// A host that blocks SIGALRM on its own threads and keeps aiming it at the
// library's. Made before the library object, it remembers the threads
// already there; aim() (after the object is made) blocks SIGALRM on the
// calling thread and starts sending it, every period_ms, to every thread
// that has appeared since. The destructor stops, then unblocks SIGALRM so
// that signals left pending on the calling thread are taken harmlessly.
class SignalsAtNewThreads {
 public:
  SignalsAtNewThreads();
  ~SignalsAtNewThreads();
  SignalsAtNewThreads(const SignalsAtNewThreads &) = delete;
  SignalsAtNewThreads &operator=(const SignalsAtNewThreads &) = delete;
  void aim(int period_ms = 200);
  // Signals sent so far (to threads that were alive to take them).
  int sent() const { return sent_.load(); }
  // Threads aimed at in the last round.
  int targets() const { return targets_.load(); }

 private:
  std::vector<int> before_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> targets_{0};
  std::thread sender_;
  bool blocked_ = false;
};

// Aborts the process with a message when it is still alive seconds from
// now: a test of a wait that used to last for ever fails instead of hanging.
class Watchdog {
 public:
  Watchdog(std::string what, int seconds);
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace lttest

#endif
