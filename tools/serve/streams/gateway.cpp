/*
 * Shares tuners among viewers and recordings by keeping one stream per frequency in streams_.
 * open() has attach() look up or create that stream under mu_, then either start_fresh() finds it
 * a tuner through start_stream(), or join_running() adds the subscriber to it. A started stream
 * stays in live_ until its callback, stream_ended(), returns the tuner and moves it to ended_,
 * from where a later attach() or shutdown() joins it. That callback takes mu_, so streams are
 * joined only with mu_ released. Discovery runs on a thread of its own and shares missing_ with
 * boxes().
 */
#include "streams/gateway.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "guide/sweep.h"
#include "streams/tuner_json.h"

namespace lumaserve {

namespace {

// A stream reports how its start went by the status it has always given:
// 200, 502 for a box that refused or went silent, 503 for want of a tuner,
// 504 for no lock.
OpenFailure failure_of(int stream_status) {
  // A status without a case here is reported as the general failure.
  switch (stream_status) {
    case 200:
      return OpenFailure::none;
    case 502:
      return OpenFailure::box_failed;
    case 503:
      return OpenFailure::no_free_tuner;
    case 504:
      return OpenFailure::no_lock;
    default:
      return OpenFailure::failed;
  }
}

// Call it without mu_: a stream's end callback waits for that mutex, and the join would wait for
// the stream.
void join_all(const std::vector<std::shared_ptr<ProgramStream>> &streams) {
  for (auto &s : streams) s->join();
}

// Takes the address in host byte order, while inet_ntop expects network order.
std::string ip_text(uint32_t ip) {
  in_addr a;
  a.s_addr = htonl(ip);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

Gateway::Gateway(LineupStore *lineup, lumatuner_debug_t *debug, TunerPool *pool,
                 StreamReaders *readers, GuideSweep *sweep,
                 const StreamLimits &limits)
    : lineup_(lineup),
      limits_(limits),
      debug_(debug),
      pool_(pool),
      readers_(readers),
      sweep_(sweep),
      budget_(std::make_shared<QueueBudget>(limits.all_queues_bytes)) {}

// The discovery thread and the streams' callbacks use this object, so they have to be over before
// its members go.
Gateway::~Gateway() { shutdown(); }

size_t Gateway::discover(const std::vector<uint32_t> &addresses,
                         std::vector<uint32_t> *missing) {
  std::vector<uint32_t> targets = addresses;
  // No addresses means one search with target 0, which is never listed as silent because it names
  // no particular box.
  if (targets.empty()) targets.push_back(0);
  std::vector<uint32_t> silent;
  for (uint32_t target : targets) {
    lumatuner_found_device_t found[16];
    int n = lumatuner_discover_find_devices_custom(target, DEVICE_TYPE_ANY,
                                                   DEVICE_ID_ANY, found, 16);
    // A failed search and one without an answer count alike; the loop below then adds nothing.
    if (n <= 0 && target != 0) silent.push_back(target);
    for (int i = 0; i < n; i++)
      pool_->add_box(found[i].device_id, found[i].ip_addr);
  }
  {
    // Replaced as a whole after the last target, so boxes() never sees a half-finished round.
    std::lock_guard<std::mutex> lock(mu_);
    missing_ = silent;
  }
  if (missing) *missing = silent;
  return pool_->box_count();
}

void Gateway::keep_discovering(const std::vector<uint32_t> &addresses) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second call, or one after shutdown(), starts nothing.
  if (shut_down_ || discovery_.joinable()) return;
  discovery_ = std::thread([this, addresses] { discovery_loop(addresses); });
}

void Gateway::discover_soon() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag outlasts the notification: a request made while a round is running is found by the
    // loop's next wait.
    discover_now_ = true;
  }
  discover_cv_.notify_all();
}

void Gateway::discovery_loop(std::vector<uint32_t> addresses) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      discover_cv_.wait_for(lock, limits_.rediscover_period,
                            [this] { return shut_down_ || discover_now_; });
      if (shut_down_) return;
      // Cleared before the round, so that a request arriving during it brings another.
      discover_now_ = false;
    }
    std::vector<uint32_t> before, missing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Kept aside because discover() overwrites missing_. Only changes are printed: if A was
      // silent before and A and B are now, B alone is reported.
      before = missing_;
    }
    discover(addresses, &missing);
    for (uint32_t ip : missing)
      if (std::find(before.begin(), before.end(), ip) == before.end())
        std::fprintf(stderr, "lumatuner serve: no box answers at %s\n",
                     ip_text(ip).c_str());
    for (uint32_t ip : before)
      if (std::find(missing.begin(), missing.end(), ip) == missing.end())
        std::fprintf(stderr, "lumatuner serve: a box answers at %s\n",
                     ip_text(ip).c_str());
  }
}

// Needs mu_ held. The caller joins the streams once it has let go of the mutex.
std::vector<std::shared_ptr<ProgramStream>> Gateway::take_ended_locked() {
  std::vector<std::shared_ptr<ProgramStream>> done;
  done.swap(ended_);
  return done;
}

std::string Gateway::keys_text(ProgramStream *stream) {
  std::string text;
  for (const std::string &k : stream->keys())
    text += (text.empty() ? "" : " ") + k;
  return text;
}

// Tries the sources of a tuner from the least to the most disruptive: a free one, one that is
// sweeping, one from a stream without clients, and for a recording one taken from viewers. Returns
// 200 with the stream started, else the status and *reason of the failure.
int Gateway::start_stream(const std::shared_ptr<ProgramStream> &stream,
                          const Program &program,
                          const std::shared_ptr<Subscriber> &subscriber,
                          Holder holder, std::string *reason) {
  const std::string &key = program_key(program);
  auto deadline = std::chrono::steady_clock::now() + limits_.hand_over_wait;
  // 503 also marks that no start has failed with anything more telling yet; the loop below
  // replaces it only while it still stands.
  int status = 503;
  *reason = "no free tuner for " + key;
  bool preempted = false;
  for (;;) {
    bool tried = false;
    // Every box that answers, the line-up's box first, each on the first
    // of its free tuners that is idle: a box that cannot lock may have a
    // poorer antenna than the next, but its other tuners share its own.
    std::vector<uint32_t> failed;
    for (Slot *slot : pool_->candidates(program.device_id)) {
      if (std::find(failed.begin(), failed.end(), slot->box.id) != failed.end())
        continue;
      // The candidates are only a list: another caller may have taken this tuner since, and then
      // the next one is tried.
      if (!pool_->take_for_stream(slot, key)) continue;
      tried = true;
      std::string why;
      int s = stream->start(slot, false, program, subscriber, &why);
      if (s == 200) return 200;
      pool_->release(slot);
      failed.push_back(slot->box.id);
      // The first failure says most: later ones are often the same.
      if (status == 503) {
        status = s;
        *reason = why;
      }
    }
    // Once a free tuner was tried, its failure is the answer. Waiting, or taking a tuner from
    // others, is only for when none could be had.
    if (tried) return status;
    // Only sweeping tuners: a sweep gives its tuner up at once.
    if (Slot *slot = sweep_ ? sweep_->yield(key) : nullptr) {
      std::string why;
      int s = stream->start(slot, false, program, subscriber, &why);
      if (s == 200) return 200;
      pool_->release(slot);
      *reason = why;
      return s;
    }
    // None free: a stream whose last client just left gives its tuner.
    std::vector<std::shared_ptr<ProgramStream>> live;
    {
      // Works on a copy, so that hand_over() and start() run without mu_, and the shared pointers
      // keep the streams alive meanwhile.
      std::lock_guard<std::mutex> lock(mu_);
      live = live_;
    }
    bool waiting = false;
    for (auto &old : live) {
      if (Slot *slot = old->hand_over()) {
        // The tuner stays taken in the pool and only changes its key, so no other caller can get
        // it between the two streams. stream_ended() leaves a handed-over tuner alone for the same
        // reason.
        pool_->set_key(slot, key);
        std::string why;
        int s = stream->start(slot, true, program, subscriber, &why);
        if (s == 200) return 200;
        pool_->release(slot);
        *reason = why;
        return s;
      }
      // A client that just left may not have been noticed yet.
      waiting = true;
    }
    // A recording takes a viewer's tuner, once: the stream stopped frees
    // it within the wait.
    if (holder == Holder::recording && !preempted && preempt_viewer(key)) {
      preempted = true;
      waiting = true;
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (!waiting || shut_down_ || std::chrono::steady_clock::now() > deadline)
      return status;
    // Woken when a stream ends, loses its last client or finishes starting; then every source is
    // tried again. A notification sent before this wait began is missed, which costs 100 ms at
    // most.
    started_cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

// Looking up and inserting happen under one hold of mu_, so two clients of the same frequency
// cannot both create a stream. The one that gets fresh set must go on to start_fresh().
std::optional<Gateway::Attached> Gateway::attach(const Program &program) {
  std::vector<std::shared_ptr<ProgramStream>> done;
  Attached a;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done = take_ended_locked();
    if (shut_down_) return std::nullopt;
    auto it = streams_.find(program.frequency);
    if (it != streams_.end()) {
      a.stream = it->second;
    } else {
      if (readers_) a.reading = readers_->start_reading(program.frequency);
      a.stream = std::make_shared<ProgramStream>(
          program.frequency, debug_,
          [this, end = a.reading.end](ProgramStream *s) {
            stream_ended(s);
            if (end) end();
          },
          a.reading.tap, limits_.silence_limit);
      streams_[program.frequency] = a.stream;
      a.fresh = true;
      // Taken back in start_fresh(); shutdown() waits until the count is 0.
      starting_++;
    }
  }
  join_all(done);
  return a;
}

// Returns no value when the stream started but took no more clients. Its entry is then removed, so
// that the next attach() in open() creates a new stream.
std::optional<OpenOutcome> Gateway::join_running(
    const std::shared_ptr<ProgramStream> &stream, const Program &program,
    const std::shared_ptr<Subscriber> &subscriber) {
  OpenOutcome o;
  o.failure = failure_of(stream->wait_started(&o.reason));
  if (!o.opened()) return o;
  if (!stream->add(program, subscriber)) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(program.frequency);
    // Another client may already have put a newer stream at this frequency; that one stays.
    if (it != streams_.end() && it->second == stream) streams_.erase(it);
    return std::nullopt;
  }
  // The pool's key now names the added program too.
  pool_->set_key(stream->slot(), keys_text(stream.get()));
  return o;
}

OpenOutcome Gateway::start_fresh(const Attached &a, const Program &program,
                                 const std::shared_ptr<Subscriber> &subscriber,
                                 Holder holder) {
  OpenOutcome o;
  int status = start_stream(a.stream, program, subscriber, holder, &o.reason);
  o.failure = failure_of(status);
  if (!o.opened()) {
    // Passes the failure on to clients that joined while the stream was starting; they read it
    // through wait_started().
    a.stream->fail(status, o.reason);
    // Ends the reading attach() began; for a stream that started, the end callback does it.
    if (a.reading.end) a.reading.end();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (o.opened()) {
    live_.push_back(a.stream);
  } else {
    auto it = streams_.find(program.frequency);
    if (it != streams_.end() && it->second == a.stream) streams_.erase(it);
    // Kept for a later join, although it never went live.
    ended_.push_back(a.stream);
  }
  // Comes after the stream is in live_ or ended_, in the same hold of mu_, so that shutdown()
  // finds it there once the count reaches 0.
  starting_--;
  started_cv_.notify_all();
  if (o.opened() && shut_down_) a.stream->stop();
  return o;
}

OpenOutcome Gateway::open(const std::string &key, Holder holder) {
  OpenOutcome o;
  Program program;
  if (!lineup_->find(key, &program)) {
    o.failure = OpenFailure::no_such_program;
    o.reason = "no program " + key + " in the line-up";
    return o;
  }
  // Viewers draw on one shared budget for their queues, and a recording does not: its queue has a
  // limit of its own, so slow viewers use up none of its room.
  auto subscriber =
      holder == Holder::recording
          ? std::make_shared<Subscriber>(limits_.recording_queue_bytes)
          : std::make_shared<Subscriber>(limits_.client_queue_bytes, budget_,
                                         limits_.client_pause);
  // Goes round again only when the stream found by attach() ended before the subscriber could be
  // added.
  for (;;) {
    std::optional<Attached> a = attach(program);
    if (!a) {
      o.failure = OpenFailure::shutting_down;
      o.reason = "the gateway is shutting down";
      return o;
    }
    if (a->fresh) {
      o = start_fresh(*a, program, subscriber, holder);
    } else if (std::optional<OpenOutcome> joined =
                   join_running(a->stream, program, subscriber)) {
      o = std::move(*joined);
    } else {
      continue;
    }
    if (o.opened()) {
      o.subscriber = subscriber;
      o.stream = a->stream;
      if (holder == Holder::recording) {
        std::lock_guard<std::mutex> lock(mu_);
        // Lets close() find the stream to count down. With two recordings on one stream the count
        // is 2; after one closes it is 1, and preempt_viewer() still spares the stream. The keys
        // are plain pointers, so every opened recording has to be closed through close().
        recorders_[subscriber.get()] = a->stream.get();
        recorded_[a->stream.get()]++;
      }
    } else if (o.failure == OpenFailure::no_free_tuner &&
               holder == Holder::viewer) {
      // Tells a refused viewer what each tuner is doing.
      o.holders = holders_text();
    }
    return o;
  }
}

void Gateway::close(const std::shared_ptr<ProgramStream> &stream,
                    const std::shared_ptr<Subscriber> &subscriber) {
  subscriber->close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto held = recorders_.find(subscriber.get());
    if (held != recorders_.end()) {
      if (--recorded_[held->second] == 0) recorded_.erase(held->second);
      recorders_.erase(held);
    }
  }
  if (!stream->remove(subscriber.get())) {
    // Other clients remain, so the key is rewritten without this one's program, unless the tuner
    // is no longer this stream's to label.
    if (stream->slot() && !stream->ending() && !stream->handed_over())
      pool_->set_key(stream->slot(), keys_text(stream.get()));
    return;
  }
  // A new client of the multiplex gets a new stream while this one ends,
  // or takes its tuner over.
  std::lock_guard<std::mutex> lock(mu_);
  // Only the entry for new clients goes. The stream stays in live_, where start_stream() can still
  // ask it for its tuner.
  auto it = streams_.find(stream->frequency());
  if (it != streams_.end() && it->second == stream) streams_.erase(it);
  started_cv_.notify_all();
}

void Gateway::stream_ended(ProgramStream *stream) {
  std::lock_guard<std::mutex> lock(mu_);
  // A tuner handed over is the next stream's now.
  if (!stream->handed_over()) pool_->release(stream->slot());
  auto it = streams_.find(stream->frequency());
  // After close() the frequency may belong to a newer stream, so the entry goes only if it is this
  // one.
  if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
  for (size_t i = 0; i < live_.size(); i++)
    if (live_[i].get() == stream) {
      // Copied to ended_ before it leaves live_, so that the stream is not destroyed inside its
      // own callback.
      ended_.push_back(live_[i]);
      live_.erase(live_.begin() + static_cast<long>(i));
      break;
    }
  started_cv_.notify_all();
}

// True means a tuner is expected to come free and the caller should wait. Streams with a recording
// on them are passed over even if they have viewers too. With 3, 1 and 1 clients the second is
// chosen, as a tie keeps the earlier one.
bool Gateway::preempt_viewer(const std::string &key) {
  std::shared_ptr<ProgramStream> victim;
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t fewest = 0;
    for (auto &s : live_) {
      // A stream ending frees its tuner soon: no other is stopped for it.
      if (s->ending()) return true;
      if (recorded_.count(s.get()) || s->handed_over()) continue;
      size_t n = s->clients();
      if (!victim || n < fewest) {
        victim = s;
        fewest = n;
      }
    }
  }
  if (!victim) return false;
  std::fprintf(stderr,
               "lumatuner serve: the recording of %s takes tuner %08X-%u "
               "from %zu viewer%s of %s\n",
               key.c_str(), victim->slot()->box.id, victim->slot()->tuner,
               victim->clients(), victim->clients() == 1 ? "" : "s",
               keys_text(victim.get()).c_str());
  // The tuner comes back later, through stream_ended(), which also wakes the waiting
  // start_stream().
  victim->stop();
  return true;
}

std::string Gateway::holders_text() {
  std::vector<SlotUse> uses = pool_->uses();
  std::vector<std::shared_ptr<ProgramStream>> live;
  std::map<const ProgramStream *, int> recorded;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied together under one lock, so that both describe the same moment.
    live = live_;
    recorded = recorded_;
  }
  std::string text;
  for (const SlotUse &u : uses) {
    if (!u.online) continue;
    char name[32];
    // Box 0x12AB with tuner 1 reads "000012AB-1".
    std::snprintf(name, sizeof name, "%08X-%u", u.slot->box.id, u.slot->tuner);
    std::string what = u.use == Use::scan ? "scans" : "is in use elsewhere";
    if (u.use == Use::stream) {
      // Stands when no live stream matches the tuner, as while one is still starting.
      what = "plays " + u.key;
      for (auto &s : live)
        if (s->slot() == u.slot && !s->handed_over()) {
          size_t n = s->clients();
          what = (recorded.count(s.get()) ? "records " : "plays ") + u.key +
                 " (" + std::to_string(n) + " client" + (n == 1 ? "" : "s") +
                 ")";
        }
    }
    text += (text.empty() ? "" : ", ") + std::string(name) + " " + what;
  }
  return text.empty() ? "no box answers" : text;
}

// Counts the tuners that are online, whether in use or not.
size_t Gateway::tuner_count() {
  size_t n = 0;
  for (const SlotUse &u : pool_->uses()) n += u.online;
  return n;
}

// The sweeps are paused before the tuners are reserved, and stay so until release() has had each
// reserved one back. An empty result leaves the caller nothing to release.
std::vector<Slot *> Gateway::reserve_for_scan() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return {};
  }
  // A scan wants every tuner: the sweeps wait for it to end.
  if (sweep_) sweep_->pause();
  std::vector<Slot *> slots = pool_->reserve_scan();
  {
    std::lock_guard<std::mutex> lock(mu_);
    scan_slots_ += slots.size();
  }
  // With nothing reserved no release() will follow, so the sweeps resume here.
  if (slots.empty() && sweep_) sweep_->resume();
  return slots;
}

void Gateway::release(Slot *slot) {
  pool_->release(slot);
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Of three reserved tuners, the third release takes the count from 1 to 0 and resumes the
    // sweeps. The test for more than 0 keeps the unsigned count from wrapping.
    last = scan_slots_ > 0 && --scan_slots_ == 0;
  }
  if (last && sweep_) sweep_->resume();
}

nlohmann::json Gateway::boxes() {
  // From what the pool's monitors keep: no box is asked here.
  std::vector<SlotUse> uses = pool_->uses();
  std::vector<TunerView> views(uses.size());
  std::vector<std::shared_ptr<ProgramStream>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    live = live_;
  }
  for (size_t i = 0; i < uses.size(); i++) {
    TunerView &v = views[i];
    v.box = &uses[i].slot->box;
    v.tuner = uses[i].slot->tuner;
    v.use = uses[i].use;
    v.key = uses[i].key;
    v.online = uses[i].online;
    v.target = uses[i].target;
    v.status = uses[i].status;
    if (v.use != Use::stream) continue;
    // An old stream that handed its tuner over may still name the same slot; its clients are not
    // counted for the new one.
    for (auto &s : live)
      if (s->slot() == uses[i].slot && !s->handed_over())
        v.clients += s->clients();
  }
  nlohmann::json out = boxes_json(views);
  std::vector<uint32_t> missing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    missing = missing_;
  }
  // A box known at that address is shown above, online or not.
  for (uint32_t ip : missing) {
    bool known = false;
    for (const TunerView &v : views) known = known || v.box->ip == ip;
    if (!known)
      out.push_back({{"id", nullptr},
                     {"ip", ip_text(ip)},
                     {"model", ""},
                     {"online", false},
                     {"answered", false},
                     {"tuners", nlohmann::json::array()}});
  }
  return out;
}

TunerReading Gateway::tuner_status(uint32_t box, uint32_t tuner) {
  Slot *s = pool_->find(box, tuner);
  if (!s) return {TunerFailure::no_such_tuner, nullptr};
  // As the monitor last read it (within about a second): a box that
  // stops answering is never waited on here.
  for (const SlotUse &u : pool_->uses()) {
    if (u.slot != s) continue;
    // An online box whose status has not been read yet is reported as silent too.
    if (!u.online || !u.status) break;
    return {TunerFailure::none, tuner_status_json(box, tuner, *u.status)};
  }
  return {TunerFailure::box_silent, nullptr};
}

TunerReading Gateway::tuner_plot(uint32_t box, uint32_t tuner) {
  Slot *s = pool_->find(box, tuner);
  if (!s) return {TunerFailure::no_such_tuner, nullptr};
  // As the monitor last read it: the first time, none yet.
  std::vector<lumatuner_plot_sample_t> samples;
  // An online box without a reading yet gives a plot with no samples, not a failure.
  pool_->plot(s, &samples);
  if (!pool_->online(box)) return {TunerFailure::box_silent, nullptr};
  return {TunerFailure::none,
          plot_json(box, tuner, samples.data(), samples.size())};
}

void Gateway::shutdown() {
  std::vector<std::shared_ptr<ProgramStream>> streams;
  std::thread discovery;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Set first, so that from here on attach(), reserve_for_scan() and keep_discovering() turn new
    // work away.
    shut_down_ = true;
    discover_cv_.notify_all();
    // Moved out so that it can be joined without mu_, which discovery_loop() needs in order to
    // finish.
    discovery.swap(discovery_);
    // Starts under way end first, so the copy of live_ below has every stream that made it.
    started_cv_.wait(lock, [this] { return starting_ == 0; });
    streams = live_;
  }
  if (discovery.joinable()) discovery.join();
  // All are told to stop before any is joined, so that they wind down side by side.
  for (auto &s : streams) s->stop();
  join_all(streams);
  std::vector<std::shared_ptr<ProgramStream>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Collects streams that ended earlier or failed to start and were not joined yet.
    done = take_ended_locked();
  }
  join_all(done);
}

}  // namespace lumaserve
