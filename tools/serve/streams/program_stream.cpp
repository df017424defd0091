#include "streams/program_stream.h"

#include <cstdio>
#include <cstring>

namespace lumaserve {

namespace {

constexpr uint32_t kRecvMax = DATAGRAM_SIZE * 64;
// A pass begins once this much of the multiplex is buffered (27 ms at
// 19.39 Mbit/s), or after kPassWait with whatever came: a slow multiplex
// still reaches its players within that, and the reader sees a stop,
// the last client's leaving and a silence as soon.
constexpr uint32_t kPassBytes = 64 * 1024;
constexpr uint32_t kPassWaitMs = 50;
// A pass takes at most this much, so that a reader that fell behind
// hands its clients something at least this often.
constexpr uint32_t kPassMost = 1024 * 1024;
// After this long without data the box is asked whether the tuner is
// still ours; then again at this interval.
constexpr std::chrono::seconds kTargetCheck{1};
}  // namespace

ProgramStream::ProgramStream(uint32_t frequency, lumatuner_debug_t *debug,
                             EndCallback ended, Tap tap)
    : frequency_(frequency),
      debug_(debug),
      ended_(std::move(ended)),
      tap_(std::move(tap)) {}

ProgramStream::~ProgramStream() {
  stop();
  join();
  if (hd_) lumatuner_device_destroy(hd_);
}

void ProgramStream::fail(int status, const std::string &reason) {
  std::lock_guard<std::mutex> lock(mu_);
  start_status_ = status;
  start_reason_ = reason;
  end_ = End::stopped;
  cv_.notify_all();
}

int ProgramStream::start(Slot *slot, bool handed_over, const Program &program,
                         const std::shared_ptr<Subscriber> &first,
                         std::string *reason) {
  slot_ = slot;
  if (hd_) lumatuner_device_destroy(hd_);
  hd_ = lumatuner_device_create(slot->box.id, slot->box.ip, slot->tuner);
  if (!hd_) {
    *reason = "out of memory";
    return 500;
  }
  lumatuner_device_set_debug(hd_, debug_);
  int status = 200;
  char channel[64];
  std::snprintf(channel, sizeof channel, "auto:%u", frequency_);
  char *now = nullptr;
  // A tuner handed over on the same frequency is left tuned.
  bool tuned = handed_over &&
               lumatuner_device_get_tuner_channel(hd_, &now) == 1 &&
               std::string(now) == channel;
  int r = tuned ? 1 : lumatuner_device_set_tuner_channel(hd_, channel);
  lumatuner_tuner_status_t st;
  if (r == 1) r = lumatuner_device_wait_for_lock(hd_, &st);
  if (r != 1) {
    status = 502;
    *reason =
        r == 0 ? "the box refused the channel" : "the box does not answer";
  } else if (!st.locked || st.lock_unusable) {
    status = 504;
    *reason = "no lock on " + std::to_string(frequency_) + " Hz";
  } else {
    // The whole multiplex: every program of it may be asked for, and the
    // gateway cuts each out itself.
    r = lumatuner_device_set_tuner_program(hd_, "0");
    if (r == 1) r = lumatuner_device_stream_start(hd_);
    char *target = nullptr;
    if (r == 1 && lumatuner_device_get_tuner_target(hd_, &target) == 1)
      own_target_ = target;
    if (r != 1) {
      status = 502;
      *reason =
          r == 0 ? "the box refused to stream" : "the box does not answer";
    }
  }
  if (status != 200) {
    release_tuner();
    return status;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    subscribe_locked(program, first);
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

ProgramStream::Output::~Output() {
  if (block) BlockPool::release(block);
}

void ProgramStream::subscribe_locked(const Program &program,
                                     const std::shared_ptr<Subscriber> &s) {
  version_++;
  for (auto &o : outputs_)
    if (o->program == program.number) {
      o->subscribers.push_back(s);
      return;
    }
  auto o = std::make_shared<Output>();
  o->program = program.number;
  o->key = program_key(program);
  o->filter = std::make_unique<ProgramFilter>(program.number, true);
  o->subscribers.push_back(s);
  outputs_.push_back(std::move(o));
}

bool ProgramStream::add(const Program &program,
                        const std::shared_ptr<Subscriber> &s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (end_ != End::running) return false;
  subscribe_locked(program, s);
  return true;
}

bool ProgramStream::remove(const Subscriber *s) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < outputs_.size(); i++) {
    auto &subs = outputs_[i]->subscribers;
    for (size_t j = 0; j < subs.size(); j++) {
      if (subs[j].get() != s) continue;
      version_++;
      subs.erase(subs.begin() + static_cast<long>(j));
      if (subs.empty()) outputs_.erase(outputs_.begin() + static_cast<long>(i));
      if (outputs_.empty() && end_ == End::running) {
        end_ = End::idle;
        return true;
      }
      return false;
    }
  }
  return false;
}

size_t ProgramStream::clients() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (auto &o : outputs_) n += o->subscribers.size();
  return n;
}

std::vector<std::string> ProgramStream::keys() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (auto &o : outputs_) out.push_back(o->key);
  return out;
}

void ProgramStream::stop() {
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (end_ == End::running || end_ == End::idle) end_ = End::stopped;
    for (auto &o : outputs_)
      subs.insert(subs.end(), o->subscribers.begin(), o->subscribers.end());
  }
  for (auto &s : subs) s->close();
}

void ProgramStream::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

Slot *ProgramStream::hand_over() {
  std::lock_guard<std::mutex> lock(mu_);
  if (end_ != End::idle || releasing_ || handed_over_) return nullptr;
  handed_over_ = true;
  return slot_;
}

bool ProgramStream::handed_over() {
  std::lock_guard<std::mutex> lock(mu_);
  return handed_over_;
}

bool ProgramStream::ending() {
  std::lock_guard<std::mutex> lock(mu_);
  return end_ != End::running && !handed_over_;
}

std::string ProgramStream::box_target() {
  char *target = nullptr;
  if (lumatuner_device_get_tuner_target(hd_, &target) != 1) return "";
  return target;
}

void ProgramStream::release_tuner() {
  if (!hd_) return;
  lumatuner_device_stream_stop(hd_);
  lumatuner_device_set_tuner_channel(hd_, "none");
}

void ProgramStream::send(Output *o,
                         const std::vector<std::shared_ptr<Subscriber>> &subs) {
  if (!o->block || o->block->used == o->unsent) return;
  Slice slice(o->block, o->unsent, o->block->used - o->unsent);
  o->unsent = o->block->used;
  for (auto &s : subs) s->push(slice);
}

// A program's packets written straight into its output's current block,
// which is handed on and replaced when the next run does not fit.
class ProgramStream::BlockOut : public PacketOut {
 public:
  BlockOut(Output *o, const std::vector<std::shared_ptr<Subscriber>> &subs)
      : o_(o), subs_(subs) {}

  void append(const uint8_t *data, size_t size) override {
    if (failed_) return;
    Block *&block = o_->block;
    if (!block || block->used + size > kBlockBytes) {
      // What the clients have not had of the full block goes now, and the
      // program goes on in a new one.
      send(o_, subs_);
      if (block) BlockPool::release(block);
      block = BlockPool::shared().get();
      o_->unsent = 0;
      if (!block || size > kBlockBytes) {
        // No memory for the program's packets: its clients end rather
        // than play on with a hole.
        for (auto &s : subs_) s->close();
        failed_ = true;
        return;
      }
    }
    std::memcpy(block->bytes + block->used, data, size);
    block->used += static_cast<uint32_t>(size);
    written_ += size;
  }
  size_t written() const { return written_; }

 private:
  Output *const o_;
  const std::vector<std::shared_ptr<Subscriber>> &subs_;
  bool failed_ = false;
  size_t written_ = 0;
};

void ProgramStream::cut(const Turn &turn, const uint8_t *data, size_t size) {
  for (auto &[o, subs] : turn) {
    BlockOut out(o.get(), subs);
    o->filter->feed(data, size, &out);
    bytes_.fetch_add(out.written(), std::memory_order_relaxed);
  }
}

void ProgramStream::run() {
  using Clock = std::chrono::steady_clock;
  // This turn's outputs and their subscribers, copied under the mutex
  // when they change.
  Turn turn;
  uint64_t version = 0;
  Clock::time_point last_data = Clock::now();
  Clock::time_point last_check = last_data;
  End end = End::running;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (end_ == End::running && end != End::running) end_ = end;
      if (end_ != End::running) {
        end = end_;
        // Past this point the tuner is no longer handed over.
        releasing_ = !handed_over_;
        break;
      }
      if (version != version_ || turn.size() != outputs_.size()) {
        version = version_;
        turn.resize(outputs_.size());
        for (size_t i = 0; i < outputs_.size(); i++) {
          turn[i].first = outputs_[i];
          turn[i].second = outputs_[i]->subscribers;
        }
      }
    }
    int r = lumatuner_device_stream_wait(hd_, kPassBytes, kPassWaitMs);
    size_t taken = 0;
    uint32_t n = 0;
    while (taken < kPassMost) {
      uint8_t *data = lumatuner_device_stream_recv(hd_, kRecvMax, &n);
      if (!data) break;
      taken += n;
      if (tap_) tap_(data, n);
      cut(turn, data, n);
    }
    for (auto &[o, subs] : turn) send(o.get(), subs);
    Clock::time_point now = Clock::now();
    if (taken > 0) {
      last_data = now;
    } else if (r < LUMATUNER_WAIT_TIMEOUT) {
      // The receiver failed or went: nothing more will come.
      end = End::silent;
    } else if (now - last_data >= kSilenceLimit) {
      end = End::silent;
    } else if (now - last_data >= kTargetCheck &&
               now - last_check >= kTargetCheck) {
      // The data stopped: another host may have pointed the tuner
      // elsewhere. "" is a box that does not answer: silence decides.
      last_check = now;
      std::string target = box_target();
      if (!target.empty() && target != own_target_) end = End::taken;
    }
  }
  turn.clear();
  bool handed;
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handed = handed_over_;
    for (auto &o : outputs_)
      subs.insert(subs.end(), o->subscribers.begin(), o->subscribers.end());
  }
  for (auto &s : subs) s->close();
  // A tuner another host took is its now; one handed over is the next
  // stream's.
  if (!handed && end != End::taken) release_tuner();
  // The receiver and its ring go now, not when the gateway next gets
  // round to joining this stream: an idle gateway holds no stream memory.
  lumatuner_device_destroy(hd_);
  hd_ = nullptr;
  if (ended_) ended_(this);
}

}  // namespace lumaserve
