/*
 * Drives one tuner for one program. start() tunes on the caller's thread, and once the box streams
 * it hands the device to a reader thread, which filters each batch and pushes one shared chunk to
 * every subscriber. The subscriber list and the stopping flag, both under one mutex, decide how
 * long the reader runs. Once the flag is set it is never cleared, so an ending stream takes no new
 * clients.
 */
#include "program_stream.h"

#include <chrono>
#include <cstdio>

#include "program_filter.h"

namespace lumaserve {

namespace {

constexpr uint32_t kRecvMax = DATAGRAM_SIZE * 64;

}  // namespace

ProgramStream::ProgramStream(Program program, lumatuner_debug_t *debug,
                             EndCallback ended)
    : program_(std::move(program)),
      key_(program_key(program_)),
      debug_(debug),
      ended_(std::move(ended)) {}

ProgramStream::~ProgramStream() {
  stop();
  join();
}

// Wakes those in wait_started() with the error status, and makes add() refuse from now on.
void ProgramStream::fail(int status, const std::string &reason) {
  std::lock_guard<std::mutex> lock(mu_);
  start_status_ = status;
  start_reason_ = reason;
  stopping_ = true;
  cv_.notify_all();
}

int ProgramStream::start(Slot *slot, const std::shared_ptr<Subscriber> &first,
                         std::string *reason) {
  slot_ = slot;
  hd_ = lumatuner_device_create(slot->box.id, slot->box.ip, slot->tuner);
  if (!hd_) {
    *reason = "out of memory";
    fail(500, *reason);
    return 500;
  }
  lumatuner_device_set_debug(hd_, debug_);
  int status = 200;
  char channel[64];
  std::snprintf(channel, sizeof channel, "auto:%u", program_.frequency);
  int r = lumatuner_device_set_tuner_channel(hd_, channel);
  lumatuner_tuner_status_t st;
  // Device calls give 1 for done, 0 for refused and anything else for no answer, which the reasons
  // below tell apart.
  if (r == 1) r = lumatuner_device_wait_for_lock(hd_, &st);
  if (r != 1) {
    status = 502;
    *reason =
        r == 0 ? "the box refused the channel" : "the box does not answer";
  } else if (!st.locked || st.lock_unusable) {
    status = 504;
    *reason = "no lock on " + std::to_string(program_.frequency) + " Hz";
  } else {
    // The box then sends only this program's packets, which saves the
    // link; the filter still makes sure of it.
    r = lumatuner_device_set_tuner_program(
        hd_, std::to_string(program_.number).c_str());
    if (r == 1) r = lumatuner_device_stream_start(hd_);
    if (r != 1) {
      status = 502;
      *reason =
          r == 0 ? "the box refused to stream" : "the box does not answer";
    }
  }
  // The tuner is given up before the failure is announced, so whoever wakes finds it already
  // released.
  if (status != 200) {
    release_tuner();
    fail(status, *reason);
    return status;
  }
  {
    // The first subscriber must be listed before the reader starts, as the reader ends at once on
    // an empty list.
    std::lock_guard<std::mutex> lock(mu_);
    subscribers_.push_back(first);
    start_status_ = 200;
    cv_.notify_all();
  }
  thread_ = std::thread([this] { run(); });
  return 200;
}

int ProgramStream::wait_started(std::string *reason) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return start_status_ != 0; });
  *reason = start_reason_;
  return start_status_;
}

bool ProgramStream::add(const std::shared_ptr<Subscriber> &s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  subscribers_.push_back(s);
  return true;
}

bool ProgramStream::remove(const Subscriber *s) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < subscribers_.size(); i++)
    if (subscribers_[i].get() == s) {
      subscribers_.erase(subscribers_.begin() + static_cast<long>(i));
      // Setting the flag in the same locked step as the removal keeps add() from joining a stream
      // that is about to end, and lets only one caller be told true.
      if (subscribers_.empty() && !stopping_) {
        stopping_ = true;
        return true;
      }
      return false;
    }
  return false;
}

size_t ProgramStream::clients() {
  std::lock_guard<std::mutex> lock(mu_);
  return subscribers_.size();
}

void ProgramStream::stop() {
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    subs = subscribers_;
  }
  // Closed from a copy, so that mu_ is not held while calling into subscribers.
  for (auto &s : subs) s->close();
}

void ProgramStream::join() {
  // A thread cannot join itself, so a call from the reader does nothing.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

void ProgramStream::release_tuner() {
  if (!hd_) return;
  lumatuner_device_stream_stop(hd_);
  lumatuner_device_set_tuner_channel(hd_, "none");
  lumatuner_device_destroy(hd_);
  hd_ = nullptr;
}

void ProgramStream::run() {
  ProgramFilter filter(program_.number);
  std::vector<std::shared_ptr<Subscriber>> subs;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_ || subscribers_.empty()) {
        stopping_ = true;
        break;
      }
      // Copied so that receiving and pushing run without the lock; a subscriber removed meanwhile
      // may still get this one chunk.
      subs = subscribers_;
    }
    uint32_t n = 0;
    uint8_t *data = lumatuner_device_stream_recv(hd_, kRecvMax, &n);
    if (!data) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    auto chunk = std::make_shared<std::string>();
    chunk->reserve(n);
    filter.feed(data, n, chunk.get());
    // Nothing in this batch belonged to the program, so no client is woken for it.
    if (chunk->empty()) continue;
    bytes_.fetch_add(chunk->size(), std::memory_order_relaxed);
    std::shared_ptr<const std::string> shared = std::move(chunk);
    for (auto &s : subs) s->push(shared);
  }
  // The tuner is cleared before the end is reported, since the callback may lead to the slot being
  // given to another user.
  release_tuner();
  if (ended_) ended_(this);
}

}  // namespace lumaserve
