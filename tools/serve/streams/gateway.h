// The gateway: the boxes it found (again every rediscover_period and on
// demand), the streams it runs on their tuners and the clients of each. A
// stream is one tuner tuned to one multiplex, shared by every client of
// every program on that frequency; it ends, and its tuner is released,
// when its last client goes, unless the next stream takes the tuner over.
// A new stream tries every free tuner of every box that answers, the
// line-up's box first.
//
// Thread safety: every public member may be called from any thread. One
// mutex guards the stream tables and the discovery's state; the tuner
// pool has its own, and network calls are made outside both.
#ifndef LUMATUNER_SERVE_GATEWAY_H
#define LUMATUNER_SERVE_GATEWAY_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "lineup/lineup_store.h"
#include "lumatuner.h"
#include "streams/program_stream.h"
#include "streams/stream_readers.h"
#include "streams/subscriber.h"
#include "streams/tuner_pool.h"

namespace lumaserve {

class GuideSweep;

// Who asks for a stream. A recording is never refused a tuner a viewer
// holds: with none free it takes the viewer stream with fewest clients.
enum class Holder { viewer, recording };

// Why a stream could not be had.
enum class OpenFailure {
  none,
  no_such_program,  // the key names no program of the line-up
  shutting_down,
  no_free_tuner,  // every tuner that could carry it is held
  box_failed,     // a box refused the channel or the stream, or went silent
  no_lock,        // the multiplex did not lock
  failed,         // the gateway's own failure
};

// What opening a stream gave: the stream with a new subscriber, or the
// failure with a one-line reason.
struct OpenOutcome {
  OpenFailure failure = OpenFailure::failed;
  std::string reason;
  // For a viewer refused for want of a tuner, what holds them:
  // "0A0B0C0D-0 records 9.1, 0A0B0C0D-1 plays 3.1 (2 clients)".
  std::string holders;
  std::shared_ptr<Subscriber> subscriber;
  std::shared_ptr<ProgramStream> stream;

  bool opened() const { return failure == OpenFailure::none; }
};

// Why a tuner's state could not be read.
enum class TunerFailure { none, no_such_tuner, box_silent };

// A tuner's state as /api/tuners answers it, or why there is none.
struct TunerReading {
  TunerFailure failure = TunerFailure::none;
  nlohmann::json json;
};

class Gateway {
 public:
  // `pool` holds the boxes' tuners, which `sweep` (null: none) uses while
  // no stream wants them; `readers` (null: none) reads every stream's
  // multiplex. All of them outlive the gateway.
  Gateway(LineupStore *lineup, lumatuner_debug_t *debug, TunerPool *pool,
          StreamReaders *readers = nullptr, GuideSweep *sweep = nullptr,
          const StreamLimits &limits = StreamLimits());
  ~Gateway();
  Gateway(const Gateway &) = delete;
  Gateway &operator=(const Gateway &) = delete;

  // Finds boxes: by broadcast when `addresses` is empty, else at each one.
  // Boxes already known are kept. Returns the number of boxes that
  // answer; `missing`, when given, gets the addresses that did not.
  size_t discover(const std::vector<uint32_t> &addresses,
                  std::vector<uint32_t> *missing = nullptr);
  // Discovers again every rediscover_period, and at once on
  // discover_soon(), until shutdown; each address that stops or starts
  // answering is said on stderr.
  void keep_discovering(const std::vector<uint32_t> &addresses);
  void discover_soon();

  // The stream of the program `key` names, with a new subscriber: the one
  // running, or a new one on a free tuner. A viewer refused for want of a
  // tuner is told what holds them.
  OpenOutcome open(const std::string &key, Holder holder = Holder::viewer);
  // The client is done: its subscription ends, and with the last one the
  // stream.
  void close(const std::shared_ptr<ProgramStream> &stream,
             const std::shared_ptr<Subscriber> &subscriber);

  // Every box found (see boxes_json), then each address asked for that
  // no box answers at: {"id": null, "ip", "model": "", "online": false,
  // "answered": false, "tuners": []}.
  nlohmann::json boxes();
  // Tuners of the boxes that answer, whatever holds them.
  size_t tuner_count();
  bool box_online(uint32_t box_id) const { return pool_->online(box_id); }
  // As the tuner's monitor last read it, so that a box that stops
  // answering is never waited on. A constellation is read from the first
  // time it is asked for, and is empty until then.
  TunerReading tuner_status(uint32_t box, uint32_t tuner);
  TunerReading tuner_plot(uint32_t box, uint32_t tuner);

  // Takes every free tuner for a scan (none once shutting down), and the
  // one a guide sweep holds; release gives each back, and with the last
  // the sweeps go on.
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
  // The stream of the program's multiplex that a new subscriber joins:
  // the running one, or a new one to start (`fresh`, counted in
  // starting_); none once shutting down.
  struct Attached {
    std::shared_ptr<ProgramStream> stream;
    StreamReaders::Reading reading;  // of a new stream
    bool fresh = false;
  };
  std::optional<Attached> attach(const Program &program);
  // Subscribes to a running stream once it has started; none when it is
  // ending (then it is forgotten, and the next turn starts one of its own,
  // which may take its tuner over).
  std::optional<OpenOutcome> join_running(
      const std::shared_ptr<ProgramStream> &stream, const Program &program,
      const std::shared_ptr<Subscriber> &subscriber);
  // Starts a fresh stream for its first subscriber, and enters it among
  // the live streams or the ended ones.
  OpenOutcome start_fresh(const Attached &a, const Program &program,
                          const std::shared_ptr<Subscriber> &subscriber,
                          Holder holder);
  // Starts `stream` on a free tuner, else on one an ending stream hands
  // over, waiting a little for one that is ending; its status.
  int start_stream(const std::shared_ptr<ProgramStream> &stream,
                   const Program &program,
                   const std::shared_ptr<Subscriber> &subscriber, Holder holder,
                   std::string *reason);
  // The keys a stream serves, for the tuner table.
  static std::string keys_text(ProgramStream *stream);
  // For a recording that found no tuner: stops the viewer stream with the
  // fewest clients, true when there was one to stop.
  bool preempt_viewer(const std::string &key);
  // "0A0B0C0D-0 records 9.1, 0A0B0C0D-1 plays 3.1 (2 clients)".
  std::string holders_text();
  void discovery_loop(std::vector<uint32_t> addresses);

  LineupStore *const lineup_;
  const StreamLimits limits_;
  lumatuner_debug_t *const debug_;
  TunerPool *const pool_;  // outlives the streams, which hold its slots
  StreamReaders *const readers_;
  GuideSweep *const sweep_;
  const std::shared_ptr<QueueBudget> budget_;
  std::thread discovery_;
  std::mutex mu_;  // guards the members below
  std::condition_variable discover_cv_;
  bool discover_now_ = false;
  std::vector<uint32_t> missing_;  // addresses asked that did not answer
  // By frequency: one stream per multiplex.
  std::map<uint32_t, std::shared_ptr<ProgramStream>> streams_;
  std::vector<std::shared_ptr<ProgramStream>> live_;   // every stream started
  std::vector<std::shared_ptr<ProgramStream>> ended_;  // threads to join
  // Recording subscribers, and how many each stream carries.
  std::map<const Subscriber *, ProgramStream *> recorders_;
  std::map<const ProgramStream *, int> recorded_;
  size_t scan_slots_ = 0;  // tuners a scan holds
  int starting_ = 0;       // opens between choosing a tuner and running
  std::condition_variable started_cv_;  // also: a stream ended or idles
  bool shut_down_ = false;
};

}  // namespace lumaserve

#endif
