/*
 * Runs one tuner of the box: get() and set() work on named text variables, and a stream is sent
 * while a receivable channel and a target are both held. An accepted change of channel, program,
 * target or RF environment ends in restart_stream_locked(), which stops the old stream and builds
 * a new one from the held state. One mutex guards that state; the entry points take it, and
 * methods ending in _locked expect it to be held already. Reception is not stored but worked out
 * on each read from the environment, the frequency and the time since tuning.
 */
#include "lumabox/tuner.h"

#include <chrono>
#include <stdexcept>

#include "ts/ts_source.h"
#include "tuner/paced_stream.h"
#include "tuner/streaminfo.h"
#include "tuner/tuner_reception.h"
#include "tuner/tuner_values.h"

namespace lumabox {

namespace {

// rf, or the empty world for null; throws std::invalid_argument with the
// reason when the box could not send what it carries.
std::shared_ptr<const RfEnvironment> fit(
    std::shared_ptr<const RfEnvironment> rf) {
  // An empty world in place of null lets the other methods use rf_ without a check.
  if (!rf) return std::make_shared<const RfEnvironment>();
  std::string why;
  if (!rf->check(&why))
    throw std::invalid_argument("RF environment: " + why);
  return rf;
}

TsProgram ts_program(const RfProgram &p) {
  TsProgram t;
  t.number = p.number;
  t.pmt_pid = p.pmt_pid_or_default();
  t.video_pid = p.video_pid_or_default();
  t.audio_pid = p.audio_pid_or_default();
  t.name = p.name;
  return t;
}

}  // namespace

// An environment that fails its check throws from here, so no Tuner comes to exist with one. An
// empty clock is replaced by steady_ms.
Tuner::Tuner(uint32_t index, std::shared_ptr<const RfEnvironment> rf,
             Clock clock)
    : index_(index),
      clock_(clock ? std::move(clock) : Clock(steady_ms)),
      rf_(fit(std::move(rf))) {}

Tuner::~Tuner() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_stream_locked();
}

// A clock that reads earlier than the tuning time counts as 0. The unsigned difference would
// otherwise wrap to a huge age, and the tuner would seem to have locked long ago.
uint64_t Tuner::since_tune_locked() const {
  uint64_t now = clock_();
  return now > tuned_at_ms_ ? now - tuned_at_ms_ : 0;
}

// Two leaves change state when read: streaminfo and plotsample count their reads after use. The
// first streaminfo read after tuning therefore has index 0, and each plot gets a new seed; the
// factor 7919 starts every tuner's seeds at a different number.
bool Tuner::get(const std::string &leaf, std::string *out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (leaf == "channel") {
    *out = channel_;
  } else if (leaf == "channelmap") {
    *out = channelmap_;
  } else if (leaf == "filter") {
    *out = filter_;
  } else if (leaf == "program") {
    *out = std::to_string(program_);
  } else if (leaf == "target") {
    *out = target_;
  } else if (leaf == "status") {
    *out = status_text(channel_, receive(*rf_, hz_, since_tune_locked()),
                       stream_pps_locked());
  } else if (leaf == "streaminfo") {
    *out = streaminfo_text(receive(*rf_, hz_, since_tune_locked()),
                           streaminfo_reads_++);
  } else if (leaf == "plotsample") {
    *out = plotsample_text(receive(*rf_, hz_, since_tune_locked()),
                           index_ * 7919u + plot_reads_++);
  } else if (leaf == "debug") {
    // Once a stream has stopped, the count of the last one stays visible.
    uint64_t sent = source_ ? source_->sent().datagrams : last_sent_.datagrams;
    *out = debug_text(channel_, receive(*rf_, hz_, since_tune_locked()),
                      stream_pps_locked(), sent);
  } else {
    *out = "ERROR: unknown variable";
    return false;
  }
  return true;
}

// A refused value leaves the tuner as it was and puts an error text in out; an accepted one is
// echoed from the held state.
bool Tuner::set(const std::string &leaf, const std::string &value,
                std::string *out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (leaf == "channel") return set_channel_locked(value, out);
  if (leaf == "program") return set_program_locked(value, out);
  if (leaf == "target") return set_target_locked(value, out);
  if (leaf == "channelmap") {
    if (!is_channel_map_name(value)) {
      *out = "ERROR: invalid channelmap";
      return false;
    }
    // Affects later channel numbers only: the held frequency stays, and so does the stream.
    channelmap_ = value;
    *out = channelmap_;
    return true;
  }
  if (leaf == "filter") {
    if (!valid_filter(value)) {
      *out = "ERROR: invalid filter";
      return false;
    }
    filter_ = value;
    *out = filter_;
    return true;
  }
  for (const char *ro : kReadOnly) {
    if (leaf == ro) {
      *out = "ERROR: read-only variable";
      return false;
    }
  }
  *out = "ERROR: unknown variable";
  return false;
}

bool Tuner::set_channel_locked(const std::string &value, std::string *out) {
  uint32_t hz = 0;
  // Parsed before anything is stored, so a bad channel leaves the old one tuned and its stream
  // running.
  if (!parse_channel(value, channelmap_, &hz, out)) return false;
  // Every set retunes, so the lock starts over even on the same channel.
  channel_ = value;
  hz_ = hz;
  tuned_at_ms_ = clock_();
  streaminfo_reads_ = 0;
  // Program numbers belong to the multiplex just left. Back to 0, every program, before the
  // restart reads it.
  program_ = 0;
  restart_stream_locked();
  *out = channel_;
  return true;
}

bool Tuner::set_program_locked(const std::string &value, std::string *out) {
  uint16_t number = 0;
  if (!parse_program_number(value, &number)) {
    *out = "ERROR: invalid program";
    return false;
  }
  const RfChannel *c = hz_ ? rf_->find(hz_) : nullptr;
  // 0 selects every program and is accepted even when untuned; another number must be on the tuned
  // carrier.
  bool known = number == 0;
  if (c)
    for (const RfProgram &p : c->programs) known = known || p.number == number;
  if (!known) {
    *out = "ERROR: program not found";
    return false;
  }
  // Kept as a number, so "007" is answered as "7".
  program_ = number;
  restart_stream_locked();
  *out = std::to_string(program_);
  return true;
}

bool Tuner::set_target_locked(const std::string &value, std::string *out) {
  uint32_t ip = 0;
  uint16_t port = 0;
  if (!parse_target(value, &ip, &port)) {
    *out = "ERROR: invalid target";
    return false;
  }
  target_ = value;
  target_ip_ = ip;
  target_port_ = port;
  // For "none" the port is 0, and the restart then only stops the stream.
  restart_stream_locked();
  *out = target_;
  return true;
}

void Tuner::set_rf_environment(std::shared_ptr<const RfEnvironment> rf) {
  // Before the lock and before any member changes: if fit() throws, the old environment and its
  // stream carry on.
  rf = fit(std::move(rf));
  std::lock_guard<std::mutex> lock(mu_);
  rf_ = std::move(rf);
  // Frequency and tuning time are kept, so a new environment does not start the lock over.
  restart_stream_locked();
}

void Tuner::set_stream_settings(const TunerStreamSettings &settings) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only stored; a running stream keeps its old settings until the next restart.
  stream_settings_ = settings;
}

bool Tuner::streaming() const {
  std::lock_guard<std::mutex> lock(mu_);
  return source_ != nullptr;
}

uint32_t Tuner::stream_starts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_starts_;
}

TsSent Tuner::stream_sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return source_ ? source_->sent() : last_sent_;
}

void Tuner::stop_stream_locked() {
  if (!source_) return;
  source_->stop();
  // Read after stop() and before the source is destroyed, so that the totals outlive it.
  last_sent_ = source_->sent();
  source_.reset();
  source_rate_ = 0;
}

void Tuner::restart_stream_locked() {
  stop_stream_locked();
  if (target_port_ == 0 || hz_ == 0) return;
  const RfChannel *c = rf_->find(hz_);
  if (!c || !c->locks || c->unusable) return;
  const TunerStreamSettings &s = stream_settings_;
  TsSourceConfig cfg;
  cfg.ip = target_ip_;
  cfg.port = target_port_;
  cfg.bit_rate = s.bit_rate ? *s.bit_rate : c->bit_rate();
  cfg.content = s.content;
  cfg.pattern_pid = s.pattern_pid;
  cfg.file = s.file;
  cfg.burst = s.burst;
  cfg.limit = s.limit;
  // Cleared so that only the chosen programs are sent, whatever a default configuration holds. The
  // three lists filled below go in step: the same index in each means the same program.
  cfg.mux.programs.clear();
  bool scheduled = false;
  for (const RfProgram &p : c->programs)
    if (program_ == 0 || p.number == program_) {
      cfg.mux.programs.push_back(ts_program(p));
      cfg.mux.vchannels.push_back(p.vchannel);
      cfg.mux.schedules.push_back(p.schedule);
      scheduled = scheduled || !p.schedule.empty();
    }
  // The frequency in whole MHz: 473000000 Hz gives 473.
  cfg.mux.transport_stream_id = static_cast<uint16_t>(c->frequency / 1000000);
  // A guide where the programs have schedules, following the box's clock.
  if (scheduled) {
    cfg.mux.guide = guide_kind_for(c->modulation);
    cfg.mux.utc_ms = utc_ms_from(clock_);
  }
  auto source = std::make_unique<PacedStream>(cfg);
  // Relaxed: stored before start(), whose thread creation orders them
  // before the sender's first read.
  TsFaults &f = source->faults();
  f.error_every.store(s.error_every, std::memory_order_relaxed);
  f.drop_every.store(s.drop_every, std::memory_order_relaxed);
  f.repeat_every.store(s.repeat_every, std::memory_order_relaxed);
  f.odd_every.store(s.odd_every, std::memory_order_relaxed);
  // A stream that cannot be sent is a box's silent failure: the target is
  // still held.
  if (!source->open() || !source->start()) return;
  // Held only after open() and start() have succeeded, so a failed attempt shows as no stream, a
  // rate of 0 and no added start.
  source_ = std::move(source);
  source_rate_ = cfg.bit_rate;
  stream_starts_++;
}

// A transport packet is 188 bytes, 1504 bits: 19392658 bits per second give 12894 packets, the
// fraction dropped.
uint32_t Tuner::stream_pps_locked() const {
  // Transport packets per second leaving toward the target.
  return source_ ? static_cast<uint32_t>(source_rate_ / (188 * 8)) : 0;
}

}  // namespace lumabox
