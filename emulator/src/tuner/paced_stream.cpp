#include "tuner/paced_stream.h"

#include <chrono>
#include <limits>

namespace lumabox {

namespace {

using SteadyClock = std::chrono::steady_clock;

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          SteadyClock::now().time_since_epoch())
          .count());
}

}  // namespace

TsSourceConfig PacedStream::unpaced(TsSourceConfig config) {
  // The multiplex keeps the rate that its clock references count in.
  if (config.bit_rate > 0) config.mux.bit_rate = config.bit_rate;
  config.bit_rate = 0;
  config.burst = 1;
  config.limit = 0;
  return config;
}

PacedStream::PacedStream(const TsSourceConfig &config)
    : bit_rate_(config.bit_rate),
      burst_(config.burst ? config.burst : 1),
      limit_(config.limit),
      source_(unpaced(config)) {}

PacedStream::~PacedStream() { stop(); }

bool PacedStream::start() {
  if (thread_.joinable() || !source_.open()) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void PacedStream::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PacedStream::wait_for_step(uint64_t step, uint64_t start_ns) {
  std::unique_lock<std::mutex> lock(mu_);
  if (bit_rate_ == 0) return !stopping_;
  // As TsSource paces: the first datagram of a step is due when the
  // datagrams before it have taken their time at the bit rate.
  unsigned __int128 bits =
      static_cast<unsigned __int128>(step) * burst_ * kTsDatagramBytes * 8;
  unsigned __int128 due = start_ns + bits * 1000000000u / bit_rate_;
  if (due > std::numeric_limits<int64_t>::max())
    due = std::numeric_limits<int64_t>::max();
  SteadyClock::time_point at{
      std::chrono::nanoseconds(static_cast<int64_t>(due))};
  wake_.wait_until(lock, at, [this] { return stopping_; });
  return !stopping_;
}

void PacedStream::run() {
  const uint64_t start_ns = steady_ns();
  uint64_t sent = 0;
  for (uint64_t step = 0; limit_ == 0 || sent < limit_; step++) {
    if (!wait_for_step(step, start_ns)) return;
    // Unpaced, a step is a batch: the stop is looked at between batches.
    uint64_t count = bit_rate_ ? burst_ : 64;
    if (limit_ > 0 && limit_ - sent < count) count = limit_ - sent;
    source_.send(count);
    sent += count;
  }
}

}  // namespace lumabox
