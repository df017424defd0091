// The library's threads must never take a host's signals: a host that
// blocks its timer signal on its own threads would otherwise have it
// delivered to ours, interrupting their waits again and again, and a
// SIGPIPE raised by a write of ours must stay with the thread that wrote.
#ifndef LUMATUNER_OS_HOST_SIGNALS_H
#define LUMATUNER_OS_HOST_SIGNALS_H

namespace lumatuner::os {

// While alive, the calling thread blocks every signal that can be blocked
// and is not raised by a fault of the thread itself; a thread started
// meanwhile inherits that mask. The destructor puts the old mask back.
class HostSignalsBlocked {
 public:
  HostSignalsBlocked();
  ~HostSignalsBlocked();
  HostSignalsBlocked(const HostSignalsBlocked &) = delete;
  HostSignalsBlocked &operator=(const HostSignalsBlocked &) = delete;

 private:
  alignas(8) unsigned char saved_[128];
  bool restore_ = false;
};

}  // namespace lumatuner::os

#endif
