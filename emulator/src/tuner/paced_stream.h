// A tuner's stream on a thread of its own: a TsSource that sends as fast
// as it is asked, asked one step at a time at the channel's bit rate. The
// wait between steps is a wait on a condition variable that stop() ends
// at once, whatever its length: a channel of 1 bit/s waits hours between
// datagrams, and the tuner stops its stream under its lock.
//
// Thread safety: configure, open and start from one thread; stop() from
// that thread or any other; faults() and sent() as TsSource's.
#ifndef LUMABOX_TUNER_PACED_STREAM_H
#define LUMABOX_TUNER_PACED_STREAM_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "ts/ts_source.h"

namespace lumabox {

class PacedStream {
 public:
  // config.bit_rate is the pace (0: as fast as the socket takes it),
  // config.burst the datagrams per step and config.limit the datagrams
  // before the thread ends (0: until stop), as TsSource takes them.
  explicit PacedStream(const TsSourceConfig &config);
  ~PacedStream();
  PacedStream(const PacedStream &) = delete;
  PacedStream &operator=(const PacedStream &) = delete;

  bool open() { return source_.open(); }
  // Starts the sending thread; false when it runs already or the source
  // cannot open.
  bool start();
  // Ends the thread, at once even in the middle of a wait.
  void stop();

  TsFaults &faults() { return source_.faults(); }
  TsSent sent() const { return source_.sent(); }

 private:
  static TsSourceConfig unpaced(TsSourceConfig config);
  void run();
  // Waits until step is due or a stop is asked for; false on the stop.
  bool wait_for_step(uint64_t step, uint64_t start_ns);

  const uint64_t bit_rate_;
  const uint32_t burst_;
  const uint64_t limit_;
  TsSource source_;
  std::thread thread_;
  std::mutex mu_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace lumabox

#endif
