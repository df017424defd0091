/*
 * Moves guide data from the stream threads to the store without making a stream wait for a write.
 * The writer thread takes a snapshot of the reader list, checks each collector, copies out the
 * guides that are due and writes them with no lock held. The list is under the collection's mutex
 * and each collector under its reader's, and no path here holds both at once. A stream finishes
 * with done(), and stop() has one last pass made before it joins the thread.
 */
#include "guide/collection.h"

#include <algorithm>
#include <cstdio>

namespace lumaserve {

namespace {

// How often the writer looks for a reader whose tables just completed.
constexpr std::chrono::seconds kLook{1};

int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MuxReader::MuxReader(uint32_t frequency, bool sweep)
    : frequency_(frequency),
      sweep_(sweep),
      last_put_(std::chrono::steady_clock::now()) {
  collector_.set_frequency(frequency);
}

void MuxReader::feed(const uint8_t *data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  collector_.feed(data, size);
}

GuideCollection::GuideCollection(GuideStore *guide, const GuideTiming &timing)
    : guide_(guide), timing_(timing) {
  if (guide_ && guide_->usable()) writer_ = std::thread([this] { run(); });
}

GuideCollection::~GuideCollection() { stop(); }

std::shared_ptr<MuxReader> GuideCollection::start_reading(uint32_t frequency,
                                                          bool sweep) {
  std::lock_guard<std::mutex> lock(mu_);
  // A joinable writer_ doubles as the sign that the guide is kept, since the thread is started
  // only for a store that was usable at construction.
  if (!writer_.joinable() || stopping_) return nullptr;
  auto r = std::make_shared<MuxReader>(frequency, sweep);
  readers_.push_back(r);
  return r;
}

void GuideCollection::done(const std::shared_ptr<MuxReader> &reader) {
  if (!reader) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reader->ended_ = true;
    wake_ = true;
  }
  cv_.notify_all();
}

std::function<void(const uint8_t *, size_t)> GuideCollection::tap(
    const std::shared_ptr<MuxReader> &reader) {
  if (!reader) return nullptr;
  // The captured shared pointer keeps the reader alive for the stream even after the writer has
  // dropped it from the list.
  return
      [reader](const uint8_t *data, size_t size) { reader->feed(data, size); };
}

std::vector<ReadingNow> GuideCollection::reading() {
  std::vector<ReadingNow> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto &r : readers_)
    if (!r->ended_) out.push_back({r->frequency(), r->sweep(), r->complete()});
  return out;
}

std::string GuideCollection::problem() {
  std::lock_guard<std::mutex> lock(mu_);
  return problem_;
}

void GuideCollection::stop() {
  std::thread writer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Swapping under the lock leaves one caller with the thread to join; the destructor after an
    // earlier stop() finds none.
    writer.swap(writer_);
  }
  cv_.notify_all();
  if (writer.joinable()) writer.join();
}

void GuideCollection::put(MuxReader *reader, bool complete) {
  lt::guide::Guide guide;
  {
    std::lock_guard<std::mutex> lock(reader->mu_);
    guide = reader->collector_.guide();
  }
  // The copy says complete as of when it was taken, which may be later
  // than the writer looked.
  complete = complete || guide.complete;
  std::string why;
  bool ok = guide_->put(reader->frequency(), guide, wall_now(), &why);
  // A failed put moves this time too but leaves put_complete_ false, so a complete guide not yet
  // put is tried again at the next look, a partial one after put_interval.
  reader->last_put_ = std::chrono::steady_clock::now();
  if (ok && complete) reader->put_complete_ = true;
  std::lock_guard<std::mutex> lock(mu_);
  if (!ok && why != problem_)
    std::fprintf(stderr, "lumatuner serve: the guide is not kept: %s\n",
                 why.c_str());
  else if (ok && !problem_.empty())
    std::fprintf(stderr, "lumatuner serve: the guide is kept again\n");
  problem_ = ok ? "" : why;
}

void GuideCollection::run() {
  auto next_expire = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait_for(lock, kLook, [this] { return stopping_ || wake_; });
    wake_ = false;
    const bool last = stopping_;
    std::vector<std::pair<std::shared_ptr<MuxReader>, bool>> turn;
    // Whether a reader is ending is fixed here: one that ends during this pass stays listed and
    // gets its last put in the next.
    for (const auto &r : readers_) turn.push_back({r, r->ended_ || last});
    lock.unlock();

    auto now = std::chrono::steady_clock::now();
    for (auto &[r, ending] : turn) {
      bool complete;
      {
        std::lock_guard<std::mutex> l(r->mu_);
        complete = r->collector_.complete();
      }
      // Relaxed: a figure for the status, read on its own.
      r->complete_.store(complete, std::memory_order_relaxed);
      // With the default 60 s, a reader complete 12 s after its start is put then, at about 72 s,
      // and so on until its end.
      if (ending || (complete && !r->put_complete_) ||
          now - r->last_put_ >= timing_.put_interval)
        put(r.get(), complete);
    }
    if (now >= next_expire) {
      guide_->expire(wall_now());
      next_expire = now + timing_.expire_interval;
    }

    lock.lock();
    for (auto &[r, ending] : turn)
      if (ending)
        readers_.erase(std::remove(readers_.begin(), readers_.end(), r),
                       readers_.end());
    if (last) return;
  }
}

}  // namespace lumaserve
