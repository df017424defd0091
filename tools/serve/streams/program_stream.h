// One tuner streaming one multiplex (a frequency, every program on it, no
// program filter on the box) to the clients of its programs: it tunes,
// waits for lock, starts the box's stream and runs a reader thread that
// cuts each program asked for out of the multiplex (its own PAT, PMT,
// streams and service tables) and hands it to that program's clients.
//
// The stream ends when its last program's last client goes, when stop()
// is called, when the box sends nothing for its silence limit, or at once when
// another host takes the tuner (its target changed under us). It then
// leaves the tuner with target and channel "none" (not when another host
// took it, nor when it was handed over to the next stream), closes its
// clients and reports its end through the callback given at creation, on
// the reader thread.
//
// The reader pumps the stream (lt::pump_stream): it sleeps in the
// library's wait until a pass's worth of the multiplex is buffered (or a
// short time-out passes), takes all of it, cuts each program out once
// into that program's current block and hands every client of the
// program a slice of it: one queue entry and one wake-up per client per
// pass, whatever the number of datagrams.
//
// Thread safety: every public member may be called from any thread, but
// start() and fail() only by the one that created the stream (start()
// again after a failure, on another tuner); slot() is set by start().
// join() must not be called from the end callback. The filters and the
// outputs' blocks are made under the mutex and then used by the reader
// thread alone.
#ifndef LUMATUNER_SERVE_PROGRAM_STREAM_H
#define LUMATUNER_SERVE_PROGRAM_STREAM_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lineup/lineup_store.h"
#include "lumatuner.h"
#include "program_filter.h"
#include "stream_pump.h"
#include "streams/relay_block.h"
#include "streams/subscriber.h"
#include "streams/tuner_pool.h"
#include "tuned_stream.h"

namespace lumaserve {

class ProgramStream {
 public:
  using EndCallback = std::function<void(ProgramStream *)>;
  // Sees every block of the whole multiplex as it arrives, before it is
  // cut into programs, on the reader thread (the guide reads its tables
  // from there). It must not block.
  using Tap = std::function<void(const uint8_t *data, size_t size)>;

  // No data from the box for `silence` ends the stream.
  ProgramStream(uint32_t frequency, lumatuner_debug_t *debug, EndCallback ended,
                Tap tap = nullptr,
                std::chrono::seconds silence = std::chrono::seconds(5));
  ~ProgramStream();
  ProgramStream(const ProgramStream &) = delete;
  ProgramStream &operator=(const ProgramStream &) = delete;

  // Tunes the slot's tuner (unless `handed_over`: it is tuned already),
  // waits for lock, starts the stream and, with `first` subscribed to
  // `program`, its reader: 200, or the HTTP status for what went wrong
  // (then the tuner is left released, target and channel "none", and the
  // stream may start again on another slot).
  int start(Slot *slot, bool handed_over, const Program &program,
            const std::shared_ptr<Subscriber> &first, std::string *reason);
  // Ends a stream that could not start.
  void fail(int status, const std::string &reason);
  // Waits for start() or fail(); its status.
  int wait_started(std::string *reason);

  // Subscribes to a program of the multiplex; false once the stream is
  // ending.
  bool add(const Program &program, const std::shared_ptr<Subscriber> &s);
  // True when that was the last subscriber: the stream then ends.
  bool remove(const Subscriber *s);
  // Closes every subscriber; the reader ends at its next turn.
  void stop();
  void join();
  // Once its last client has gone and before it has begun releasing the
  // tuner, a stream gives its tuner up to the next one: it then leaves
  // the box as it is and does not report the slot free. The slot, or null
  // when it is too late or the stream did not end that way.
  Slot *hand_over();
  bool handed_over();
  // True once it ends and will free its tuner.
  bool ending();

  uint32_t frequency() const { return frequency_; }
  Slot *slot() const { return slot_; }
  size_t clients();
  // The keys of the programs being watched, in the order first asked.
  std::vector<std::string> keys();
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  class BlockOut;
  struct Output {
    ~Output();
    uint16_t program = 0;
    std::string key;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    // The reader's alone: the filter, the block it writes the program
    // into (the writer's reference) and where the part not yet handed to
    // the clients begins in it.
    std::unique_ptr<ProgramFilter> filter;
    Block *block = nullptr;
    uint32_t unsent = 0;
  };
  using Turn = std::vector<std::pair<std::shared_ptr<Output>,
                                     std::vector<std::shared_ptr<Subscriber>>>>;
  enum class End { running, idle, stopped, silent, taken };
  struct Pass;

  // Tunes the tuner, waits for lock and starts the whole multiplex: 200,
  // or the HTTP status for what went wrong.
  int tune(bool handed_over, std::string *reason);
  void run();
  // Between the reader's passes: hands the last pass to the clients,
  // sees whether the tuner was taken and takes up changes to the
  // outputs; false once the stream ends.
  bool before_pass(const lt::PumpProgress &progress, Pass *pass);
  // The stream's end, once `seen`, what the reader found, is taken into
  // account: running while nothing ends it. Under mu_.
  End end_locked(End seen);
  // Closes the clients, puts the tuner back (unless another has it now)
  // and reports the end.
  void finish(End end);
  // Cuts one block of the multiplex into every output of the turn.
  void cut(const Turn &turn, const uint8_t *data, size_t size);
  // Hands the output's part of its block written since the last time to
  // its clients.
  static void send(Output *o,
                   const std::vector<std::shared_ptr<Subscriber>> &subs);
  // Adds `s` to the program's output; under mu_.
  void subscribe_locked(const Program &program,
                        const std::shared_ptr<Subscriber> &s);

  const uint32_t frequency_;
  lumatuner_debug_t *const debug_;
  const EndCallback ended_;
  const Tap tap_;
  const std::chrono::seconds silence_;
  Slot *slot_ = nullptr;  // set by start()
  // The reader's once started; it puts the tuner back and destroys the
  // handle as it ends.
  std::unique_ptr<lt::TunedStream> tuned_;
  std::string own_target_;  // what the box says we stream to
  std::thread thread_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Output>> outputs_;
  uint64_t version_ = 0;  // counts changes to outputs_ and their clients
  int start_status_ = 0;  // 0 while starting
  std::string start_reason_;
  End end_ = End::running;
  bool releasing_ = false;    // the reader has begun releasing the tuner
  bool handed_over_ = false;  // the tuner went to the next stream
  // Relaxed: a figure for the status page, read without ordering.
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace lumaserve

#endif
