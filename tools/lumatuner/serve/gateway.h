// The gateway's view of the boxes: every tuner it may use, which of them it
// holds and for what, and the streams it runs. A stream is one tuner tuned
// to one program, shared by every client of that program; it is released
// (target "none") when its last client goes.
//
// Thread safety: every public member may be called from any thread. One
// mutex guards the tables; network calls are made outside it, each tuner's
// status handle under that tuner's own mutex.
#ifndef LUMATUNER_SERVE_GATEWAY_H
#define LUMATUNER_SERVE_GATEWAY_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineup_store.h"
#include "lumatuner.h"
#include "subscriber.h"

namespace lumaserve {

struct Box {
  uint32_t id = 0;
  uint32_t ip = 0;
  uint32_t tuners = 0;
  std::string model;
};

// One tuner of one box. holder is empty while the gateway leaves it alone.
struct Slot {
  Box box;
  uint32_t tuner = 0;
  std::string holder;  // "stream KEY" or "scan"; guarded by Gateway::mu_
  std::mutex mu;       // serialises use of monitor
  lumatuner_device_t *monitor = nullptr;  // for status, target and plot
};

class Stream;

// What opening a stream gave: 200 with the subscriber, or an HTTP status
// and a one-line reason.
struct OpenResult {
  int status = 500;
  std::string reason;
  std::shared_ptr<Subscriber> subscriber;
  std::shared_ptr<Stream> stream;
};

class Gateway {
 public:
  Gateway(LineupStore *lineup, lumatuner_debug_t *debug);
  ~Gateway();

  // Finds boxes: by broadcast when `addresses` is empty, else at each one.
  // Boxes already known are kept. Returns the number of boxes known.
  size_t discover(const std::vector<uint32_t> &addresses);

  OpenResult open(const std::string &key);
  // The client is done: its subscription ends, and with the last one the
  // stream.
  void close(const std::shared_ptr<Stream> &stream,
             const std::shared_ptr<Subscriber> &subscriber);

  nlohmann::json boxes();
  // null with *status 404 when there is no such tuner, 502 when it cannot
  // be read.
  nlohmann::json tuner_status(uint32_t box, uint32_t tuner, int *status);
  nlohmann::json tuner_plot(uint32_t box, uint32_t tuner, int *status);

  // Takes every tuner that is free for `holder`; release gives them back.
  std::vector<Slot *> reserve_free(const std::string &holder);
  void release(Slot *slot);
  lumatuner_debug_t *debug() const { return debug_; }
  LineupStore *lineup() const { return lineup_; }

  // Ends every stream (targets "none") and refuses new ones.
  void shutdown();

 private:
  friend class Stream;
  Slot *find_slot(uint32_t box, uint32_t tuner);
  // True when the box says the tuner's target is "none".
  bool tuner_idle(Slot *slot);
  void stream_ended(Stream *stream);
  void reap_locked(std::vector<std::shared_ptr<Stream>> *done);

  LineupStore *const lineup_;
  lumatuner_debug_t *const debug_;
  std::mutex mu_;  // guards the members below and every Slot::holder
  std::vector<std::unique_ptr<Slot>> slots_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;  // by key
  std::vector<std::shared_ptr<Stream>> live_;   // every stream started
  std::vector<std::shared_ptr<Stream>> ended_;  // threads left to join
  int starting_ = 0;  // opens between choosing a tuner and running
  std::condition_variable started_cv_;
  bool shut_down_ = false;
};

// One tuner streaming one program to its subscribers.
class Stream {
 public:
  Stream(Gateway *gateway, Program program, std::string key);
  ~Stream();

  // Tunes the slot's tuner, waits for lock, starts the stream and, with
  // `first` subscribed, its reader: 200, or the HTTP status for what went
  // wrong (then the tuner is left released: target and channel "none").
  int start(Slot *slot, const std::shared_ptr<Subscriber> &first,
            std::string *reason);
  // Ends a start that found no tuner.
  void fail(int status, const std::string &reason);
  // Waits for the first client's start to end; its status.
  int wait_started(std::string *reason);

  bool add(const std::shared_ptr<Subscriber> &s);
  // True when that was the last subscriber.
  bool remove(const Subscriber *s);
  void stop();
  void join();

  const std::string &key() const { return key_; }
  Slot *slot() const { return slot_; }
  size_t clients();
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  void run();
  void release_tuner();

  Gateway *const gateway_;
  Slot *slot_ = nullptr;  // set once by start()
  const Program program_;
  const std::string key_;
  lumatuner_device_t *hd_ = nullptr;  // the reader's, once started
  std::thread thread_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  int start_status_ = 0;  // 0 while starting
  std::string start_reason_;
  bool stopping_ = false;
  // Relaxed: a figure for the status page, read without ordering.
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace lumaserve

#endif
