#include "streams/program_stream.h"

#include <cstring>

#include "tune_request.h"

namespace lumaserve {

namespace {

// After this long without data the box is asked whether the tuner is
// still ours; then again at this interval.
constexpr std::chrono::seconds kTargetCheck{1};

}  // namespace

// What the reader keeps from one pass to the next.
struct ProgramStream::Pass {
  // This turn's outputs and their subscribers, copied under the mutex
  // when they change.
  Turn turn;
  uint64_t version = 0;
  End end = End::running;
  std::chrono::steady_clock::time_point last_check =
      std::chrono::steady_clock::now();
};

ProgramStream::ProgramStream(uint32_t frequency, lumatuner_debug_t *debug,
                             EndCallback ended, Tap tap,
                             std::chrono::seconds silence)
    : frequency_(frequency),
      debug_(debug),
      ended_(std::move(ended)),
      tap_(std::move(tap)),
      silence_(silence) {}

ProgramStream::~ProgramStream() {
  stop();
  join();
}

void ProgramStream::fail(int status, const std::string &reason) {
  std::lock_guard<std::mutex> lock(mu_);
  start_status_ = status;
  start_reason_ = reason;
  end_ = End::stopped;
  cv_.notify_all();
}

int ProgramStream::tune(bool handed_over, std::string *reason) {
  // Every program of the multiplex may be asked for, and the gateway cuts
  // each out itself.
  lt::TuneRequest request = lt::whole_multiplex(frequency_);
  // A tuner handed over on the same frequency is left tuned.
  request.keep_if_on = handed_over;
  using Failed = lt::TuneOutcome::Failed;
  lt::TuneOutcome tuning = lt::make_ready(tuned_.get(), request);
  if (tuning.failed == Failed::no_lock) {
    *reason = "no lock on " + std::to_string(frequency_) + " Hz";
    return 504;
  }
  bool locked = tuning.ready() || tuning.failed == Failed::program;
  int r = tuning.ready() ? tuned_->start() : tuning.answer;
  if (r != 1) {
    *reason = r < 0    ? "the box does not answer"
              : locked ? "the box refused to stream"
                       : "the box refused the channel";
    return 502;
  }
  own_target_ = tuned_->target();
  return 200;
}

int ProgramStream::start(Slot *slot, bool handed_over, const Program &program,
                         const std::shared_ptr<Subscriber> &first,
                         std::string *reason) {
  slot_ = slot;
  tuned_ = lt::TunedStream::open(slot->box.id, slot->box.ip, slot->tuner,
                                 debug_, lt::TunedStream::Release::whole_tuner);
  if (!tuned_) {
    *reason = "out of memory";
    return 500;
  }
  int status = tune(handed_over, reason);
  if (status != 200) {
    // The tuner is left with target and channel "none".
    tuned_.reset();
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
  Pass pass;
  lt::PumpSettings settings;
  settings.silence = silence_;
  lt::PumpEnd pumped = lt::pump_stream(
      tuned_->device(), settings,
      [&](const lt::PumpProgress &p) { return before_pass(p, &pass); },
      [&](const uint8_t *data, size_t size) {
        if (tap_) tap_(data, size);
        cut(pass.turn, data, size);
        return true;
      });
  if (pumped != lt::PumpEnd::stopped) {
    // Nothing came for too long, or the receiver failed or went: nothing
    // more will come.
    std::lock_guard<std::mutex> lock(mu_);
    pass.end = end_locked(End::silent);
  }
  pass.turn.clear();
  finish(pass.end);
}

bool ProgramStream::before_pass(const lt::PumpProgress &progress, Pass *pass) {
  for (auto &[o, subs] : pass->turn) send(o.get(), subs);
  auto now = std::chrono::steady_clock::now();
  if (progress.since_data >= kTargetCheck &&
      now - pass->last_check >= kTargetCheck) {
    // The data stopped: another host may have pointed the tuner
    // elsewhere. "" is a box that does not answer: silence decides.
    pass->last_check = now;
    std::string target = tuned_->target();
    if (!target.empty() && target != own_target_) pass->end = End::taken;
  }
  std::lock_guard<std::mutex> lock(mu_);
  pass->end = end_locked(pass->end);
  if (pass->end != End::running) return false;
  if (pass->version != version_ || pass->turn.size() != outputs_.size()) {
    pass->version = version_;
    pass->turn.resize(outputs_.size());
    for (size_t i = 0; i < outputs_.size(); i++) {
      pass->turn[i].first = outputs_[i];
      pass->turn[i].second = outputs_[i]->subscribers;
    }
  }
  return true;
}

ProgramStream::End ProgramStream::end_locked(End seen) {
  if (end_ == End::running && seen != End::running) end_ = seen;
  // Past this point the tuner is no longer handed over.
  if (end_ != End::running) releasing_ = !handed_over_;
  return end_;
}

void ProgramStream::finish(End end) {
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
  if (handed || end == End::taken)
    tuned_->leave();
  else
    tuned_->release();
  // The receiver and its ring go now, not when the gateway next gets
  // round to joining this stream: an idle gateway holds no stream memory.
  tuned_.reset();
  if (ended_) ended_(this);
}

}  // namespace lumaserve
