// The gateway: the boxes it found, the streams it runs on their tuners and
// the clients of each. A stream is one tuner tuned to one program, shared
// by every client of that program; it ends, and its tuner is released,
// when its last client goes.
//
// Thread safety: every public member may be called from any thread. One
// mutex guards the stream tables; the tuner pool has its own, and network
// calls are made outside both.
#ifndef LUMATUNER_SERVE_GATEWAY_H
#define LUMATUNER_SERVE_GATEWAY_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineup_store.h"
#include "lumatuner.h"
#include "program_stream.h"
#include "subscriber.h"
#include "tuner_pool.h"

namespace lumaserve {

// What opening a stream gave: 200 with the subscriber, or an HTTP status
// and a one-line reason.
struct OpenResult {
  int status = 500;
  std::string reason;
  std::shared_ptr<Subscriber> subscriber;
  std::shared_ptr<ProgramStream> stream;
};

class Gateway {
 public:
  Gateway(LineupStore *lineup, lumatuner_debug_t *debug);
  ~Gateway();
  Gateway(const Gateway &) = delete;
  Gateway &operator=(const Gateway &) = delete;

  // Finds boxes: by broadcast when `addresses` is empty, else at each one.
  // Boxes already known are kept. Returns the number of boxes known.
  size_t discover(const std::vector<uint32_t> &addresses);

  // The stream of the program `key` names, with a new subscriber: the one
  // running, or a new one on a free tuner.
  OpenResult open(const std::string &key);
  // The client is done: its subscription ends, and with the last one the
  // stream.
  void close(const std::shared_ptr<ProgramStream> &stream,
             const std::shared_ptr<Subscriber> &subscriber);

  nlohmann::json boxes();
  // null with *status 404 when there is no such tuner, 502 when it cannot
  // be read.
  nlohmann::json tuner_status(uint32_t box, uint32_t tuner, int *status);
  nlohmann::json tuner_plot(uint32_t box, uint32_t tuner, int *status);

  // Takes every free tuner for a scan (none once shutting down); release
  // gives each back.
  std::vector<Slot *> reserve_for_scan();
  void release(Slot *slot);

  lumatuner_debug_t *debug() const { return debug_; }
  LineupStore *lineup() const { return lineup_; }

  // Ends every stream (targets and channels "none") and refuses new ones.
  void shutdown();

 private:
  // Called by each stream's reader as it ends.
  void stream_ended(ProgramStream *stream);
  // Streams whose threads are left to join.
  std::vector<std::shared_ptr<ProgramStream>> take_ended_locked();

  LineupStore *const lineup_;
  lumatuner_debug_t *const debug_;
  TunerPool pool_;  // outlives the streams, which hold its slots
  std::mutex mu_;   // guards the members below
  std::map<std::string, std::shared_ptr<ProgramStream>> streams_;  // by key
  std::vector<std::shared_ptr<ProgramStream>> live_;   // every stream started
  std::vector<std::shared_ptr<ProgramStream>> ended_;  // threads to join
  int starting_ = 0;  // opens between choosing a tuner and running
  std::condition_variable started_cv_;
  bool shut_down_ = false;
};

}  // namespace lumaserve

#endif
