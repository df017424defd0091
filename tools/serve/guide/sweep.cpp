/*
 * Keeps the guide fresh from one background thread. When idle it looks every two seconds for a
 * multiplex due, takes a tuner from the pool, pumps the stream into a reader from the collection
 * and gives the tuner back, going on until nothing is due or no tuner can be had. Other threads
 * steer it through flags under mu_: a stop, pause or yield makes ours_locked() false, and the pump
 * ends when it next asks.
 */
#include "guide/sweep.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "stream_pump.h"
#include "tune_request.h"

namespace lumaserve {

namespace {

// How often the thread looks for a multiplex due and a tuner for it.
constexpr std::chrono::seconds kLook{2};
// No data for this long ends a sweep: the signal is gone.
constexpr std::chrono::seconds kSweepSilence{5};

int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Nine digits at most keep the product within 64 bits even in days (999999999 * 86400 is about
// 8.6e13). One character may follow them: "4h" gives 14400, "10ms" is refused. On failure *out is
// left as it was.
bool parse_duration(const std::string &text, std::chrono::seconds *out) {
  size_t digits = 0;
  while (digits < text.size() &&
         std::isdigit(static_cast<unsigned char>(text[digits])))
    digits++;
  if (digits == 0 || digits > 9 || text.size() > digits + 1) return false;
  int64_t n = std::stoll(text.substr(0, digits));
  char unit = digits < text.size() ? text[digits] : 's';
  int64_t scale = unit == 's'   ? 1
                  : unit == 'm' ? 60
                  : unit == 'h' ? 3600
                  : unit == 'd' ? 86400
                                : 0;
  if (scale == 0 || n <= 0) return false;
  *out = std::chrono::seconds(n * scale);
  return true;
}

GuideSweep::GuideSweep(TunerPool *pool, LineupStore *lineup,
                       GuideCollection *collection, GuideStore *guide,
                       lumatuner_debug_t *debug, SweepOptions options)
    : pool_(pool),
      lineup_(lineup),
      collection_(collection),
      guide_(guide),
      debug_(debug),
      options_(options) {}

GuideSweep::~GuideSweep() { stop(); }

void GuideSweep::start() {
  std::lock_guard<std::mutex> lock(mu_);
  // stop_ is never cleared, so a start() after stop() does nothing.
  if (!options_.on || stop_ || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void GuideSweep::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    // Taken out under the lock but joined outside it: run() needs mu_ to see stop_ and leave, so
    // joining with it held would hang.
    t.swap(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

Slot *GuideSweep::yield(const std::string &key) {
  std::lock_guard<std::mutex> lock(mu_);
  // Check and handover are one step under mu_, so sweep() cannot release the tuner in between. A
  // second call gets null, since yielded_ is then true although slot_ is still set.
  if (!ours_locked() || !pool_->sweep_to_stream(slot_, key)) return nullptr;
  yielded_ = true;
  cv_.notify_all();
  return slot_;
}

void GuideSweep::pause() {
  std::unique_lock<std::mutex> lock(mu_);
  paused_++;
  cv_.notify_all();
  // taking_ covers the moment when the pool has given a tuner that slot_ does not show yet;
  // without it a pause could return while one is held.
  cv_.wait(lock, [this] { return slot_ == nullptr && !taking_; });
}

void GuideSweep::resume() {
  std::lock_guard<std::mutex> lock(mu_);
  if (paused_ > 0) paused_--;
}

uint32_t GuideSweep::sweeping() {
  std::lock_guard<std::mutex> lock(mu_);
  return ours_locked() ? frequency_ : 0;
}

uint32_t GuideSweep::next_due(uint32_t after, int64_t now,
                              uint32_t *box_first) {
  // The first nonzero device_id of a frequency wins: ids 0, 7, 9 give 7.
  std::map<uint32_t, uint32_t> boxes;  // frequency: the box that found it
  for (const Program &p : lineup_->programs())
    if (!boxes.count(p.frequency) || boxes[p.frequency] == 0)
      boxes[p.frequency] = p.device_id;
  if (boxes.empty()) return 0;
  std::map<uint32_t, int64_t> last;
  for (const GuideMultiplexRow &m : guide_->multiplexes())
    last[m.frequency] = m.read_at;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A try counts like a reading, so a multiplex that gave nothing also waits a full interval
    // before its next turn.
    for (const auto &[f, at] : tried_at_) last[f] = std::max(last[f], at);
  }
  std::set<uint32_t> reading;
  for (const ReadingNow &r : collection_->reading())
    reading.insert(r.frequency);
  const int64_t interval = options_.interval.count();
  // In turn: those after the last one swept, then from the lowest.
  std::vector<uint32_t> order;
  // With frequencies 1, 2 and 3 and `after` 2 the order is 3, 1, 2, so low ones cannot keep high
  // ones from their turn.
  for (const auto &[f, box] : boxes)
    if (f > after) order.push_back(f);
  for (const auto &[f, box] : boxes)
    if (f <= after) order.push_back(f);
  for (uint32_t f : order) {
    if (reading.count(f)) continue;
    auto it = last.find(f);
    // A clock that went back makes every reading due.
    if (it == last.end() || it->second == 0 || now - it->second >= interval ||
        now < it->second) {
      *box_first = boxes[f];
      return f;
    }
  }
  return 0;
}

void GuideSweep::run() {
  uint32_t after = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, kLook, [this] { return stop_; });
      if (stop_) return;
      if (paused_ > 0) continue;
    }
    for (;;) {
      uint32_t box_first = 0;
      uint32_t f = next_due(after, wall_now(), &box_first);
      if (f == 0) break;
      {
        // A pause that comes while a tuner is being taken waits for it.
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_ || paused_ > 0) break;
        taking_ = true;
      }
      Slot *taken = nullptr;
      for (Slot *slot : pool_->candidates(box_first))
        if (pool_->take_for_sweep(slot, std::to_string(f))) {
          taken = slot;
          break;
        }
      {
        std::lock_guard<std::mutex> lock(mu_);
        taking_ = false;
        cv_.notify_all();
        // A pause or stop may have come while mu_ was free for the pool calls; the tuner goes back
        // before a waiting pause() can get the lock.
        if (taken && (stop_ || paused_ > 0)) {
          pool_->release(taken);
          taken = nullptr;
        }
        if (stop_) return;
        // `after` is unchanged here, so the next look starts from the same place.
        if (!taken) break;
        tried_at_[f] = wall_now();
        slot_ = taken;
        frequency_ = f;
        yielded_ = false;
      }
      sweep(taken, f);
      after = f;
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
    }
  }
}

std::shared_ptr<MuxReader> GuideSweep::start_reading(lt::TunedStream *tuned,
                                                     uint32_t frequency) {
  // Each change to the tuner is made under mu_, and only while the tuner
  // is still the sweep's.
  tuned->set_gate({&mu_, [this] { return ours_locked(); }});
  lt::TuneRequest request = lt::whole_multiplex(frequency);
  // The collection is asked for a reader last, so a tuner that does not lock or start never opens
  // one.
  if (!lt::make_ready(tuned, request).ready() || tuned->start() != 1)
    return nullptr;
  return collection_->start_reading(frequency, true);
}

void GuideSweep::read(lt::TunedStream *tuned, MuxReader *reader) {
  lt::PumpSettings settings;
  settings.run_for = options_.limit;
  settings.silence = kSweepSilence;
  lt::pump_stream(
      tuned->device(), settings,
      [&](const lt::PumpProgress &) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (!ours_locked()) return false;
        }
        return !reader->complete();
      },
      [&](const uint8_t *data, size_t size) {
        reader->feed(data, size);
        return true;
      });
}

void GuideSweep::sweep(Slot *slot, uint32_t frequency) {
  std::unique_ptr<lt::TunedStream> tuned =
      lt::TunedStream::open(slot->box.id, slot->box.ip, slot->tuner, debug_,
                            lt::TunedStream::Release::whole_tuner);
  std::shared_ptr<MuxReader> reader =
      tuned ? start_reading(tuned.get(), frequency) : nullptr;
  if (reader) read(tuned.get(), reader.get());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A yielded tuner is the stream's: left as it is.
    if (!yielded_) {
      // The device is let go before the pool can give the slot to another user.
      if (tuned) tuned->release();
      pool_->release(slot);
    } else if (tuned) {
      tuned->leave();
    }
    // Cleared only once the tuner is settled, since pause() takes a null slot_ to mean that the
    // sweep has let go.
    slot_ = nullptr;
    frequency_ = 0;
  }
  cv_.notify_all();
  tuned.reset();
  collection_->done(reader);
}

}  // namespace lumaserve
