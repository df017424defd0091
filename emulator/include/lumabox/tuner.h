// One tuner of an emulated box: the state behind its "/tunerN/..."
// variables. The channel, channel map, filter, program and target are
// checked and kept; status, stream information, plot samples and the debug
// report are worked out from the RF environment and the time since the
// channel was set. A target "a.b.c.d:port" sends the multiplex of the tuned
// channel there (the programs that the stream information lists, or the
// one program chosen) until "none" is set; the stream runs whenever the
// channel carries a usable signal, from the moment the target is set (the
// lock delay is not waited for).
//
// Thread safety: every member may be called from any thread; one mutex
// guards the state, and the stream's sender runs on its own thread.
#ifndef LUMABOX_TUNER_H
#define LUMABOX_TUNER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumabox/clock.h"
#include "lumabox/rf_env.h"
#include "lumabox/stream.h"

namespace lumabox {

class PacedStream;

// How a tuner's sender makes its stream. Tests choose the test pattern to
// check every byte, an unpaced rate, a datagram limit or faults.
struct TunerStreamSettings {
  TsContent content = TsContent::kMux;
  uint16_t pattern_pid = 0x0100;
  std::string file;
  // Unset: the channel's bit rate. 0: as fast as the socket takes it.
  std::optional<uint64_t> bit_rate;
  uint32_t burst = 1;
  uint64_t limit = 0;
  // Copied into each sender's TsFaults when it starts.
  uint32_t error_every = 0, drop_every = 0, repeat_every = 0, odd_every = 0;
};

class Tuner {
 public:
  // The box's clock; the default is the system's steady clock.
  using Clock = lumabox::Clock;

  // The variable names after "/tunerN/", writable ones first.
  static constexpr const char *kWritable[] = {"channel", "channelmap", "filter",
                                              "program", "target"};
  static constexpr const char *kReadOnly[] = {"status", "streaminfo",
                                              "plotsample", "debug"};

  // Throws std::invalid_argument when rf fails RfEnvironment::check, as
  // set_rf_environment does (changing nothing then).
  Tuner(uint32_t index, std::shared_ptr<const RfEnvironment> rf,
        Clock clock = {});
  ~Tuner();
  Tuner(const Tuner &) = delete;
  Tuner &operator=(const Tuner &) = delete;

  // A variable by its leaf name, as a box answers: true with the value,
  // false with the error text. set answers with the value now held.
  bool get(const std::string &leaf, std::string *out);
  bool set(const std::string &leaf, const std::string &value, std::string *out);

  // Takes effect at once, as if the aerial were replugged: a running
  // stream restarts with the programs now on the channel.
  void set_rf_environment(std::shared_ptr<const RfEnvironment> rf);
  void set_stream_settings(const TunerStreamSettings &settings);

  uint32_t index() const { return index_; }
  bool streaming() const;
  // Senders started so far.
  uint32_t stream_starts() const;
  // What the running sender has sent, or the last one once stopped (exact
  // then).
  TsSent stream_sent() const;

 private:
  uint64_t since_tune_locked() const;
  bool set_channel_locked(const std::string &value, std::string *out);
  bool set_program_locked(const std::string &value, std::string *out);
  bool set_target_locked(const std::string &value, std::string *out);
  void restart_stream_locked();
  void stop_stream_locked();
  uint32_t stream_pps_locked() const;

  const uint32_t index_;
  Clock clock_;

  mutable std::mutex mu_;
  std::shared_ptr<const RfEnvironment> rf_;
  std::string channel_ = "none";
  uint32_t hz_ = 0;
  uint64_t tuned_at_ms_ = 0;
  uint64_t streaminfo_reads_ = 0;
  uint32_t plot_reads_ = 0;
  std::string channelmap_ = "us-bcast";
  std::string filter_ = "0x0000-0x1fff";
  uint16_t program_ = 0;
  std::string target_ = "none";
  uint32_t target_ip_ = 0;
  uint16_t target_port_ = 0;
  TunerStreamSettings stream_settings_;
  std::unique_ptr<PacedStream> source_;
  uint64_t source_rate_ = 0;
  uint32_t stream_starts_ = 0;
  TsSent last_sent_;
};

}  // namespace lumabox

#endif
