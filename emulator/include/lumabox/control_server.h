// The box's control voice: TCP port 65001, one request at a time per
// connection (a thread each). Get/set requests (type 4) are answered from
// a VariableStore with type 5; upload pieces (type 6) go to the
// UpgradeReceiver unanswered, and the end marker gets a type-7 verdict.
// Other frame types get type + 1 with an error item.
//
// Tests switch faults on and off at any time through faults(); the
// counters tell how often the library connected and asked.
//
// Thread safety: start and stop from one thread. The accept thread owns
// the listening socket; connection threads share only the store (swapped
// under a lock), the upgrade receiver (locked) and atomics.
#ifndef LUMABOX_CONTROL_SERVER_H
#define LUMABOX_CONTROL_SERVER_H

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lumabox/clock.h"
#include "lumabox/upgrade_receiver.h"
#include "lumabox/variable_store.h"

namespace lumabox {

enum class RefuseMode : int {
  kNone,
  kCloseListener,  // no listener: connects are refused by the system
  kResetAtAccept,  // accept, then reset the connection at once
};

// Every member is read once per reply (refuse: once per accept pass), so
// each may change at any time. The reply faults combine.
struct ControlFaults {
  std::atomic<bool> no_reply{false};
  std::atomic<uint32_t> delay_ms{0};
  std::atomic<bool> wrong_type{false};         // type + 2 instead of + 1
  std::atomic<bool> bad_crc{false};            // last CRC byte flipped
  std::atomic<bool> split_bytes{false};        // one byte per send, 1 ms apart
  std::atomic<bool> oversized{false};          // padding makes it > 2050 bytes
  std::atomic<bool> no_tags{false};            // neither value nor error item
  std::atomic<bool> value_without_nul{false};  // last item, no NUL sent
  std::atomic<bool> close_after_reply{false};
  // How many replies the faults above still apply to; -1 for all.
  std::atomic<int> faulty_replies{-1};
  std::atomic<int> refuse{static_cast<int>(RefuseMode::kNone)};

  void clear();
};

class ControlServer {
 public:
  // clock times a reply that a fault delays; empty is the steady clock.
  explicit ControlServer(std::shared_ptr<VariableStore> store,
                         Clock clock = {});
  ~ControlServer();
  ControlServer(const ControlServer &) = delete;
  ControlServer &operator=(const ControlServer &) = delete;

  // Listens on bind_ip:65001 (0 for every address); false with errno set.
  bool start(uint32_t bind_ip);
  void stop();

  void set_store(std::shared_ptr<VariableStore> store);
  std::shared_ptr<VariableStore> store() const;

  ControlFaults &faults() { return faults_; }
  UpgradeReceiver &upgrade() { return upgrade_; }

  // Sets faults().refuse and waits (up to about 2 s) until the accept
  // thread has acted on it; false when it did not in time.
  bool set_refuse(RefuseMode mode);
  // Closes every open connection now, as a box that restarts.
  void drop_connections();

  // Connections accepted and complete frames received, since start.
  uint32_t connections() const {
    // Relaxed: a statistic; tests read it after the exchange they count.
    return connections_.load(std::memory_order_relaxed);
  }
  uint32_t requests() const {
    return requests_.load(std::memory_order_relaxed);  // as connections()
  }

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void apply_refuse();
  void reap(bool all);
  void serve(Connection *c);
  // false when the connection is to be closed after this frame.
  bool handle(int fd, const uint8_t *frame, size_t size,
              std::vector<uint8_t> *out);
  bool reply(int fd, uint16_t type, uint8_t tag, const std::string &text,
             std::vector<uint8_t> *out);
  bool take_fault();
  bool stopping() const;

  uint32_t bind_ip_ = 0;
  int listen_fd_ = -1;  // owned by the accept thread while it runs
  std::thread accept_thread_;
  // Relaxed: the flag only asks the loops to end; join orders the rest.
  std::atomic<bool> stop_{false};
  // Release by the accept thread after acting on a mode, acquire by
  // set_refuse, which then knows the listener's state.
  std::atomic<int> applied_refuse_{static_cast<int>(RefuseMode::kNone)};
  std::atomic<uint32_t> connections_{0};
  std::atomic<uint32_t> requests_{0};

  mutable std::mutex store_mu_;
  std::shared_ptr<VariableStore> store_;
  Clock clock_;

  std::mutex conns_mu_;
  std::list<std::unique_ptr<Connection>> conns_;

  ControlFaults faults_;
  UpgradeReceiver upgrade_;
};

}  // namespace lumabox

#endif
