/*
 * Holds back signals on the calling thread for the lifetime of a HostSignalsBlocked object and
 * then restores the earlier mask, so a thread created meanwhile starts with them blocked.
 */
#include <signal.h>

#include <cstring>
#include <initializer_list>

#include "os/host_signals.h"

namespace lumatuner::os {

static_assert(sizeof(sigset_t) <= 128, "sigset_t must fit the saved mask");

HostSignalsBlocked::HostSignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  // Signals that a fault of the thread raises cannot be held back.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
    sigdelset(&all, s);
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &all, &old) == 0) {
    std::memcpy(saved_, &old, sizeof(old));
    // Set only once saved_ holds a real mask; otherwise the destructor leaves the thread's mask
    // alone.
    restore_ = true;
  }
}

HostSignalsBlocked::~HostSignalsBlocked() {
  if (!restore_) return;
  sigset_t old;
  std::memcpy(&old, saved_, sizeof(old));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace lumatuner::os
