/*
 * Lets the clients of one program share one stream, and with it one tuner, and answers questions
 * about the tuners. The first open of a program reserves a slot and starts the stream; later ones
 * join it through streams_. A started stream is in live_ until stream_ended moves it to ended_,
 * where it waits to be joined. mu_ guards these lists, starting_ and shut_down_, while questions
 * to a box go through the slot's monitor handle under the slot's own mutex.
 */
#include "gateway.h"

#include "api_json.h"

namespace lumaserve {

namespace {

constexpr size_t kClientQueueBytes = 16u << 20;  // about 6 s at 19 Mbit/s

// Call this without mu_: stream_ended locks it, so joining under the lock could wait for ever on a
// stream that is just ending.
void join_all(const std::vector<std::shared_ptr<ProgramStream>> &streams) {
  for (auto &s : streams) s->join();
}

}  // namespace

Gateway::Gateway(LineupStore *lineup, lumatuner_debug_t *debug)
    : lineup_(lineup), debug_(debug), pool_(debug) {}

// The streams' callbacks hold this, so the streams must be stopped and joined before the members
// go.
Gateway::~Gateway() { shutdown(); }

size_t Gateway::discover(const std::vector<uint32_t> &addresses) {
  // An empty list is searched as the single target 0. The result counts the pool's boxes, those of
  // earlier calls included.
  std::vector<uint32_t> targets = addresses;
  if (targets.empty()) targets.push_back(0);
  for (uint32_t target : targets) {
    lumatuner_found_device_t found[16];
    int n = lumatuner_discover_find_devices_custom(target, DEVICE_TYPE_ANY,
                                                   DEVICE_ID_ANY, found, 16);
    for (int i = 0; i < n; i++)
      pool_.add_box(found[i].device_id, found[i].ip_addr);
  }
  return pool_.box_count();
}

// The caller holds mu_. Swapping the list out lets the caller join the streams after unlocking,
// and hands each one out once.
std::vector<std::shared_ptr<ProgramStream>> Gateway::take_ended_locked() {
  std::vector<std::shared_ptr<ProgramStream>> done;
  done.swap(ended_);
  return done;
}

OpenResult Gateway::open(const std::string &key) {
  OpenResult r;
  Program program;
  if (!lineup_->find(key, &program)) {
    r.status = 404;
    r.reason = "no program " + key + " in the line-up";
    return r;
  }
  // The program's own key, so that two requests worded differently but finding the same program
  // share a stream.
  std::string canonical = program_key(program);
  auto subscriber = std::make_shared<Subscriber>(kClientQueueBytes);
  std::shared_ptr<ProgramStream> stream;
  std::vector<std::shared_ptr<ProgramStream>> done;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done = take_ended_locked();
    if (shut_down_) {
      r.status = 503;
      r.reason = "the gateway is shutting down";
      return r;
    }
    auto it = streams_.find(canonical);
    if (it != streams_.end()) {
      stream = it->second;
    } else {
      // Entered in the map before it has a tuner, so that a second client arriving during the
      // start waits for this stream instead of taking another tuner.
      stream = std::make_shared<ProgramStream>(
          program, debug_, [this](ProgramStream *s) { stream_ended(s); });
      streams_[canonical] = stream;
      fresh = true;
      // Counts the starts under way; shutdown waits for 0 before it copies live_, or it could miss
      // a stream about to be added.
      starting_++;
    }
  }
  join_all(done);
  // A joining client takes the outcome of the first client's start. The stream may end between the
  // wait and add, hence the second check.
  if (!fresh) {
    r.status = stream->wait_started(&r.reason);
    if (r.status == 200 && !stream->add(subscriber)) {
      r.status = 503;
      r.reason = "the stream of " + canonical + " is ending; try again";
    }
  } else {
    Slot *slot = pool_.reserve_stream(canonical);
    if (!slot) {
      r.status = 503;
      r.reason = "no free tuner for " + canonical;
      stream->fail(r.status, r.reason);
    } else {
      r.status = stream->start(slot, subscriber, &r.reason);
    }
    // Reserving and starting ran without mu_, so that a slow box does not hold up the other
    // clients.
    std::lock_guard<std::mutex> lock(mu_);
    if (r.status == 200) {
      live_.push_back(stream);
    } else {
      // After a failed start the slot goes back to the pool and the key is freed, so that the next
      // open tries afresh.
      if (slot) pool_.release(slot);
      auto it = streams_.find(canonical);
      if (it != streams_.end() && it->second == stream) streams_.erase(it);
      ended_.push_back(stream);
    }
    // Comes after the stream is in live_ or ended_, since shutdown reads those lists as soon as
    // the count is 0.
    starting_--;
    started_cv_.notify_all();
    if (r.status == 200 && shut_down_) stream->stop();
  }
  if (r.status == 200) {
    r.subscriber = subscriber;
    r.stream = stream;
  }
  return r;
}

void Gateway::close(const std::shared_ptr<ProgramStream> &stream,
                    const std::shared_ptr<Subscriber> &subscriber) {
  subscriber->close();
  // When remove returns false the stream stays open to new clients under its key.
  if (!stream->remove(subscriber.get())) return;
  // A new client of the program gets a new stream while this one ends.
  std::lock_guard<std::mutex> lock(mu_);
  // The key may by now belong to a newer stream, which must stay, so the pointer is compared too.
  // The tuner is not released here but in stream_ended.
  auto it = streams_.find(stream->key());
  if (it != streams_.end() && it->second == stream) streams_.erase(it);
}

// The callback that open gives to each stream. It takes mu_, so it must not be called with that
// lock held.
void Gateway::stream_ended(ProgramStream *stream) {
  std::lock_guard<std::mutex> lock(mu_);
  pool_.release(stream->slot());
  auto it = streams_.find(stream->key());
  if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
  for (size_t i = 0; i < live_.size(); i++)
    if (live_[i].get() == stream) {
      // Copied before the erase, because live_ may hold the last reference and the stream must
      // survive to be joined.
      ended_.push_back(live_[i]);
      live_.erase(live_.begin() + static_cast<long>(i));
      break;
    }
}

std::vector<Slot *> Gateway::reserve_for_scan() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return {};
  }
  return pool_.reserve_scan();
}

void Gateway::release(Slot *slot) { pool_.release(slot); }

nlohmann::json Gateway::boxes() {
  std::vector<SlotUse> uses = pool_.uses();
  // Client counts are read under mu_, but the boxes are asked after it is released, so that a slow
  // one does not block open and close. The views point into the slots rather than copy the box.
  std::vector<TunerView> views(uses.size());
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < uses.size(); i++) {
      TunerView &v = views[i];
      v.box = &uses[i].slot->box;
      v.tuner = uses[i].slot->tuner;
      v.use = uses[i].use;
      v.key = uses[i].key;
      if (v.use != Use::stream) continue;
      auto it = streams_.find(v.key);
      if (it != streams_.end()) v.clients = it->second->clients();
    }
  }
  for (size_t i = 0; i < uses.size(); i++) {
    Slot *s = uses[i].slot;
    std::lock_guard<std::mutex> lock(s->mu);
    char *target = nullptr;
    // A box that fails to answer leaves target or status at its default, and the other tuners are
    // still listed.
    if (lumatuner_device_get_tuner_target(s->monitor, &target) == 1)
      views[i].target = std::string(target);
    lumatuner_tuner_status_t st;
    if (lumatuner_device_get_tuner_status(s->monitor, &st) == 1)
      views[i].status = st;
  }
  return boxes_json(views);
}

// Sets *status to 404 for a tuner the pool does not know and 502 when the box gives no status;
// both return null.
nlohmann::json Gateway::tuner_status(uint32_t box, uint32_t tuner,
                                     int *status) {
  Slot *s = pool_.find(box, tuner);
  if (!s) {
    *status = 404;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(s->mu);
  lumatuner_tuner_status_t st;
  if (lumatuner_device_get_tuner_status(s->monitor, &st) != 1) {
    *status = 502;
    return nullptr;
  }
  *status = 200;
  return tuner_status_json(box, tuner, st);
}

nlohmann::json Gateway::tuner_plot(uint32_t box, uint32_t tuner, int *status) {
  Slot *s = pool_.find(box, tuner);
  if (!s) {
    *status = 404;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(s->mu);
  lumatuner_plot_sample_t *samples = nullptr;
  size_t count = 0;
  if (lumatuner_device_get_tuner_plotsample(s->monitor, &samples, &count) !=
      1) {
    *status = 502;
    return nullptr;
  }
  *status = 200;
  // Built while the slot's mutex is still held, as the samples come from the monitor handle that
  // it guards.
  return plot_json(box, tuner, samples, count);
}

void Gateway::shutdown() {
  std::vector<std::shared_ptr<ProgramStream>> streams;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Set before the wait, so that no new open can raise starting_ again.
    shut_down_ = true;
    started_cv_.wait(lock, [this] { return starting_ == 0; });
    // A copy, since stream_ended changes live_ while the streams are stopped and joined without
    // the lock.
    streams = live_;
  }
  for (auto &s : streams) s->stop();
  join_all(streams);
  std::vector<std::shared_ptr<ProgramStream>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Collects failed starts and streams that ended meanwhile. One from the copy above can be here
    // too, so join must bear a second call.
    done = take_ended_locked();
  }
  join_all(done);
}

}  // namespace lumaserve
